// Process and shell services over POSIX: sh in place of cmd.exe, the program's
// own path from the system, children started without a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/platform.h"

extern char** environ;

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

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Every child starts with the default signal mask and dispositions, whatever
// the parent blocks or ignores.
bool resetSignals(SpawnAttributes& attributes) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  return posix_spawnattr_setsigmask(attributes.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attributes.get(), &all) == 0 &&
         posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
}

bool toNullDevice(SpawnActions& actions) {
  return posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) == 0;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> argumentVector(std::vector<std::string>& items) {
  std::vector<char*> argv;
  for (std::string& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  return argv;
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
  self = fs::read_symlink("/proc/self/exe", ec).string();
#endif
  const std::size_t slash = self.find_last_of('/');
  if (self.empty() || slash == std::string::npos) return ".";
  return self.substr(0, slash);
}

bool fileIsExecutable(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  return access(path.c_str(), X_OK) == 0;
}

int runAndWait(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty()) return -1;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok() || !resetSignals(attributes)) return -1;

  // The child starts in the program's own folder; the program itself is named
  // absolutely so that the change of folder does not change which one runs.
  std::string path = program;
  const std::size_t slash = program.find_last_of('/');
  if (slash != std::string::npos) {
    std::error_code ec;
    path = fs::absolute(program, ec).string();
    if (ec) return -1;
    const std::string folder = slash == 0 ? std::string("/") : fs::path(path).parent_path().string();
    if (posix_spawn_file_actions_addchdir_np(actions.get(), folder.c_str()) != 0) return -1;
  }

  std::vector<std::string> items{program};
  items.insert(items.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = argumentVector(items);
  pid_t pid = 0;
  if (posix_spawnp(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) return -1;
  return waitForExit(pid);
}

namespace {

bool holdsQuote(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.find('"') != std::string::npos) return true;
  for (const std::string& a : arguments)
    if (a.find('"') != std::string::npos) return true;
  return false;
}

// Starts a program in a session of its own, its standard streams on the null
// device, and leaves it running. Started directly rather than through sh so
// that a missing program reads as a failure; a detached thread reaps it, so a
// long-lived caller collects no zombies.
bool spawnDetached(std::vector<std::string> items) {
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok() || !resetSignals(attributes)) return false;
  short flags = 0;
  if (posix_spawnattr_getflags(attributes.get(), &flags) != 0 ||
      posix_spawnattr_setflags(attributes.get(), static_cast<short>(flags | POSIX_SPAWN_SETSID)) != 0)
    return false;
  if (!toNullDevice(actions)) return false;
  std::vector<char*> argv = argumentVector(items);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ) != 0) return false;
  try {
    std::thread([pid] { waitForExit(pid); }).detach();
  } catch (const std::system_error&) {
    // Started all the same; without a thread to reap it, it stays a zombie until we end.
  }
  return true;
}

}  // namespace

bool runDetached(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || holdsQuote(program, arguments)) return false;
  std::vector<std::string> items{program};
  items.insert(items.end(), arguments.begin(), arguments.end());
  return spawnDetached(std::move(items));
}

bool runScriptDetached(const std::string& script) {
  if (script.empty()) return false;
  return spawnDetached({"/bin/sh", script});
}

// A terminal window through Debian's x-terminal-emulator, whose -e takes the
// rest of the arguments as the command; pkexec asks for elevation.
bool runInWindow(const std::string& command, bool elevated) {
  if (command.empty()) return false;
  std::vector<std::string> items{"x-terminal-emulator", "-e"};
  if (elevated) items.emplace_back("pkexec");
  items.insert(items.end(), {"/bin/sh", "-c", command});
  return spawnDetached(std::move(items));
}

std::string makeDirectoryCommand(const std::string& path) {
  if (path.empty()) return {};
  return "mkdir -p " + pathOperand(path) + " >/dev/null 2>&1";
}

std::string removeTreeCommand(const std::string& path) {
  if (path.empty()) return {};
  const std::string quoted = pathOperand(path);
  return "chmod -R u+w " + quoted + " >/dev/null 2>&1 ; rm -rf " + quoted + " >/dev/null 2>&1";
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

bool commandExists(const std::string& name) {
  if (name.empty()) return false;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok() || !resetSignals(attributes)) return false;
  if (!toNullDevice(actions)) return false;
  std::vector<std::string> items{name, "--version"};
  std::vector<char*> argv = argumentVector(items);
  pid_t pid = 0;
  if (posix_spawnp(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0)
    return false;
  return waitForExit(pid) == 0;
}

}  // namespace platform
