// Child processes over POSIX. The child leads a process group of its own,
// which stands for the job: ending the job is SIGKILL to the group, always
// sent before the leader is reaped, so that its id (and the group's) cannot
// have passed to another process. On Linux the child also dies with the thread
// that started it. Output is read with poll, so a line is there as soon as it
// is written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/child.h"
#include "platform/descriptor_posix.h"

extern char** environ;

namespace platform {

namespace {

// What the child sends back through the error pipe when it cannot run the
// program: where it failed and errno.
struct StartError {
  int execing = 0;
  int error = 0;
};

// Everything the child needs between fork and exec, prepared beforehand:
// after fork only async-signal-safe calls are allowed.
struct ExecPlan {
  pid_t parent = 0;
  int input = -1;
  int output = -1;
  int errorPipe = -1;
  const char* workDir = nullptr;
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void reportAndExit(const ExecPlan& plan, bool execing, int error) {
  const StartError record{execing ? 1 : 0, error};
  ssize_t written;
  do {
    written = ::write(plan.errorPipe, &record, sizeof record);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

[[noreturn]] void runInChild(const ExecPlan& plan) {
  setpgid(0, 0);
#if defined(__linux__)
  // The check after the call catches a parent that died before it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent) _exit(127);
#endif
  // Default dispositions first, then the empty mask, so that no handler of
  // vorl_build ever runs in the child. Handlers would be reset by exec anyway;
  // ignored signals and the mask would not.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (dup2(plan.input, 0) < 0 || dup2(plan.output, 1) < 0 || dup2(plan.output, 2) < 0)
    reportAndExit(plan, false, errno);
  if (plan.workDir != nullptr && chdir(plan.workDir) != 0) reportAndExit(plan, false, errno);

  // The search of execvp, over paths made beforehand.
  int error = ENOENT;
  bool denied = false;
  for (const char* path : plan.candidates) {
    execve(path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      reportAndExit(plan, true, error);
    }
  }
  reportAndExit(plan, true, denied ? EACCES : error);
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

// Where to look for the program. Relative names resolve against vorl_build's
// own folder, not the child's working folder, as on Windows.
std::vector<std::string> candidatePaths(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {absolute(program)};
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find(':', begin);
    const std::string folder = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    candidates.push_back(absolute((folder.empty() ? std::string(".") : folder) + "/" + program));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return candidates;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

constexpr int notTerminated = INT_MIN;

// The process group ends with the tool, on a stop and at a time limit; but
// when vorl_build itself is killed, nobody is left to end it, and the parent
// death signal reaches the tool alone, not what it started. So a guard joins
// the group: a shell that waits on a pipe only vorl_build holds open and,
// when that closes for any reason, ends the whole group (itself included).
// The group is ended at the end of every run anyway, which ends the guard too.
pid_t startGuard(pid_t group, Fd& keepOpen) {
  Fd guardRead;
  if (!makePipe(guardRead, keepOpen)) return -1;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  const std::string groupText = std::to_string(group);
  std::string shell = "sh", option = "-c", script = "read line; kill -s KILL -- \"-$1\"", name = "vorl-guard",
              groupArgument = groupText;
  char* argv[] = {shell.data(), option.data(), script.data(), name.data(), groupArgument.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t guard = -1;
  if (posix_spawn_file_actions_adddup2(&actions, guardRead.get(), 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawnattr_setpgroup(&attributes, group) == 0 &&
      posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
      posix_spawn(&guard, "/bin/sh", &actions, &attributes, argv, envp) != 0)
    guard = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (guard < 0) keepOpen.reset();
  return guard;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool started = false;
  bool reaped = false;
  int failureCode = -1;
  std::string failureMessage;
  Fd output;
  Fd wakeRead;
  Fd wakeWrite;
  Fd pidfd;
  pid_t guard = -1;
  Fd guardPipe;
  // The exit code a terminate() gave, for when its SIGKILL is what ended the child.
  std::atomic<int> terminatedWith{notTerminated};

  void signalGroup() const {
    if (kill(-pid, SIGKILL) != 0 && errno == ESRCH) kill(pid, SIGKILL);
  }

  // Whether the child has ended, without reaping it.
  bool ended(bool block) const {
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
        return block || info.si_pid == pid;
      // ECHILD: nothing left to wait for, so nothing runs either.
      if (errno != EINTR) return true;
    }
  }
};

namespace {

// Closing the pipe makes a guard that is still there end the group (and
// itself); one that went with the group is only collected.
void reapGuard(Child::State& s) {
  if (s.guard <= 0) return;
  s.guardPipe.reset();
  while (waitpid(s.guard, nullptr, 0) < 0 && errno == EINTR) {
  }
  s.guard = -1;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::string& workDir,
             const std::vector<std::string>& extraEnv)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (args.empty()) return;

  Fd writeEnd, input, errorRead, errorWrite;
  if (!makePipe(s.output, writeEnd) || !makePipe(s.wakeRead, s.wakeWrite) || !makePipe(errorRead, errorWrite))
    return;
  if (fcntl(s.output.get(), F_SETFL, O_NONBLOCK) != 0) return;
  input.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input.valid() || !offStandardStreams(input)) return;

  std::vector<std::string> arguments = args;
  std::vector<char*> argv = pointers(arguments);
  std::vector<std::string> inherited;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  std::vector<std::string> environment = mergeEnvironment(inherited, extraEnv, false);
  std::vector<char*> envp = pointers(environment);
  const std::vector<std::string> candidates = candidatePaths(args[0]);

  ExecPlan plan;
  plan.parent = getpid();
  plan.input = input.get();
  plan.output = writeEnd.get();
  plan.errorPipe = errorWrite.get();
  plan.workDir = workDir.empty() ? nullptr : workDir.c_str();
  for (const std::string& candidate : candidates) plan.candidates.push_back(candidate.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();

  const pid_t pid = fork();
  if (pid == 0) runInChild(plan);
  int error = errno;
  writeEnd.reset();
  input.reset();
  errorWrite.reset();

  StartError record;
  bool failed = pid < 0;
  if (pid > 0) {
    // The error pipe closes at a successful exec; before that the child either
    // runs the program or sends why it could not.
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&record);
    while (got < sizeof record) {
      const ssize_t n = ::read(errorRead.get(), bytes + got, sizeof record - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (got == sizeof record) {
      failed = true;
      error = record.error;
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (failed) {
    const bool missing = record.execing != 0 && (error == ENOENT || error == ENOTDIR);
    s.failureCode = missing ? 127 : 126;
    s.failureMessage = "could not start " + args[0] + " (" + std::generic_category().message(error) + ")";
    return;
  }

  s.pid = pid;
  s.started = true;
  s.guard = startGuard(pid, s.guardPipe);
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Lets wait() sleep in poll with a time limit; without one it falls back
  // to looking every few milliseconds.
  s.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
}

Child::~Child() {
  State& s = *state_;
  if (s.started && !s.reaped) {
    s.signalGroup();
    reap();
  }
}

bool Child::started() const { return state_->started; }
int Child::failureCode() const { return state_->failureCode; }
const std::string& Child::failureMessage() const { return state_->failureMessage; }
int Child::id() const { return static_cast<int>(state_->pid); }
bool Child::hasJob() const { return state_->started; }

bool Child::wait(int timeoutSeconds) {
  State& s = *state_;
  if (!s.started || s.reaped) return true;
  if (timeoutSeconds <= 0 && !s.pidfd.valid()) return s.ended(true);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    if (s.ended(false)) return true;
    const Clock::time_point now = Clock::now();
    if (timeoutSeconds > 0 && now >= deadline) return false;
    if (s.pidfd.valid()) {
      int milliseconds = -1;
      if (timeoutSeconds > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        milliseconds = static_cast<int>(left < INT_MAX ? left : INT_MAX);
      }
      pollfd watch{s.pidfd.get(), POLLIN, 0};
      if (poll(&watch, 1, milliseconds) < 0 && errno != EINTR) s.pidfd.reset();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void Child::terminate(int exitCode) {
  State& s = *state_;
  if (!s.started) return;
  int expected = notTerminated;
  s.terminatedWith.compare_exchange_strong(expected, exitCode);
  s.signalGroup();
}

void Child::endJob() {
  if (state_->started) state_->signalGroup();
}

int Child::reap() {
  State& s = *state_;
  if (!s.started || s.reaped) return 1;
  // While the leader is not reaped its id names the group, so the guard can
  // never signal a group that another process has since taken that id for.
  reapGuard(s);
  int status = 0;
  pid_t done;
  do {
    done = waitpid(s.pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  s.reaped = true;
  if (done != s.pid) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int terminatedWith = s.terminatedWith.load();
    if (WTERMSIG(status) == SIGKILL && terminatedWith != notTerminated) return terminatedWith;
    return 128 + WTERMSIG(status);
  }
  return 1;
}

std::size_t Child::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.started) return 0;
  bool ending = false;
  for (;;) {
    // Read first and poll only on an empty pipe: one call per piece while
    // output streams in.
    const ssize_t got = ::read(s.output.get(), buffer, size);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 0;
    // Empty: that ends the output only once the run says so.
    if (ending) return 0;
    pollfd watch[2] = {{s.output.get(), POLLIN, 0}, {s.wakeRead.get(), POLLIN, 0}};
    if (poll(watch, 2, -1) < 0 && errno != EINTR) return 0;
    ending = watch[1].revents != 0;
  }
}

void Child::endOutput() {
  State& s = *state_;
  if (!s.started) return;
  const char wake = 1;
  while (::write(s.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
