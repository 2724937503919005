// The jobs of Process on POSIX: the registry of the children this program
// started, the sweep that ends a job's session, the subreaper that brings its
// escaped descendants back, and the guard that ends it should this program die.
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
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/process_internal_posix.h"

namespace fs = std::filesystem;

namespace platform {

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
int reapStatus(pid_t pid, int flags) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, flags);
  } while (done < 0 && errno == EINTR);
  return done == pid ? status : -1;
}

#if defined(__linux__)

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

// The job ends with the tool, on a stop and at a time limit; but when this
// program itself is killed, nobody is left to end it, and the parent death
// signal reaches the tool alone, not what it started. So a guard stands by: a
// shell in a process group of its own (out of reach of a terminal's Ctrl+C)
// that waits on a pipe only this program holds open and, when that closes,
// ends the group and then every process of the session, round by round (the
// sweep of endSession, where /proc is). A run that ends in order kills its
// guard before closing the pipe. Called with the registry locked.
pid_t startGuard(pid_t session, Fd& keepOpen) {
  Fd guardRead, output, errorOutput, reportRead, reportWrite;
  if (!makePipe(guardRead, keepOpen)) return -1;
  const auto nullDevice = [](Fd& fd) {
    fd.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return fd.valid() && offStandardStreams(fd);
  };
  if (!makePipe(reportRead, reportWrite) || !nullDevice(output) || !nullDevice(errorOutput)) {
    keepOpen.reset();
    return -1;
  }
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
  ExecPlan plan;
  plan.parent = getpid();
  plan.ownGroup = true;
  plan.input = guardRead.get();
  plan.output = output.get();
  plan.errorOutput = errorOutput.get();
  plan.report = reportWrite.get();
  plan.candidates = {"/bin/sh"};
  plan.argv = argv;
  plan.envp = envp;
  pid_t guard = startChild(plan);
  reportWrite.reset();
  pid_t started = guard;
  Report failure;
  if (guard > 0 && !awaitExec(reportRead.get(), started, failure)) {
    reapStatus(guard);
    guard = -1;
  }
  if (guard < 0) {
    keepOpen.reset();
  } else {
    children().own.insert(guard);
  }
  return guard;
}

}  // namespace platform
