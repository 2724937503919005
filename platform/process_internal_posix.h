// What the POSIX files of Process share and nothing else includes: the
// registry of children with the job's sweep and guard (job_posix.cpp), and
// the plan the child follows between fork and exec (spawn_posix.cpp).
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/descriptor_posix.h"

namespace platform {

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

Children& children();
void forget(pid_t pid);
// waitpid that survives signals; the status, or -1.
int reapStatus(pid_t pid, int flags = 0);

#if defined(__linux__)
void endSession(pid_t session);
void setSubreaper(Children& c, bool on);
// Whether a job whose leader has ended may have left processes behind.
bool jobMayRemain();
// Ends the orphans that came back to this program, once no job runs.
void endAdoptedOrphans(pid_t group);
#endif

// A shell that ends the job's group and session once keepOpen closes, should
// this program die without ending the job. Called with the registry locked.
pid_t startGuard(pid_t session, Fd& keepOpen);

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
  bool ownSession = false;  // leads a session, and dies with the thread that started it (Linux)
  bool ownGroup = false;    // leads a process group in this program's session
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

// Forks and runs the plan in the child: the child's id, or -1 with errno.
pid_t startChild(const ExecPlan& plan);
// Reads the report pipe, once this program holds no write end of it, until
// the child's exec closes it: false with where the start failed and errno,
// otherwise true with the started program's id in `started` (a detached
// start's grandchild, or left as it was).
bool awaitExec(int reportRead, pid_t& started, Report& failure);
// The one PATH search: where to look for the program, in order.
std::vector<std::string> candidatePaths(const std::string& program);

}  // namespace platform
