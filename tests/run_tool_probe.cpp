// run_tool_probe: runs its arguments through the tool runner, printing each
// line, and exits with the runner's result (255 for -1). Lets a test kill the
// process that runs a tool.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/runner.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::atomic<int> childPid{0};
  const int result = builder::runTool(
      args, "", {},
      [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      },
      childPid, 0);
  return result < 0 ? 255 : result;
}
