// The program and shell services on POSIX that are not Process itself: sh in
// place of cmd.exe for the command builders, the detached starts (written on
// Process), and the program's own path from the system.
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executables.h"
#include "platform/for_tests/commands.h"
#include "platform/for_tests/starts.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// 'text' with every ' written as '\'' : sh reads it back unchanged.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A path as one operand: quoted, and never read as an option even when it
// starts with a dash.
std::string pathOperand(const std::string& path) { return shellQuoted(path[0] == '-' ? "./" + path : path); }

bool holdsQuote(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.find('"') != std::string::npos) return true;
  for (const std::string& a : arguments)
    if (a.find('"') != std::string::npos) return true;
  return false;
}

bool startDetached(const std::vector<std::string>& args) {
  StartOptions options;
  options.streams = Streams::nullDevice;
  options.detached = true;
  return Process(args, options).started();
}

}  // namespace

const char* executableSuffix() { return ""; }

void useBinaryStandardStreams() {}

std::string executableDirectory() {
  std::string self;
#if defined(__APPLE__)
  char buffer[4096] = {};
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) self = buffer;
#else
  std::error_code ec;
  self = toUtf8(fs::read_symlink("/proc/self/exe", ec));
#endif
  const std::size_t slash = self.find_last_of('/');
  if (self.empty() || slash == std::string::npos) return ".";
  return self.substr(0, slash);
}

bool fileIsExecutable(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(toPath(path), ec)) return false;
  return access(path.c_str(), X_OK) == 0;
}

bool runDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || holdsQuote(program, arguments)) return false;
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  return startDetached(args);
}

bool runScriptDetached(const std::string& script) {
  if (script.empty()) return false;
  return startDetached({"/bin/sh", script});
}

// A terminal window through Debian's x-terminal-emulator, whose -e takes the
// rest of the arguments as the command; pkexec asks for elevation.
bool runInWindow(const std::string& command, bool elevated) {
  if (command.empty()) return false;
  // One search for the terminal, the PATH search every start makes: a
  // terminal that cannot print its version still runs a command.
  const std::string terminal = findProgram("x-terminal-emulator");
  if (terminal.empty()) return false;
  std::vector<std::string> args{terminal, "-e"};
  if (elevated) args.emplace_back("pkexec");
  args.insert(args.end(), {"/bin/sh", "-c", command});
  return startDetached(args);
}

std::string makeDirectoryCommand(const std::string& path) {
  if (path.empty()) return {};
  return "mkdir -p " + pathOperand(path) + " >/dev/null 2>&1";
}

// A link goes itself, never what it leads to: without its trailing slashes
// the path names the link rather than the folder behind it, and chmod, which
// would change the folder behind a link it is given, is skipped for a link.
std::string removeTreeCommand(const std::string& path) {
  if (path.empty()) return {};
  const std::size_t last = path.find_last_not_of('/');
  const std::string quoted = pathOperand(last == std::string::npos ? "/" : path.substr(0, last + 1));
  return "[ -L " + quoted + " ] || chmod -R u+w " + quoted + " >/dev/null 2>&1 ; rm -rf " + quoted +
         " >/dev/null 2>&1";
}

std::string removeFileCommand(const std::string& path) {
  if (path.empty()) return {};
  return "rm -f " + pathOperand(path) + " >/dev/null 2>&1";
}

std::string changeDirectoryCommand(const std::string& path) {
  if (path.empty()) return {};
  return "cd " + pathOperand(path);
}

const char* commandSeparator() { return " ; "; }

}  // namespace platform
