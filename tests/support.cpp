#include "support.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/executables.h"
#include "platform/files.h"
#include "platform/folders.h"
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
// POSIX leaves it to the program to declare environ itself.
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

// Adds owner rights from the top down, so that each folder can be entered and emptied once it has
// been visited. Errors are dropped: what can't be changed is left for the removal to try.
void makeWritable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  // The iterator opens a subfolder when it is incremented, after the loop body has widened that
  // folder's rights, so folders that were closed to their owner are still walked.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // fs::permissions follows links, so without this check a link in the tree would change the
    // rights of a target outside it.
    if (!fs::is_symlink(it->symlink_status(ignored)))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

#ifdef _WIN32
// UTF-16 for the wide Win32 calls, through the program's own conversion. Not
// toPath: a command line or an environment entry is no path to fold.
std::wstring wide(const std::string& utf8) { return platform::widen(utf8); }
std::string utf8(const std::wstring& utf16) { return platform::narrow(utf16); }
#endif

// The environment a child of the runner would get, so that programs started
// here see what they would see under vorl_build.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
#ifdef _WIN32
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so the step is each
  // entry's length plus its null.
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) entries.push_back(utf8(p));
  if (block) FreeEnvironmentStringsW(block);
  const bool ignoreCase = true;
#else
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  const bool ignoreCase = false;
#endif
  // Windows treats variable names as equal whatever their case, POSIX does not; the flag tells the
  // merge which rule applies.
  return platform::mergeEnvironment(entries, extra, ignoreCase);
}

}  // namespace

const std::string separator(1, static_cast<char>(fs::path::preferred_separator));

// The process id keeps test programs that run at the same time apart, and the atomic counter does
// so for threads and for several folders in one process.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = ".";
  for (;;) {
    fs::path candidate =
        base / ("vorl-test-" + std::to_string(processId()) + "-" + std::to_string(counter++));
    // create_directories returns false without an error when the folder exists already, for
    // instance one left by an earlier process with the same id. The loop then takes the next
    // number, so a TempDir starts out empty.
    if (fs::create_directories(candidate, ec)) {
      path_ = platform::toUtf8(candidate);
      break;
    }
  }
}

TempDir::~TempDir() {
  // Must come before the removal: on POSIX, deleting an entry needs write access to the folder
  // that holds it, and tests may have taken that away.
  makeWritable(platform::toPath(path_));
  // The runtime's remove_all reaches no folder beyond MAX_PATH on Windows,
  // nor beyond PATH_MAX on Linux.
  platform::removeTree(path_);
  std::error_code ec;
  fs::remove_all(platform::toPath(path_), ec);
}

std::string TempDir::operator/(const std::string& relative) const { return path_ + "/" + relative; }

// Wine's ntdll exports wine_get_version and the one in Windows does not, so looking the name up is
// enough.
bool underWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string binPath(const std::string& name) {
  return platform::executableDirectory() + "/" + name + platform::executableSuffix();
}

// Puts a copy of tool_helper at the path and its script beside it. The script's name is built from
// the path without the executable suffix, while the returned name has the suffix and is the one to
// start. Errors of the copy are not reported here.
std::string installHelper(const std::string& path, const std::string& script) {
  const std::string program = path + platform::executableSuffix();
  std::error_code ec;
  fs::create_directories(platform::toPath(program).parent_path(), ec);
  fs::copy_file(platform::toPath(binPath("tool_helper")), platform::toPath(program),
                fs::copy_options::overwrite_existing, ec);
  writeTextFile(path + ".script", script);
  return program;
}

// Doubles each backslash and dollar sign and leaves other bytes alone: a\b$1 becomes a\\b$$1.
std::string scriptOperand(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '$') out += c;
    out += c;
  }
  return out;
}

