// Processes and shell services over POSIX: sh in place of cmd.exe, the
// program's own path from the system, every child started by (v)fork and
// exec in Process (no shell in between).
//
// A job is a session that the child leads (and so its process group): ending
// the job is SIGKILL to the group and, on Linux, to every process of the
// session, since a build tool may run each command in a process group of its
// own (Ninja does). It is always sent before the leader is reaped, so that its
// id (the group's and the session's) cannot have passed to another process. On
// Linux the child also dies with the thread that started it, and while a job
// runs this program is a child subreaper: a descendant that leaves the session
// with setsid comes back to it as an orphan and is ended when the last running
// job ends.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/descriptor_posix.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {

namespace {

// The processes this program started itself. Every fork happens under the
// mutex and the new id is listed before it is released, so that a child of
// ours that is none of these is known to be an adopted orphan.
struct Children {
  std::mutex mutex;
  std::multiset<pid_t> own;  // started here and not reaped yet
  std::set<pid_t> detached;  // let go; left alone when they come back as orphans
  int jobs = 0;              // jobs running: the subreaper is on while any is
  bool subreaper = false;    // it is on: orphans of a job come back here
};

Children& children() {
  static Children* registry = new Children;  // never destroyed: children may outlive main
  return *registry;
}

void forget(pid_t pid) {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mutex);
  const auto entry = c.own.find(pid);
  if (entry != c.own.end()) c.own.erase(entry);
}

// waitpid that survives signals; the status, or -1.
int reapStatus(pid_t pid, int flags = 0) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, flags);
  } while (done < 0 && errno == EINTR);
  return done == pid ? status : -1;
}

#if defined(__linux__)

// The state and the session of a process, from /proc; false when it is gone.
bool stateAndSession(const fs::path& stat, char& state, pid_t& session) {
  std::ifstream in(stat);
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold anything, so the fields after it count
  // from the last ')': state, parent, group, session.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  long parent = 0, group = 0, id = 0;
  if (!(fields >> state >> parent >> group >> id)) return false;
  session = static_cast<pid_t>(id);
  return true;
}

// Ends every process of a session. Round by round, since one may start
// another while the list is read; one with SIGKILL pending starts no more, so
// a round that finds none it has not signalled yet is the last.
void endSession(pid_t session) {
  std::set<pid_t> signalled;
  for (bool found = true; found;) {
    found = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      char state = 0;
      pid_t in = 0;
      if (signalled.count(pid) != 0 || !stateAndSession(it->path() / "stat", state, in) || in != session ||
          state == 'Z' || state == 'X')
        continue;
      kill(pid, SIGKILL);
      signalled.insert(pid);
      found = true;
    }
  }
}

std::set<std::string> threadsOfThisProcess(std::error_code& ec) {
  std::set<std::string> threads;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    threads.insert(it->path().filename().native());
  return threads;
}

// Each thread has its own list. A thread that ends hands its children to
// another one, which may have been read already; so the threads are listed
// again afterwards, and any change means the lists cannot be trusted. False
// then, and when they cannot be read (a kernel without them, no /proc).
bool childrenOfThisProcess(std::vector<pid_t>& found) {
  std::error_code ec;
  const std::set<std::string> threads = threadsOfThisProcess(ec);
  if (ec || threads.empty()) return false;
  for (const std::string& thread : threads) {
    std::ifstream in("/proc/self/task/" + thread + "/children");
    if (!in) return false;
    for (long pid; in >> pid;) found.push_back(static_cast<pid_t>(pid));
  }
  return threadsOfThisProcess(ec) == threads && !ec;
}

void setSubreaper(Children& c, bool on) {
  c.subreaper = on && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (!on) prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Whether a job whose leader has ended may have left processes behind. Each
// of them would descend from a child of this program that it did not start,
// since while the subreaper is on whatever loses its parent comes here; so
// when there is none, the sweep of /proc would find nothing. True whenever
// that cannot be told.
bool jobMayRemain() {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.mutex);
  std::vector<pid_t> found;
  if (!c.subreaper || !childrenOfThisProcess(found)) return true;
  for (const pid_t pid : found)
    if (c.own.count(pid) == 0) return true;
  return false;
}

