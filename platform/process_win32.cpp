// Process and shell services over Win32 and the C runtime's command interpreter.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <cstdio>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The two handles CreateProcess hands back, closed thread first.
struct ChildHandles {
  PROCESS_INFORMATION info{};
  ~ChildHandles() {
    if (info.hThread) CloseHandle(info.hThread);
    if (info.hProcess) CloseHandle(info.hProcess);
  }
};

// The convention by which Windows programs split their command line: every
// item quoted, backslashes doubled only where a double quote follows them.
std::string quoted(const std::string& item) {
  std::string out = "\"";
  std::size_t pending = 0;
  for (char c : item) {
    if (c == '\\') {
      ++pending;
      continue;
    }
    out.append(c == '"' ? 2 * pending + 1 : pending, '\\');
    out += c;
    pending = 0;
  }
  out.append(2 * pending, '\\');
  return out + "\"";
}

std::string commandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = quoted(program);
  for (const std::string& a : arguments) line += " " + quoted(a);
  return line;
}

// UTF-8 to UTF-16, zero-terminated; empty when the conversion fails.
std::vector<wchar_t> widened(const std::string& text) {
  std::vector<wchar_t> wide(text.size() + 1);
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  if (units < 1) return {};
  wide.resize(static_cast<std::size_t>(units));
  return wide;
}

// The folder part of `program`, made absolute since CreateProcessW wants a full
// path; empty when the program names no folder.
std::wstring programFolder(const std::vector<wchar_t>& program) {
  const fs::path folder = fs::path(program.data()).parent_path();
  if (folder.empty()) return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  return ec ? folder.wstring() : absolute.wstring();
}

bool holdsQuote(const std::string& text) { return text.find('"') != std::string::npos; }

// Runs a prepared command line and waits; -1 when it could not be started.
int startAndWait(std::vector<wchar_t>& line, const wchar_t* folder, STARTUPINFOW& startup, BOOL inherit,
                 DWORD flags = 0) {
  ChildHandles child;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, folder, &startup,
                      &child.info))
    return -1;
  WaitForSingleObject(child.info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.info.hProcess, &code);
  return static_cast<int>(code);
}

// A start-up attribute list that limits inheritance to the given handles, so a
// child never holds on to a pipe that another thread is about to give its own.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritOnly() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

const char* executableSuffix() { return ".exe"; }

void useBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string executableDirectory() {
  char buffer[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0) return ".";
  const std::string self(buffer, length);
  const std::size_t slash = self.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return self.substr(0, slash);
}

bool fileIsExecutable(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

int runAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return -1;
  std::vector<wchar_t> line = widened(commandLine(program, arguments));
  const std::vector<wchar_t> wideProgram = widened(program);
  if (line.empty() || wideProgram.empty()) return -1;
  const std::wstring folder = programFolder(wideProgram);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return startAndWait(line, folder.empty() ? nullptr : folder.c_str(), startup, FALSE);
}

bool runDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || holdsQuote(program)) return false;
  std::string command = "start \"\" \"" + program + "\"";
  for (const std::string& a : arguments) {
    if (holdsQuote(a)) return false;
    command += " \"" + a + "\"";
  }
  return std::system(command.c_str()) == 0;
}

bool runScriptDetached(const std::string& script) {
  if (script.empty()) return false;
  const std::string command = "start \"\" /min cmd /c \"" + script + "\"";
  return std::system(command.c_str()) == 0;
}

bool runInWindow(const std::string& command, bool elevated) {
  if (command.empty()) return false;
  const std::string parameters = "/c \"" + command + "\"";
  if (!elevated) return std::system(("start \"\" cmd.exe " + parameters).c_str()) == 0;
  const std::vector<wchar_t> wide = widened(parameters);
  if (wide.empty()) return false;
  const HINSTANCE result = ShellExecuteW(nullptr, L"runas", L"cmd.exe", wide.data(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

std::string makeDirectoryCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "mkdir \"" + path + "\" >nul 2>&1";
}

std::string removeTreeCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "attrib -h -r -s /s /d \"" + path + "\" >nul 2>&1 & rmdir /s /q \"" + path + "\" >nul 2>&1";
}

std::string removeFileCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "del /q \"" + path + "\" >nul 2>&1";
}

std::string changeDirectoryCommand(const std::string& path) {
  if (path.empty() || holdsQuote(path)) return {};
  return "cd /d \"" + path + "\"";
}

const char* commandSeparator() { return " & "; }

// The name is started directly, never through cmd.exe, so that no name can run
// anything but the program it names.
bool commandExists(const std::string& name) {
  if (name.empty() || holdsQuote(name)) return false;
  std::vector<wchar_t> line = widened(commandLine(name, {"--version"}));
  if (line.empty()) return false;

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  Handle output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
  if (!input.valid() || !output.valid()) return false;
  const InheritOnly inherited({input.get(), output.get()});
  if (!inherited.get()) return false;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = output.get();
  startup.lpAttributeList = inherited.get();
  return startAndWait(line, nullptr, startup.StartupInfo, TRUE, EXTENDED_STARTUPINFO_PRESENT) == 0;
}

}  // namespace platform
