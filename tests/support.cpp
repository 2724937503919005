#include "support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "platform/handle_win32.h"
#include "platform/utf16_win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace testing_support {

namespace {

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

void makeWritable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (!fs::is_symlink(it->symlink_status(ignored)))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

// The environment a child of the runner would get, so that programs started
// here see what they would see under vorl_build.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) entries.push_back(platform::narrow(p));
  if (block) FreeEnvironmentStringsW(block);
  const bool ignoreCase = true;
#else
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  const bool ignoreCase = false;
#endif
  return platform::mergeEnvironment(entries, extra, ignoreCase);
}

}  // namespace

const std::string separator(1, static_cast<char>(fs::path::preferred_separator));

const std::vector<std::string> folderNames = {"plain",        "Jos\xC3\xA9",           "M\xC3\xBCller",
                                              "\xE9\x99\x88", "game \xF0\x9F\x8E\xAE", "it's a folder"};

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = ".";
  for (;;) {
    fs::path candidate =
        base / ("vorl-test-" + std::to_string(processId()) + "-" + std::to_string(counter++));
    if (fs::create_directories(candidate, ec)) {
      path_ = platform::toUtf8(candidate);
      break;
    }
  }
}

TempDir::~TempDir() {
  makeWritable(platform::toPath(path_));
  std::error_code ec;
  fs::remove_all(platform::toPath(path_), ec);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

std::string binPath(const std::string& name) {
  return platform::executableDirectory() + "/" + name + platform::executableSuffix();
}

std::string installHelper(const std::string& path, const std::string& script) {
  const std::string program = path + platform::executableSuffix();
  std::error_code ec;
  fs::create_directories(platform::toPath(program).parent_path(), ec);
  fs::copy_file(platform::toPath(binPath("tool_helper")), platform::toPath(program),
                fs::copy_options::overwrite_existing, ec);
  writeTextFile(path + ".script", script);
  return program;
}

void writeTextFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::path parent = platform::toPath(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  std::ofstream out(platform::toPath(path), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(platform::toPath(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::vector<std::string>> readArgRecords(const std::string& file) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
  std::istringstream in(readTextFile(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      records.push_back(current);
      current.clear();
      continue;
    }
    std::string bytes;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    current.push_back(bytes);
  }
  return records;
}

bool processRunning(long pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
#else
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // An orphan lingers as a zombie until init reaps it; it runs no more.
  const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // no /proc: zombies count
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
#endif
}

#ifdef _WIN32

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv, const std::string& workDir) {
  Outcome outcome;
  TempDir streams;
  const std::string outPath = streams / "out", errPath = streams / "err";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  platform::Handle out(CreateFileW(platform::widen(outPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                   CREATE_ALWAYS, 0, nullptr));
  platform::Handle err(CreateFileW(platform::widen(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                   CREATE_ALWAYS, 0, nullptr));
  const platform::Handle in(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  std::vector<std::string> items{program};
  items.insert(items.end(), args.begin(), args.end());
  std::wstring line = platform::widen(platform::commandLine(items));
  std::wstring block;
  for (const std::string& e : mergedEnvironment(extraEnv)) block += platform::widen(e) + L'\0';
  block += L'\0';
  const std::wstring folder = platform::widen(workDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      folder.empty() ? nullptr : folder.c_str(), &si, &pi))
    return outcome;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  out.reset();
  err.reset();
  outcome.status = static_cast<int>(code);
  outcome.out = readTextFile(outPath);
  outcome.err = readTextFile(errPath);
  return outcome;
}

#else

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv, const std::string& workDir) {
  Outcome outcome;
  TempDir streams;
  const std::string outPath = streams / "out", errPath = streams / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(extraEnv);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return outcome;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = readTextFile(outPath);
  outcome.err = readTextFile(errPath);
  return outcome;
}

#endif

}  // namespace testing_support
