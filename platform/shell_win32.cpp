// The program and shell services on Windows that are not Process itself: the C
// runtime's command interpreter (cmd.exe) for the command builders and the
// detached starts, and the program's own path from the system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executables.h"
#include "platform/for_tests/commands.h"
#include "platform/for_tests/starts.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// Commands are built here as UTF-8 text with each path or argument in double quotes, so
// runDetached and the command builders turn away text that already holds a quote: it would end the
// quoting early. The starts pass their line to runCommand, except the elevated window, which goes
// through ShellExecuteW. The builders run nothing: they return text for a caller to join with
// commandSeparator, and an empty string means refused.
bool holdsQuote(const std::string& text) { return text.find('"') != std::string::npos; }

// cmd.exe command lines carry the UTF-16 form of their UTF-8 text.
bool runCommand(const std::string& command) { return _wsystem(widen(command).c_str()) == 0; }

}  // namespace

const char* executableSuffix() { return ".exe"; }

// Output that left before this call keeps text mode's CR LF.
void useBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string executableDirectory() {
  // The buffer grows until the whole path fits: paths may be longer than 260.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return ".";
    // A cut path returns the full buffer size, so only a smaller length proves that it fitted.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    // Doubling from 260 passes 65536 at 66560; that size is still tried before giving up.
    if (buffer.size() >= 1 << 16) return ".";
    buffer.resize(buffer.size() * 2);
  }
  const std::string self = narrow(ordinaryPath(buffer));
  const std::size_t slash = self.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return self.substr(0, slash);
}

bool fileIsExecutable(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(toPath(path), ec);
  // Existence is the whole test, since the Windows runtime has no X_OK; a failed status counts as
  // no.
  return !ec && fs::exists(status);
}

bool runDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || holdsQuote(program)) return false;
  // start takes its first quoted argument as a window title, hence the empty pair: program C:\a
  // b\x.exe with -v gives start "" "C:\a b\x.exe" "-v".
  std::string command = "start \"\" \"" + program + "\"";
  for (const std::string& a : arguments) {
    if (holdsQuote(a)) return false;
    command += " \"" + a + "\"";
  }
  return runCommand(command);
}

bool runScriptDetached(const std::string& script) {
  if (script.empty()) return false;
  return runCommand("start \"\" /min cmd /c \"" + script + "\"");
}

bool runInWindow(const std::string& command, bool elevated) {
  if (command.empty()) return false;
  const std::string parameters = "/c \"" + command + "\"";
  if (!elevated) return runCommand("start \"\" cmd.exe " + parameters);
  const std::wstring wide = widen(parameters);
  const HINSTANCE result = ShellExecuteW(nullptr, L"runas", L"cmd.exe", wide.c_str(), nullptr, SW_SHOWNORMAL);
  // ShellExecuteW returns a number dressed as a handle: up to 32 is an error code, such as 2 for a
  // file not found.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

std::string makeDirectoryCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "mkdir \"" + path + "\" >nul 2>&1";
}

std::string removeTreeCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  // The single & lets rmdir run even when attrib fails.
  return "attrib -h -r -s /s /d \"" + path + "\" >nul 2>&1 & rmdir /s /q \"" + path + "\" >nul 2>&1";
}

std::string removeFileCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "del /q \"" + path + "\" >nul 2>&1";
}

std::string changeDirectoryCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  // Without /d, cd to a folder on D: would leave C: the current drive.
  return "cd /d \"" + path + "\"";
}

// & runs the next command whatever the last one returned, so mkdir failing on an existing folder
// does not stop the rest.
const char* commandSeparator() { return " & "; }

}  // namespace platform
