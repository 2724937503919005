// terminal_bench: the CPU time vorl_build itself spends while a tool prints
// many short lines, with its standard output a pseudo-terminal (the console
// view) and a pipe (the progress protocol), side by side. Linux: it reads the
// times of the finished process from /proc before reaping it, so that the
// tools' own time is left out.
//
//   terminal_bench [LINES] [ROUNDS]      (vorl_build and tool_helper built)
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/own_times.h"

// Runs vorl_build's --optimize over and over in a throwaway port folder and compares the CPU time
// it uses writing to a pseudo-terminal with the time it uses writing to a pipe. The inner function
// starts the program once, drains its output to the end and only then collects its times. The
// outer one builds the fake port, puts a recording in place before each start, alternates the two
// kinds of output and prints the medians.
extern char** environ;
namespace fs = std::filesystem;

namespace {

using bench::median;

// The status starts at -1, so a Run returned before anything was started reads as a failed one.
struct Run {
  double ownSeconds = 0;    // vorl_build's user + system time, its children left out
  double childSeconds = 0;  // the tools'
  double wallSeconds = 0;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  // Counted from the terminal's text only; stays 0 for a pipe.
  std::size_t redraws = 0;
  int status = -1;
};

using bench::installHelper;
using bench::writeFile;

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// once in "aaa". `what` must not be empty, or the search would never advance.
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

Run runOnce(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, bool terminal) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // The caller's own colour and terminal settings are dropped, so that the result does not
    // depend on the shell the benchmark was started from.
    if (text.rfind("NO_COLOR=", 0) != 0 && text.rfind("TERM=", 0) != 0) environment.push_back(text);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  environment.push_back("TERM=xterm");
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  // These pointers lead into the strings of `environment`, so nothing may be added to it from here
  // on: growing the vector can move them.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const auto started = bench::Clock::now();
  int reader = -1;
  pid_t pid = -1;
  if (terminal) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    // The child gets the pseudo-terminal as its standard input, output and error, so what it
    // writes to its error stream is counted here too; the pipe branch discards that.
    pid = forkpty(&reader, nullptr, nullptr, &size);
    if (pid == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      // Reached only when execve fails. _exit leaves alone the output buffers copied from the
      // parent, which would otherwise be written twice.
      _exit(127);
    }
  } else {
    int ends[2];
    if (pipe(ends) != 0) return {};
    pid = fork();
    if (pid == 0) {
      dup2(ends[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(ends[0]);
      close(ends[1]);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    // While the parent held a write end open, read would never report the end of the output.
    close(ends[1]);
    reader = ends[0];
  }
  Run run;
  std::string received;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(reader, buffer, sizeof buffer);
    if (n > 0) {
      run.bytes += static_cast<std::size_t>(n);
      run.lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
      if (terminal) received.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Zero is the end of a pipe. A pseudo-terminal on Linux instead fails with EIO once its
      // other side is closed, so an error ends the loop as well.
      break;
    }
  }
  close(reader);
  // Waiting comes after the draining: a child blocked on a full pipe would never end.
  const bench::Finished finished = bench::waitWithOwnTimes(pid, started);
  run.ownSeconds = finished.ownSeconds;
  run.childSeconds = finished.childSeconds;
  run.wallSeconds = finished.wallSeconds;
  run.status = finished.status;
  run.redraws = countOf(received, "\r\x1b[2m");
  return run;
}

int run(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path helper = bench::builtProgram(VORL_TOOL_HELPER, "tool_helper"),
                 vorlBuild = bench::builtProgram(VORL_BUILD_PROGRAM, "vorl_build");
  if (helper.empty() || vorlBuild.empty()) return 1;
  char pattern[] = "/tmp/terminal_bench.XXXXXX";
  // mkdtemp writes the folder's name over the X's, hence an array and not a string literal.
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern, source = root / "src", build = source / "build";

  // A built port with one recording waiting: --optimize runs the VU1
  // compiler, which prints the lines, and a CMake that relinks quietly.
  writeFile(build / "CMakeCache.txt", "CMAKE_GENERATOR:INTERNAL=Ninja\n");
  installHelper(
      helper, build / "vorlRuntime/vu1_recomp",
      "lines " + std::to_string(lines) + " 12\nwrite $1/vu1_programs.cpp r\nwrite $1/vu1p_a.cpp a\n");
  installHelper(helper, root / "toolchains/cmake-3.31.6-linux-x86_64/bin/cmake", "line linked\n");
  const std::vector<std::string> args{"--optimize", "--source", source.string()};
  const std::vector<std::string> env{"XDG_CONFIG_HOME=" + (root / "cfg").string()};

  std::printf("%ld lines of 11 bytes from the tool, %d rounds\n", lines, rounds);
  std::vector<double> own[2], children[2], wall[2];
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      // Round 0 runs the pipe and then the terminal, round 1 the terminal and then the pipe, so
      // neither always goes first.
      const bool terminal = (round + i) % 2 == 1;
      // Put back before each run, so that each one finds a recording to compile.
      writeFile(build / "vorlRuntime/config/vu_learn/vu1_learn_p.bin", "p");
      const Run run = runOnce(vorlBuild.string(), args, env, terminal);
      if (run.status != 0) {
        std::fprintf(stderr, "vorl_build ended with %d\n", run.status);
        return 1;
      }
      // The bool is the index: 0 holds the pipe's figures, 1 the terminal's.
      own[terminal].push_back(run.ownSeconds);
      children[terminal].push_back(run.childSeconds);
      wall[terminal].push_back(run.wallSeconds);
      std::printf(
          "round %d %-8s vorl_build %.2f s CPU, tools %.2f s, wall %.2f s, %zu bytes, %zu lines, %zu "
          "redraws\n",
          round + 1, terminal ? "terminal" : "pipe", run.ownSeconds, run.childSeconds, run.wallSeconds,
          run.bytes, run.lines, run.redraws);
    }
  }
  const double pipeOwn = median(own[0]), terminalOwn = median(own[1]);
  std::printf(
      "median vorl_build CPU: pipe %.2f s, terminal %.2f s (ratio %.2f); wall: pipe %.2f s, terminal %.2f "
      "s\n",
      pipeOwn, terminalOwn, pipeOwn > 0 ? terminalOwn / pipeOwn : 0.0, median(wall[0]), median(wall[1]));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded("terminal_bench", [&] { return run(argc, argv); });
}