// Ends the orphans that came back to this program: each one, the group it
// leads (setsid makes it a leader) and, round by round, the orphans those
// leave, until the ended job's group is gone too. Only once no job runs,
// since an orphan does not say which run it came from; and only those in
// another session, which is how a descendant leaves a job: a child in this
// program's session that is none of ours was started by other code (of a
// launcher that links this library), and is left alone.
void endAdoptedOrphans(pid_t group) {
  Children& c = children();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.jobs > 0) return;
      bool orphans = false;
      const pid_t session = getsid(0);
      std::vector<pid_t> found;
      childrenOfThisProcess(found);
      for (const pid_t pid : found) {
        if (c.own.count(pid) != 0 || getsid(pid) == session) continue;
        if (c.detached.count(pid) != 0) {
          if (reapStatus(pid, WNOHANG) != -1) c.detached.erase(pid);
          continue;
        }
        orphans = true;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        reapStatus(pid);
      }
      const bool groupGone = kill(-group, 0) != 0 && errno == ESRCH;
      if ((!orphans && groupGone) || std::chrono::steady_clock::now() > deadline) {
        setSubreaper(c, false);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#endif

// What the child sends back through the report pipe: the id of a detached
// grandchild, or where starting failed and errno.
struct Report {
  enum Kind : int { grandchild, preparing, execing } kind = preparing;
  int value = 0;
};

// Everything the child needs between fork and exec, prepared beforehand:
// the child makes system calls only and allocates nothing, since under vfork
// it runs in this program's memory, on the stack below the caller's frame.
struct ExecPlan {
  pid_t parent = 0;
  bool ownGroup = false;
  bool detached = false;
  int input = -1;  // -1: keep this program's
  int output = -1;
  int errorOutput = -1;
  int report = -1;
  const char* workDir = nullptr;
  std::vector<const char*> candidates;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

void send(int pipe, Report record) {
  ssize_t written;
  do {
    written = ::write(pipe, &record, sizeof record);
  } while (written < 0 && errno == EINTR);
}

[[noreturn]] void fail(const ExecPlan& plan, Report::Kind kind, int error) {
  send(plan.report, {kind, error});
  _exit(127);
}

[[noreturn]] void runInChild(const ExecPlan& plan) {
  if (plan.detached) {
    // The started program becomes a grandchild that init adopts, so nobody
    // has to reap it; it leaves this program's session.
    const pid_t grandchild = fork();
    if (grandchild < 0) fail(plan, Report::preparing, errno);
    if (grandchild > 0) {
      send(plan.report, {Report::grandchild, static_cast<int>(grandchild)});
      _exit(0);
    }
    setsid();
  }
  if (plan.ownGroup) {
    setsid();
#if defined(__linux__)
    // The check after the call catches a parent that died before it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent) _exit(127);
#endif
  }
  // Default dispositions first, then the empty mask, so that no handler of
  // this program ever runs in the child. Handlers would be reset by exec
  // anyway; ignored signals and the mask would not.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if ((plan.input >= 0 && dup2(plan.input, 0) < 0) || (plan.output >= 0 && dup2(plan.output, 1) < 0) ||
      (plan.errorOutput >= 0 && dup2(plan.errorOutput, 2) < 0))
    fail(plan, Report::preparing, errno);
  if (plan.workDir != nullptr && chdir(plan.workDir) != 0) fail(plan, Report::preparing, errno);
#if defined(__linux__) && defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  // Exactly its three streams reach the program: a descriptor that some
  // other code of this process opened without close-on-exec stays here.
  syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
#endif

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
      fail(plan, Report::execing, error);
    }
  }
  fail(plan, Report::execing, denied ? EACCES : error);
}

