// Linux: how much CPU a finished child spent itself, apart from its own
// children. wait4 and getrusage would count the waited-for descendants too,
// so the times are read from /proc before the child is reaped.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

struct Finished {
  double ownSeconds = 0;    // user + system time of the child itself
  double childSeconds = 0;  // of the children it waited for
  double wallSeconds = 0;   // since `started`
  int status = -1;          // the exit status; -1 for a death by signal
};

// Waits for the child to end, takes its times, then reaps it.
inline Finished waitWithOwnTimes(pid_t pid, Clock::time_point started) {
  Finished finished;
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  finished.wallSeconds = secondsSince(started);
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (values.size() > 14) {
    finished.ownSeconds = (std::stod(values[11]) + std::stod(values[12])) / tick;
    finished.childSeconds = (std::stod(values[13]) + std::stod(values[14])) / tick;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

}  // namespace bench
