// runner_bench: how fast lines get from a child to a line function through
// runTool, next to the same bytes through a raw pipe (cat FILE | wc -l) and a
// Python subprocess line loop, and how long a written line takes to arrive.
//
//   runner_bench [LINES] [ROUNDS]    (defaults: 1250000 lines of 80 bytes, 5 rounds)
//
// Each figure is the median and the best of the rounds; every run includes
// starting its processes. Needs sh, cat, wc and python3 on PATH, and tool_helper built.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "builder/runner.h"

namespace {

using bench::Clock;
using bench::median;

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Seconds one call of `run` takes; `run` returns the lines it saw, which must be `expected`.
double timed(const std::function<long()>& run, long expected, const char* what) {
  const Clock::time_point start = Clock::now();
  const long lines = run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (lines != expected) {
    std::fprintf(stderr, "%s: %ld lines, expected %ld\n", what, lines, expected);
    std::exit(1);
  }
  return seconds;
}

long countingRun(const std::vector<std::string>& args) {
  long lines = 0;
  std::atomic<int> slot{0};
  const int result = builder::runTool(
      args, "", {}, [&lines](const std::string&) { ++lines; }, slot, 0);
  return result == 0 ? lines : -1;
}

long printedCount(const std::vector<std::string>& args) {
  std::atomic<int> slot{0};
  std::string captured;
  if (builder::runCapturing(args, "", nullptr, slot, captured) != 0) return -1;
  return std::atol(captured.c_str());
}

std::string pythonPath() {
  // The interpreter itself, not a version manager's shim in front of it.
  std::atomic<int> slot{0};
  std::string captured;
  builder::runCapturing({"python3", "-c", "import sys; print(sys.executable)"}, "", nullptr, slot, captured);
  while (!captured.empty() && captured.back() == '\n') captured.pop_back();
  return captured.empty() ? "python3" : captured;
}

const char* pythonLoop =
    "import subprocess, sys\n"
    "p = subprocess.Popen(['cat', sys.argv[1]], stdout=subprocess.PIPE)\n"
    "n = 0\n"
    "for line in p.stdout:\n"
    "    if line.strip():\n"
    "        n += 1\n"
    "p.wait()\n"
    "print(n)\n";

// The median round, and the best one: on a shared machine the best shows
// what the code can do, the median what a run met.
void report(const char* what, long lines, double bytes, const std::vector<double>& seconds) {
  const double typical = median(seconds);
  const double best = *std::min_element(seconds.begin(), seconds.end());
  std::printf("%-44s %7.1f ms %6.2f Mlines/s %7.1f MB/s | best %7.1f ms %6.2f Mlines/s %7.1f MB/s\n", what,
              typical * 1000, static_cast<double>(lines) / typical / 1e6, bytes / typical / 1e6, best * 1000,
              static_cast<double>(lines) / best / 1e6, bytes / best / 1e6);
}

int run(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1250000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (lines <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: runner_bench [LINES] [ROUNDS]\n");
    return 2;
  }
  const std::string helper = bench::builtProgram(VORL_TOOL_HELPER, "tool_helper");
  if (helper.empty()) return 1;

  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path(ec) /
      ("runner-bench-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder, ec);
  const std::string file = (folder / "lines.txt").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (long i = 0; i < lines; ++i) {
      // Text up to the line feed, as a compiler prints it: no run of blanks to trim.
      std::string line = "line " + std::to_string(i) + " of the benchmark, ";
      while (line.size() < 79) line += static_cast<char>('a' + line.size() % 26);
      line += '\n';
      out.write(line.data(), 80);
    }
  }
  const double bytes = static_cast<double>(lines) * 80;
  std::printf("%ld lines of 80 bytes (%.1f MB), median and best of %d rounds\n\n", lines, bytes / 1e6,
              rounds);

  const std::string python = pythonPath();
  std::vector<double> raw, runnerCat, runnerHelper, pythonSeconds;
  for (int round = 0; round < rounds; ++round) {
    raw.push_back(timed(
        [&] {
          return printedCount({"sh", "-c", "cat \"$0\" | wc -l", file});
        },
        lines, "raw pipe"));
    runnerCat.push_back(timed([&] { return countingRun({"cat", file}); }, lines, "runTool cat"));
    runnerHelper.push_back(timed(
        [&] {
          return countingRun({helper, "--script", "lines " + std::to_string(lines) + " 80"});
        },
        lines, "runTool tool_helper"));
    pythonSeconds.push_back(timed(
        [&] {
          return printedCount({python, "-c", pythonLoop, file});
        },
        lines, "python"));
  }
  report("raw pipe: cat FILE | wc -l", lines, bytes, raw);
  report("runTool: cat FILE, counting line function", lines, bytes, runnerCat);
  report("runTool: tool_helper printing the lines", lines, bytes, runnerHelper);
  report("python3: subprocess line loop over cat FILE", lines, bytes, pythonSeconds);
  std::printf(
      "runTool (cat) against the raw pipe: %.2f of its throughput (median), %.2f (best)\n\n",
      median(raw) / median(runnerCat),
      *std::min_element(raw.begin(), raw.end()) / *std::min_element(runnerCat.begin(), runnerCat.end()));

  // Delay from the child's write to the line function, on the steady clock
  // that both processes share.
  const int samples = 2000;
  std::vector<double> delays;
  std::atomic<int> slot{0};
  builder::runTool(
      {helper, "--script", "stamps " + std::to_string(samples) + " 1"}, "", {},
      [&delays](const std::string& line) {
        const long long now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
        const long long written = std::atoll(line.c_str() + 6);
        delays.push_back(static_cast<double>(now - written) / 1000.0);
      },
      slot, 0);
  if (delays.size() != samples) {
    std::fprintf(stderr, "latency: %zu stamps, expected %d\n", delays.size(), samples);
    return 1;
  }
  std::printf(
      "delivery delay over %d lines 1 ms apart: median %.1f us, 99th percentile %.1f us, max %.1f us\n",
      samples, median(delays), percentile(delays, 0.99), *std::max_element(delays.begin(), delays.end()));

  std::filesystem::remove_all(folder, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded("runner_bench", [&] { return run(argc, argv); });
}