// Forks and runs the plan in the child. A tool is started with vfork where
// there is one: no page tables are copied and this program takes no
// copy-on-write faults afterwards, which is most of what starting a tool
// costs it. The child shares this program's memory until it execs, so it
// makes system calls only; every signal is held meanwhile, and the child
// resets them all before unblocking, so that no handler of this program ever
// runs in it. A detached start forks once more in the child and so takes a
// real fork.
pid_t startChild(const ExecPlan& plan) {
#if defined(__linux__)
  if (!plan.detached) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = vfork();
    if (pid == 0) runInChild(plan);
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
  }
#endif
  const pid_t pid = fork();
  if (pid == 0) runInChild(plan);
  return pid;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(toPath(path), ec);
  return ec ? path : toUtf8(full);
}

// The one PATH search: where to look for the program, in order. A name with
// a slash is taken as it is, relative to the current folder (made absolute
// here, since the child may start in another folder); a bare name is looked
// up on PATH as execvp does, "/bin:/usr/bin" when PATH is not set.
std::vector<std::string> candidatePaths(const std::string& program) {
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

// The job ends with the tool, on a stop and at a time limit; but when this
// program itself is killed, nobody is left to end it, and the parent death
// signal reaches the tool alone, not what it started. So a guard stands by: a
// shell in a process group of its own (out of reach of a terminal's Ctrl+C)
// that waits on a pipe only this program holds open and, when that closes,
// ends the group and then every process of the session, round by round (the
// sweep of endSession, where /proc is). A run that ends in order kills its
// guard before closing the pipe. Called with the registry locked.
pid_t startGuard(pid_t session, Fd& keepOpen) {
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
  std::string shell = "sh", option = "-c", name = "vorl-guard", sessionArgument = std::to_string(session);
  std::string script =
      "read line; s=$1; kill -s KILL -- \"-$s\"; n=0\n"
      "while [ $n -lt 50 ]; do\n"
      "  n=$((n + 1)); found=\n"
      "  for f in /proc/[0-9]*/stat; do\n"
      "    read -r t < \"$f\" || continue\n"
      "    t=${t##*) }; set -- $t\n"
      "    [ \"$4\" = \"$s\" ] && [ \"$1\" != Z ] && [ \"$1\" != X ] || continue\n"
      "    p=${f#/proc/}; kill -s KILL \"${p%/stat}\" && found=1\n"
      "  done\n"
      "  [ -n \"$found\" ] || exit 0\n"
      "done";
  char* argv[] = {shell.data(), option.data(), script.data(), name.data(), sessionArgument.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t guard = -1;
  if (posix_spawn_file_actions_adddup2(&actions, guardRead.get(), 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
#endif
      posix_spawnattr_setpgroup(&attributes, 0) == 0 && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
      posix_spawn(&guard, "/bin/sh", &actions, &attributes, argv, envp) != 0)
    guard = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (guard < 0) {
    keepOpen.reset();
  } else {
    children().own.insert(guard);
  }
  return guard;
}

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
  std::vector<std::string> inherited;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  std::vector<std::string> environment = mergeEnvironment(inherited, options.extraEnv, false);
  std::vector<char*> envp = pointers(environment);
  const std::vector<std::string> candidates = candidatePaths(args[0]);

  ExecPlan plan;
  plan.parent = getpid();
  plan.ownGroup = s.ownJob;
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
  bool failed = pid < 0;
  Report::Kind failedAt = Report::preparing;
  pid_t started = pid;
  while (pid > 0) {
    Report record;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&record);
    while (got < sizeof record) {
      const ssize_t n = ::read(reportRead.get(), bytes + got, sizeof record - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (got != sizeof record) break;
    if (record.kind == Report::grandchild) {
      started = static_cast<pid_t>(record.value);
      continue;
    }
    failed = true;
    failedAt = record.kind;
    error = record.value;
    break;
  }
  if (pid > 0 && (failed || s.detached)) {
    reapStatus(pid);
    forget(pid);
  }
  if (failed) {
    const bool missing = failedAt == Report::execing && (error == ENOENT || error == ENOTDIR);
    s.failureCode = missing ? 127 : 126;
    s.failureMessage = "could not start " + args[0] + " (" + std::generic_category().message(error) + ")";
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

// The services of platform.h.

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
  std::vector<std::string> args{"x-terminal-emulator", "-e"};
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
