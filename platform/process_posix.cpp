// Process over POSIX. Every child starts by (v)fork and exec from a plan made
// beforehand (spawn_posix.cpp), with no shell in between; a job child leads a
// session of its own, which the registry, the sweep and the guard of
// job_posix.cpp end together. Output comes through one non-blocking pipe, and
// a wait sleeps on a pidfd where the kernel has one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/process.h"
#include "platform/process_internal_posix.h"
#include "platform/text.h"

namespace platform {

namespace {

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

constexpr int notTerminated = INT_MIN;

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool started = false;
  bool reaped = false;
  bool ownJob = false;
  bool detached = false;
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

  // leaderEnded: the child has ended (not reaped yet), so that only what it
  // left behind can still run.
  void signalGroup(bool leaderEnded) const {
    if (!ownJob || kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
#if defined(__linux__)
    if (ownJob && (!leaderEnded || jobMayRemain())) endSession(pid);
#else
    (void)leaderEnded;
#endif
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

  // The job was ended already; the guard's sweep would only cost time.
  void reapGuard() {
    if (guard <= 0) return;
    kill(guard, SIGKILL);
    reapStatus(guard);
    guardPipe.reset();
    forget(guard);
    guard = -1;
  }
};

Process::Process(const std::vector<std::string>& args, const StartOptions& options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (args.empty()) return;
  s.ownJob = options.ownJob && !options.detached;
  s.detached = options.detached;

  Fd writeEnd, input, nullOutput, reportRead, reportWrite;
  if (!makePipe(reportRead, reportWrite)) return;
  if (options.streams == Streams::pipe) {
    if (!makePipe(s.output, writeEnd) || !makePipe(s.wakeRead, s.wakeWrite)) return;
    if (fcntl(s.output.get(), F_SETFL, O_NONBLOCK) != 0) return;
  }
  if (options.streams != Streams::inherit) {
    input.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid() || !offStandardStreams(input)) return;
  }
  if (options.streams == Streams::nullDevice) {
    nullOutput.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nullOutput.valid() || !offStandardStreams(nullOutput)) return;
  }

  std::vector<std::string> arguments = args;
  std::vector<char*> argv = pointers(arguments);
  std::vector<std::string> environment = mergeEnvironment(environmentEntries(), options.extraEnv, false);
  std::vector<char*> envp = pointers(environment);
  const std::vector<std::string> candidates = candidatePaths(args[0]);

  ExecPlan plan;
  plan.parent = getpid();
  plan.ownSession = s.ownJob;
  plan.detached = s.detached;
  plan.input = input.valid() ? input.get() : -1;
  plan.output = writeEnd.valid() ? writeEnd.get() : nullOutput.valid() ? nullOutput.get() : -1;
  plan.errorOutput = plan.output;
  plan.report = reportWrite.get();
  plan.workDir = options.workDir.empty() ? nullptr : options.workDir.c_str();
  for (const std::string& candidate : candidates) plan.candidates.push_back(candidate.c_str());
  plan.argv = argv.data();
  plan.envp = envp.data();

  Children& registry = children();
  pid_t pid;
  int error;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
#if defined(__linux__)
    if (s.ownJob && registry.jobs++ == 0) setSubreaper(registry, true);
#endif
    pid = startChild(plan);
    error = errno;
    if (pid > 0) registry.own.insert(pid);
  }
  writeEnd.reset();
  input.reset();
  nullOutput.reset();
  reportWrite.reset();

  // The report pipe closes at a successful exec; before that the child either
  // runs the program or sends why it could not. A detached start sends its
  // grandchild's id first.
  pid_t started = pid;
  Report failure{Report::preparing, error};
  const bool failed = pid < 0 || !awaitExec(reportRead.get(), started, failure);
  if (pid > 0 && (failed || s.detached)) {
    reapStatus(pid);
    forget(pid);
  }
  if (failed) {
    const bool missing =
        failure.kind == Report::execing && (failure.value == ENOENT || failure.value == ENOTDIR);
    s.failureCode = missing ? 127 : 126;
    s.failureMessage =
        "could not start " + args[0] + " (" + std::generic_category().message(failure.value) + ")";
#if defined(__linux__)
    if (s.ownJob) {
      std::lock_guard<std::mutex> lock(registry.mutex);
      if (--registry.jobs == 0) setSubreaper(registry, false);
    }
#endif
    return;
  }

  s.pid = started;
  s.started = true;
  if (s.detached) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.detached.insert(started);
    return;
  }
  if (s.ownJob) {
    std::lock_guard<std::mutex> lock(registry.mutex);
    s.guard = startGuard(pid, s.guardPipe);
  }
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Lets wait() sleep in poll with a time limit; without one it falls back
  // to looking every few milliseconds.
  s.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
}

Process::~Process() {
  State& s = *state_;
  if (s.started && !s.reaped && !s.detached) {
    s.signalGroup(false);
    reap();
  }
}

bool Process::started() const { return state_->started; }
int Process::failureCode() const { return state_->failureCode; }
const std::string& Process::failureMessage() const { return state_->failureMessage; }
int Process::id() const { return static_cast<int>(state_->pid); }
bool Process::hasJob() const { return state_->started && state_->ownJob; }

bool Process::wait(int timeoutSeconds) {
  State& s = *state_;
  if (!s.started || s.reaped || s.detached) return true;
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

void Process::terminate(int exitCode) {
  State& s = *state_;
  if (!s.started || s.detached) return;
  int expected = notTerminated;
  s.terminatedWith.compare_exchange_strong(expected, exitCode);
  s.signalGroup(false);
}

void Process::endJob() {
  if (state_->started && state_->ownJob) state_->signalGroup(state_->ended(false));
}

int Process::reap() {
  State& s = *state_;
  if (!s.started || s.reaped) return 1;
  if (s.detached) return 0;
  // While the leader is not reaped its id names the group and the session, so
  // the guard can never signal ones that another process has since taken that
  // id for.
  s.reapGuard();
  const int status = reapStatus(s.pid);
  forget(s.pid);
  s.reaped = true;
#if defined(__linux__)
  if (s.ownJob) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(children().mutex);
      last = --children().jobs == 0;
    }
    if (last) endAdoptedOrphans(s.pid);
  }
#endif
  if (status == -1) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    const int terminatedWith = s.terminatedWith.load();
    if (WTERMSIG(status) == SIGKILL && terminatedWith != notTerminated) return terminatedWith;
    return 128 + WTERMSIG(status);
  }
  return 1;
}

std::size_t Process::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.started || !s.output.valid()) return 0;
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

void Process::endOutput() {
  State& s = *state_;
  if (!s.started || !s.wakeWrite.valid()) return;
  const char wake = 1;
  while (::write(s.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
  }
}

std::string crashName(int status) {
  if (status <= 128 || status > 128 + 64) return {};
  switch (status - 128) {
    case SIGSEGV:
      return "a memory fault (SIGSEGV)";
    case SIGBUS:
      return "a memory fault (SIGBUS)";
    case SIGABRT:
      return "an abort (SIGABRT)";
    case SIGFPE:
      return "an arithmetic fault (SIGFPE)";
    case SIGILL:
      return "an illegal instruction (SIGILL)";
    case SIGTRAP:
      return "a trap (SIGTRAP)";
    case SIGSYS:
      return "a forbidden system call (SIGSYS)";
    default:
      return {};
  }
}

}  // namespace platform