// Turns backslashes into slashes, so that a path holds none of the backslashes scriptOperand would
// have to double. Dollar signs stay as they are.
std::string forScript(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

// Makes missing parent folders and replaces an earlier file. Binary mode keeps a newline one byte
// on Windows too, so readTextFile returns exactly the bytes given here.
void writeTextFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  const fs::path file = platform::toPath(path);
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that is missing or can't be opened reads as empty text. The polling helpers rely on this:
// they may ask before the file has been made.
std::string readTextFile(const std::string& path) {
  std::ifstream in(platform::toPath(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at the entry itself and not through a link, so a link whose target is gone still counts as
// something.
bool somethingAt(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::toPath(path), ec));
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

// Ids of zero or below count as not running. This also keeps them from kill, where 0 and negative
// numbers address process groups.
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
  // Signal 0 sends nothing and just checks that the process exists. Failures other than ESRCH,
  // such as EPERM for another user's process, still mean that it is there.
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  // An orphan lingers as a zombie until init reaps it; it runs no more.
  const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may contain some itself, so the last one is sought:
  // in "12 (a) b) S 1" the state S is two characters after it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // no /proc: zombies count
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
#endif
}

// The condition is checked before the clock, so it is tried at least once even with a limit of
// zero. It may be called many times and must bear that. The steady clock keeps changes of the
// system time from stretching or cutting the wait.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool waitForText(const std::string& path, std::chrono::milliseconds limit) {
  return waitUntil([&] { return !readTextFile(path).empty(); }, limit);
}

// Polls until the file holds a positive number, since the child writes its id some time after its
// start. Returns 0 when the limit passes, which callers can tell from a real id.
long pidIn(const std::string& file, std::chrono::milliseconds limit) {
  long pid = 0;
  waitUntil(
      [&] {
        pid = std::atol(readTextFile(file).c_str());
        return pid > 0;
      },
      limit);
  return pid > 0 ? pid : 0;
}

// Returns true at once for an id of 0, as processRunning calls that not running; a caller that
// needs proof that the process existed must check the id first. A process that outlives the limit
// is killed so that it doesn't outlast the test, but the result is still false.
bool endsSoon(long pid, std::chrono::milliseconds limit) {
  if (waitUntil([pid] { return !processRunning(pid); }, limit)) return true;
#ifdef _WIN32
  if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  return false;
}

// A null value removes the variable. hadOld_ is kept apart from old_ because on POSIX a variable
// set to an empty string differs from one that is not set. On Windows an empty value given to
// _wputenv_s removes the variable.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
#ifdef _WIN32
  if (const wchar_t* old = _wgetenv(wide(name_).c_str())) {
    hadOld_ = true;
    old_ = utf8(old);
  }
  // _wputenv_s sets the system's copy too, which is what children inherit.
  _wputenv_s(wide(name_).c_str(), value ? wide(value).c_str() : L"");
#else
  if (const char* old = std::getenv(name_.c_str())) {
    hadOld_ = true;
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
  _wputenv_s(wide(name_).c_str(), hadOld_ ? wide(old_).c_str() : L"");
#else
  if (hadOld_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
#endif
}

// Only builds the new value, with the folder ahead of the present PATH so that programs in it are
// found first; the caller has to set it.
std::string pathStartingWith(const std::string& folder) {
#ifdef _WIN32
  // The system's own separators: a search entry is a folder name, not a path to join.
  std::wstring value = platform::toPath(folder).make_preferred().native() + L';';
  if (const wchar_t* old = _wgetenv(L"PATH")) value += old;
  return utf8(value);
#else
  const char* old = std::getenv("PATH");
  return folder + ":" + (old ? old : "");
#endif
}

// The old folder is saved before the switch. The current folder belongs to the whole process, so
// other threads see the change as well.
ScopedCurrentFolder::ScopedCurrentFolder(const std::string& folder)
    : saved_(platform::toUtf8(fs::current_path())) {
  fs::current_path(platform::toPath(folder));
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  // The error code form is used because an exception leaving a destructor would end the test
  // program.
  std::error_code ec;
  fs::current_path(platform::toPath(saved_), ec);
}

// Covers UTF-8 characters of two, three and four bytes, a space and an apostrophe. The byte
// escapes give the same names whatever encoding the compiler assumes for the source.
const std::vector<std::string>& folderNames() {
  static const std::vector<std::string> names{"plain",        "Jos\xC3\xA9",           "M\xC3\xBCller",
                                              "\xE9\x99\x88", "game \xF0\x9F\x8E\xAE", "it's a folder"};
  return names;
}

#ifdef _WIN32

// status stays -1 until the process has been waited for, so a failed start and a passed limit both
// read as -1. The streams folder goes with the state, after the destructor of Process has ended
// the child that writes there.
struct Process::State {
  TempDir streams;
  PROCESS_INFORMATION info{};
  bool started = false;
  bool ended = false;
  int status = -1;
};

namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, const std::string& workDir)
    : state_(std::make_unique<State>()) {
  // TRUE makes the handles inheritable; without it the child could not use them as its standard
  // streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out, err, in;
  // Sharing for reading lets out() read the file while the child still has it open for writing.
  out.h = CreateFileW(wide(state_->streams / "out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                      CREATE_ALWAYS, 0, nullptr);
  err.h = CreateFileW(wide(state_->streams / "err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                      CREATE_ALWAYS, 0, nullptr);
  in.h =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  std::vector<std::string> items{program};
  items.insert(items.end(), args.begin(), args.end());
  std::wstring line = wide(platform::commandLine(items));
  std::wstring block;
  // Each entry ends with a null, and one more null after the loop closes the whole block.
  for (const std::string& e : mergedEnvironment(extraEnv)) block += wide(e) + L'\0';
  block += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = err.h;
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. The temporary from wide(workDir) lives until the end of this full expression, long
  // enough for the call.
  state_->started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                     workDir.empty() ? nullptr : wide(workDir).c_str(), &si, &state_->info) != 0;
  if (state_->started) CloseHandle(state_->info.hThread);
}

Process::~Process() {
  if (!state_->started) return;
  // Termination completes after the call returns, so the wait that follows is needed before the
  // output files can be deleted.
  if (!state_->ended) TerminateProcess(state_->info.hProcess, 1);
  WaitForSingleObject(state_->info.hProcess, INFINITE);
  CloseHandle(state_->info.hProcess);
}

long Process::id() const { return state_->started ? static_cast<long>(state_->info.dwProcessId) : 0; }

// Windows has no signals to send, so the process is terminated with the code that the POSIX wait()
// reports for such a death: 15 gives 143.
void Process::signal(int number) {
  if (state_->started && !state_->ended)
    TerminateProcess(state_->info.hProcess, static_cast<UINT>(128 + number));
}

void Process::kill() {
  if (state_->started && !state_->ended) TerminateProcess(state_->info.hProcess, 1);
}

// Ends the process when the limit passes and returns -1. The result is kept, so a later call
// returns it without waiting again.
int Process::wait(std::chrono::milliseconds limit) {
  if (!state_->started || state_->ended) return state_->status;
  if (WaitForSingleObject(state_->info.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(state_->info.hProcess, 1);
    WaitForSingleObject(state_->info.hProcess, INFINITE);
    state_->ended = true;
    return state_->status = -1;
  }
  DWORD code = 1;
  GetExitCodeProcess(state_->info.hProcess, &code);
  state_->ended = true;
  return state_->status = static_cast<int>(code);
}

#else

// ended means that the child has been reaped. From then on its id may go to another process, so it
// must not be signalled or waited for any more.
struct Process::State {
  TempDir streams;
  pid_t pid = 0;
  bool started = false;
  bool ended = false;
  int status = -1;
};

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, const std::string& workDir)
    : state_(std::make_unique<State>()) {
  const std::string outPath = state_->streams / "out", errPath = state_->streams / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv and envp point into these strings, so the vectors that own them must not change before
  // the spawn.
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = mergedEnvironment(extraEnv);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp returns an error number and not -1, so 0 is the test for success. It searches
  // PATH for names without a slash, which is how "python3" and "mount" are found.
  state_->started =
      posix_spawnp(&state_->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (!state_->started || state_->ended) return;
  ::kill(state_->pid, SIGKILL);
  // A signal can interrupt waitpid; without the retry the killed child would stay a zombie.
  while (waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

long Process::id() const { return state_->started ? static_cast<long>(state_->pid) : 0; }

void Process::signal(int number) {
  if (state_->started && !state_->ended) ::kill(state_->pid, number);
}

void Process::kill() { signal(SIGKILL); }

int Process::wait(std::chrono::milliseconds limit) {
  if (!state_->started || state_->ended) return state_->status;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. Another value ends the polling, and if
  // it is the child's id the child has been reaped and status is filled in.
  const bool ended = waitUntil([&] { return waitpid(state_->pid, &status, WNOHANG) != 0; }, limit);
  state_->ended = true;
  if (!ended) {
    ::kill(state_->pid, SIGKILL);
    while (waitpid(state_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return state_->status = -1;
  }
  // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137. An
  // exit with code 137 looks the same.
  return state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif

bool Process::started() const { return state_->started; }
std::string Process::out() const { return readTextFile(state_->streams / "out"); }
std::string Process::err() const { return readTextFile(state_->streams / "err"); }

namespace {

std::vector<std::string> serverArguments(const std::string& root, const std::string& log,
                                         const std::vector<std::string>& tls) {
  std::vector<std::string> args{std::string(VORL_TESTS_DIR) + "/download_server.py", root, log};
  args.insert(args.end(), tls.begin(), tls.end());
  return args;
}

}  // namespace

// Starts the server and waits until it has printed its port or ended. The process is given log_,
// so log_ must be initialised before process_, and tmp_ before both.
DownloadServer::DownloadServer(const std::string& root, const std::vector<std::string>& tls)
    : log_(tmp_ / "requests"), process_("python3", serverArguments(root, log_, tls)) {
  if (!process_.started()) return;
  std::string out;
  waitUntil([&] {
    out = process_.out();
    // Waiting for the newline keeps a half-written number from being taken as the port. The second
    // test stops the wait early when the server ends without printing one.
    return out.find('\n') != std::string::npos || !processRunning(process_.id());
  });
  // The number starts after the five characters of "port ". With other output port_ keeps its
  // initial value.
  if (out.rfind("port ", 0) == 0) port_ = std::atoi(out.c_str() + 5);
}

std::string DownloadServer::address(const std::string& behaviour, const char* scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/" + behaviour;
}

// Reads the whole log anew on each try until it holds at least count requests, as the server may
// note one after the client has finished. After ten seconds it returns what is there, which may be
// fewer. A line "a 206 b 10" becomes behaviour "a", the text "206 b" and 10 bytes.
std::vector<Request> DownloadServer::requests(std::size_t count) const {
  std::vector<Request> noted;
  waitUntil(
      [&] {
        noted.clear();
        std::istringstream in(readTextFile(log_));
        std::string behaviour, status, range;
        std::uint64_t bytes = 0;
        while (in >> behaviour >> status >> range >> bytes)
          noted.push_back({behaviour, status + " " + range, bytes});
        return noted.size() >= count;
      },
      std::chrono::seconds(10));
  return noted;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv, const std::string& workDir,
                   std::chrono::milliseconds limit) {
  Process process(program, args, extraEnv, workDir);
  Outcome outcome;
  outcome.status = process.wait(limit);
  // The output has to be read while process exists, since its files are deleted with it.
  outcome.out = process.out();
  outcome.err = process.err();
  return outcome;
}

struct SimulatedFull {
  explicit SimulatedFull(const std::string& folder) : disk(platform::toPath(folder)) {}
  platform::SimulatedFullDisk disk;
};

// Tries to mount a tmpfs of the given size. If that fails, the reason is kept in refused_ and
// fill() simulates a full disk instead, so tests must not assume a real mount.
SmallDisk::SmallDisk(const std::string& size) : path_(tmp_ / "disk") {
  std::error_code ec;
  fs::create_directories(platform::toPath(path_), ec);
#ifdef _WIN32
  (void)size;
  refused_ = "Windows mounts no tmpfs";
#else
  // The fallback, tried on a machine that would mount.
  if (std::getenv("VORL_TEST_NO_MOUNT") != nullptr) {
    refused_ = "VORL_TEST_NO_MOUNT is set";
  } else {
    const Outcome mounted = runProgram("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", path_});
    mounted_ = mounted.status == 0;
    if (!mounted_) {
      refused_ = mounted.err.empty() ? "status " + std::to_string(mounted.status) : mounted.err;
      while (!refused_.empty() && refused_.back() == '\n') refused_.pop_back();
    }
  }
#endif
  // Once a run, so that a log of tests that passed says what they tried.
  static bool told = false;
  // The exchange runs only when nothing was mounted, so the note is printed once, by the first
  // disk that falls back.
  if (!mounted_ && !std::exchange(told, true))
    std::printf(
        "note: the full-disk tests use a simulated full disk here (mounting a tmpfs was refused: %s)\n",
        refused_.c_str());
}

// The unmount happens in the body, before the members are destroyed, so tmp_ is not removed with a
// disk still mounted inside it.
SmallDisk::~SmallDisk() {
  simulated_.reset();
  if (!mounted_) return;
  // Lazily when busy, so that a failing test still leaves no mount behind.
  if (runProgram("umount", {path_}).status != 0) runProgram("umount", {"-l", path_});
}

std::string SmallDisk::what() const {
  return mounted_ ? "a tmpfs of its own at " + path_
                  : "a simulated full disk at " + path_ + " (mounting a tmpfs was refused: " + refused_ + ")";
}

void SmallDisk::fill() {
  if (!mounted_) {
    simulated_ = std::make_unique<SimulatedFull>(path_);
    return;
  }
  std::FILE* filler = std::fopen((path_ + "/filler").c_str(), "ab");
  if (filler == nullptr) return;
  // Smaller and smaller blocks, down to the last byte a page has room for.
  const std::string block(64 * 1024, 'f');
  // A block that no longer fits may still leave room for a smaller one, so the sizes go from 65536
  // to 4096 to 1. Flushing after each write brings a full disk to light at once and not when the
  // buffer fills.
  for (const std::size_t size : {block.size(), std::size_t{4096}, std::size_t{1}}) {
    // The failed write that ended the previous size left the stream's error flag set; it is
    // cleared before the next size.
    std::clearerr(filler);
    while (std::fwrite(block.data(), 1, size, filler) == size && std::fflush(filler) == 0) {
    }
  }
  std::fclose(filler);
}

// Undoes either kind of fill(): dropping simulated_ ends the simulation, and removing the filler
// gives a mounted disk its room back. Where there is no filler the removal does nothing.
void SmallDisk::free() {
  simulated_.reset();
  std::error_code ec;
  fs::remove(platform::toPath(path_ + "/filler"), ec);
}

// Returns false without a real mount, as the simulation has no read-only form, so a test has to
// check the result before relying on it.
bool SmallDisk::makeReadOnly() {
  return mounted_ && runProgram("mount", {"-o", "remount,ro", path_}).status == 0;
}

}  // namespace testing_support

namespace testing_support {
namespace {
// Builds in the tests go without the compiler cache unless a test turns it
// on, so that the commands and lines they check are the plain ones and no
// test writes to the cache folder of the user who runs them.
const ScopedEnv noCompilerCache("VORL_COMPILER_CACHE", "off");
}  // namespace
}  // namespace testing_support
