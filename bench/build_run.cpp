// build_run: one run of vorl_build measured the way the large game's rows of
// bench/run.sh need it: vorl_build's own CPU time apart from its tools', the
// wall time during which at least one tool ran, each stage's wall time, tool
// time and tool CPU time (stages are told by the progress lines, so on a pipe
// only), and what it wrote. Linux: it reads /proc.
//
//   build_run [--terminal] [--out FILE] -- PROGRAM ARGS...
//
// Prints "key value" lines, then one "stage WALL TOOL_WALL TOOL_CPU NAME" line
// a stage. --out keeps what the program wrote. A tool is running while
// vorl_build has a child process; the children are looked at every 5 ms, so
// each tool's time is known to within that.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/own_times.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Stage {
  std::string name;
  double started = 0, wall = 0, toolWall = 0, toolCpu = 0;
  double childCpuAtStart = 0;
};

// The user + system time of the children vorl_build has reaped so far.
double reapedChildrenCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() <= 14) return 0;
  return (std::stod(values[13]) + std::stod(values[14])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool hasChildren(pid_t pid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    std::string first;
    if (in >> first) return true;
  }
  return false;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int usage() {
  std::fprintf(stderr, "usage: build_run [--terminal] [--out FILE] -- PROGRAM ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool terminal = false;
  std::string outFile;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (std::strcmp(argv[at], "--terminal") == 0)
      terminal = true;
    else if (std::strcmp(argv[at], "--out") == 0 && at + 1 < argc)
      outFile = argv[++at];
    else
      return usage();
  }
  if (at + 1 >= argc) return usage();
  const std::string program = argv[at + 1];
  if (access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "build_run: there is no program at %s\n", program.c_str());
    return 1;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("NO_COLOR=", 0) != 0 && text.rfind("TERM=", 0) != 0) environment.push_back(text);
  }
  environment.push_back("TERM=xterm");
  std::vector<char*> envp, args;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (int i = at + 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  const auto started = bench::Clock::now();
  int reader = -1;
  pid_t pid = -1;
  if (terminal) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid = forkpty(&reader, nullptr, nullptr, &size);
    if (pid == 0) {
      execve(program.c_str(), args.data(), envp.data());
      _exit(127);
    }
  } else {
    int ends[2];
    if (pipe(ends) != 0) return 1;
    pid = fork();
    if (pid == 0) {
      dup2(ends[1], 1);
      dup2(ends[1], 2);
      close(ends[0]);
      close(ends[1]);
      execve(program.c_str(), args.data(), envp.data());
      _exit(127);
    }
    close(ends[1]);
    reader = ends[0];
  }
  if (pid < 0) return 1;

  std::mutex lock;
  std::vector<Stage> stages;
  std::atomic<bool> done{false};
  double toolWall = 0;
  // Every 5 ms: is a tool running? Its time goes to the run and to the stage.
  std::thread sampler([&] {
    auto last = bench::Clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto now = bench::Clock::now();
      const double step = std::chrono::duration<double>(now - last).count();
      last = now;
      if (!hasChildren(pid)) continue;
      const std::lock_guard<std::mutex> hold(lock);
      toolWall += step;
      if (!stages.empty()) stages.back().toolWall += step;
    }
  });

  std::string received, pending;
  std::size_t bytes = 0, lines = 0;
  char buffer[1 << 16];
  const auto endStage = [&](double now, double childCpu) {
    if (stages.empty()) return;
    stages.back().wall = now - stages.back().started;
    stages.back().toolCpu = childCpu - stages.back().childCpuAtStart;
  };
  for (;;) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    received.append(buffer, static_cast<std::size_t>(n));
    if (terminal) continue;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      if (line.rfind("progress ", 0) != 0) continue;
      const double now = bench::secondsSince(started), childCpu = reapedChildrenCpu(pid);
      const std::lock_guard<std::mutex> hold(lock);
      endStage(now, childCpu);
      const auto name = line.find(' ', 9);
      stages.push_back({name == std::string::npos ? line : line.substr(name + 1), now, 0, 0, 0, childCpu});
    }
  }
  close(reader);
  const double childCpuAtEnd = reapedChildrenCpu(pid);
  const bench::Finished finished = bench::waitWithOwnTimes(pid, started);
  done = true;
  sampler.join();
  endStage(finished.wallSeconds, childCpuAtEnd);

  if (!outFile.empty()) std::ofstream(outFile, std::ios::binary) << received;
  std::printf("status %d\nwall %.3f\nown_cpu %.3f\nchildren_cpu %.3f\ntool_wall %.3f\n", finished.status,
              finished.wallSeconds, finished.ownSeconds, finished.childSeconds, toolWall);
  std::printf("bytes %zu\nlines %zu\nredraws %zu\ncompiled %zu\nlinked %zu\n", bytes, lines,
              countOf(received, "\r\x1b[2m"), countOf(received, "Building CXX object"),
              countOf(received, "Linking CXX"));
  for (const Stage& s : stages)
    std::printf("stage %.3f %.3f %.3f %s\n", s.wall, s.toolWall, s.toolCpu, s.name.c_str());
  return finished.status == 0 ? 0 : 1;
}
