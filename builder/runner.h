// The tool runner: every program the library starts runs through here, in a
// job of its own, with its output cut into lines as it arrives.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "builder/operations.h"

namespace builder {

// Runs args (element 0 the program, searched on PATH) with its output and
// error output cut into trimmed, non-empty lines for onLine, which runs on a
// reader thread. timeoutSeconds <= 0 waits without limit. Returns the exit
// code; -1 for an empty vector, a pipe failure or a time-out; 127 when the
// program is not found, 126 when it cannot be started otherwise; 1 when
// stopToken (optional) is stopped before the start or while the tool runs.
using LineFunction = std::function<void(const std::string&)>;
// The longest line a tool's output is delivered in: a longer one (a tool that
// never prints a line feed) arrives in pieces of this size at most.
constexpr std::size_t maxToolLine = 1024 * 1024;
// Where a tool's output lines go: onToolLine when the caller set it, else onLine.
LineFunction toolLines(const Callbacks& callbacks);
int runTool(const std::vector<std::string>& args, const std::string& workDir,
            const std::vector<std::string>& extraEnv, LineFunction onLine, std::atomic<int>& childPid,
            int timeoutSeconds, StopToken* stopToken = nullptr);
int runCapturing(const std::vector<std::string>& args, const std::string& workDir, const LineFunction& onLine,
                 std::atomic<int>& childPid, std::string& captured, StopToken* stopToken = nullptr);
// "<what> failed ... Everything it printed is in the log."
std::string failureLine(const std::string& what, int result);

// The hardware thread count, or 4 when the system reports none, in decimal:
// the job count of every compile.
std::string jobCount();

// Ends the child whose id childPid holds, with everything it started; the
// running tool then returns 1. Unlike StopToken::stop it refuses no later
// start. Safe from any thread; a childPid of 0 does nothing.
void stop(std::atomic<int>& childPid);

}  // namespace builder
