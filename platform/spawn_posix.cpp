// How a child starts on POSIX, tool and guard alike: the plan it follows
// between (v)fork and exec, made beforehand so that the child only makes
// system calls, the report of how far it came, and the one PATH search that
// gives the plan its candidate paths. No shell comes in between.
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_internal_posix.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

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
  if (plan.ownSession) {
    setsid();
#if defined(__linux__)
    // The check after the call catches a parent that died before it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent) _exit(127);
#endif
  }
  if (plan.ownGroup && setpgid(0, 0) != 0) fail(plan, Report::preparing, errno);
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

}  // namespace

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

bool awaitExec(int reportRead, pid_t& started, Report& failure) {
  for (;;) {
    Report record;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&record);
    while (got < sizeof record) {
      const ssize_t n = ::read(reportRead, bytes + got, sizeof record - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    if (got != sizeof record) return true;
    if (record.kind != Report::grandchild) {
      failure = record;
      return false;
    }
    started = static_cast<pid_t>(record.value);
  }
}

namespace {

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(toPath(path), ec);
  return ec ? path : toUtf8(full);
}

}  // namespace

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

}  // namespace platform
