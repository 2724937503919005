// prepare_bench: the CPU time vorl_build itself spends in a second
// `--prepare` of an unchanged port, against the run's wall time. The port is a
// fake one: every program of it is tool_helper, playing the part of the real
// tool in an unchanged build (what it prints, the files it writes, and, in the
// "timed" rounds, how long it takes). Linux: the finished process's own times
// are read from /proc before it is reaped, so that the tools' time is left out.
//
//   [TMPDIR=DIR] prepare_bench [ROUNDS] [GENERATED_FILES]   (vorl_build and tool_helper built;
//                                                 0 rounds: build once and keep the port)
//   prepare_bench --port PORT_DIR IMAGE GAME_ID [ROUNDS]
//
// The second form measures a real port instead (the sample port, say, with
// its real tools), which must have been built from that image once already.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/own_times.h"
#include "builder/download.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/pipeline.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Run {
  double ownSeconds = 0;    // vorl_build's user + system time, its children left out
  double childSeconds = 0;  // the tools' (and their own children's)
  double wallSeconds = 0;
  std::size_t lines = 0;
  int status = -1;
};

using bench::installHelper;
using bench::writeFile;

// One run of vorl_build with its standard output on a pipe that is drained as
// the launcher would, and its own times taken before the process is reaped.
Run runOnce(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int ends[2];
  if (pipe(ends) != 0) return {};
  const auto started = bench::Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(ends[1]);
  Run run;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n > 0) {
      run.lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(ends[0]);
  const bench::Finished finished = bench::waitWithOwnTimes(pid, started);
  run.ownSeconds = finished.ownSeconds;
  run.childSeconds = finished.childSeconds;
  run.wallSeconds = finished.wallSeconds;
  run.status = finished.status;
  return run;
}

// The port's programs. With `timed`, each sleeps about as long as the real
// tool takes in an unchanged build on an idle machine; otherwise they return
// as soon as they have done their part, and the wall time is all process
// starts and vorl_build's own work.
void installTools(const fs::path& helper, const std::string& port, long generatedFiles, bool timed) {
  const auto pause = [timed](int ms) { return timed ? "sleep " + std::to_string(ms) + "\n" : std::string(); };
  const std::string hash = "00112233445566778899aabbccddeeff";
  // CMake: a configure prints its usual 30-odd lines; a build of an
  // unchanged tree is Ninja's one line.
  std::string cmake = "when $1 -S lines 36 60\nwhen $1 --build line ninja: no work to do.\n";
  if (timed) cmake += "when $1 -S sleep 200\nwhen $1 --build sleep 100\n";
  installHelper(helper, builder::PortLayout(port).fetchedCmake, cmake);
  installHelper(
      helper, builder::PortLayout(port).discTool,
      "when $1 check line boot hash: " + hash + "\nwhen $1 extract write $3/SLUS_900.11 elf\n" + pause(50));
  // The recompiler rewrites the whole generated tree every time: files of
  // 4 KiB, all .cpp but one header.
  std::string recompiler = "line recompiling\nwrite build/generated/runtime.h h\n";
  const std::string body(4096, 'x');
  for (long i = 0; i < generatedFiles; ++i)
    recompiler += "write build/generated/f" + std::to_string(i) + ".cpp " + body + "\n";
  installHelper(helper, builder::PortLayout(port).recompiler, recompiler + pause(50));
  installHelper(helper, builder::PortLayout(port).vuCompiler,
                "write $1/vu1_programs.cpp r\nwrite $1/vu1p_a.cpp a\n" + pause(50));
  // The first build's learn passes record one microprogram.
  const std::string runner = builder::PortLayout(port).runner;
  installHelper(helper, runner, "write vu1_learn_a.bin a\n");
  // A build takes no runner under 1 MiB for a game.
  std::ofstream(runner, std::ios::binary | std::ios::app) << std::string(1 << 20, '\0');
}

// Second builds of a real, already built port.
int measurePort(const std::string& vorlBuild, const std::string& port, const std::string& image,
                const std::string& gameId, int rounds) {
  const std::vector<std::string> args{"--prepare", "--game", image, "--source", port, "--id", gameId};
  std::vector<double> ratio, own, wall;
  for (int round = 0; round < rounds; ++round) {
    const Run run = runOnce(vorlBuild, args);
    if (run.status != 0) {
      std::fprintf(stderr, "a build of %s ended with %d\n", port.c_str(), run.status);
      return 1;
    }
    own.push_back(run.ownSeconds);
    wall.push_back(run.wallSeconds);
    ratio.push_back(run.ownSeconds / run.wallSeconds);
    std::printf("round %d: vorl_build %.3f s CPU, tools %.3f s, wall %.3f s (%.1f %%), %zu lines\n",
                round + 1, run.ownSeconds, run.childSeconds, run.wallSeconds,
                100 * run.ownSeconds / run.wallSeconds, run.lines);
  }
  std::printf("median: vorl_build %.3f s CPU of %.3f s wall (%.1f %%)\n", bench::median(own),
              bench::median(wall), 100 * bench::median(ratio));
  std::printf("mean:   vorl_build %.4f s CPU of %.3f s wall (%.1f %%)\n", bench::mean(own), bench::mean(wall),
              100 * bench::mean(own) / bench::mean(wall));
  return 0;
}

int run(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--port") {
    if (argc < 5) {
      std::fprintf(stderr, "usage: prepare_bench --port PORT_DIR IMAGE GAME_ID [ROUNDS]\n");
      return 2;
    }
    const std::string vorlBuild = bench::builtProgram(VORL_BUILD_PROGRAM, "vorl_build");
    if (vorlBuild.empty()) return 1;
    return measurePort(vorlBuild, argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 5);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const long generatedFiles = argc > 2 ? std::atol(argv[2]) : 1000;
  const fs::path helper = bench::builtProgram(VORL_TOOL_HELPER, "tool_helper");
  const std::string vorlBuild = bench::builtProgram(VORL_BUILD_PROGRAM, "vorl_build");
  if (helper.empty() || vorlBuild.empty()) return 1;
  // TMPDIR picks the file system the port lives on, whose removal and
  // comparison costs are most of what is measured.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/prepare_bench.XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  bench::ScopedFolder cleanUp(root);
  const std::string port = (root / "src").string(), image = (root / "disc.iso").string();

  writeFile(root / "src/games/ryn/game.toml",
            "[game]\nboot_file = \"SLUS_900.11\"\nboot_hash_xxh3_128 = \"00112233445566778899aabbccddeeff\"\n"
            "[recompiler]\nconfig = \"kop.toml\"\n");
  writeFile(root / "src/games/ryn/kop.toml", "input = \"x\"\noutput = \"y\"\n");
  writeFile(image, "disc");
  for (const builder::ToolRow& row : builder::hostTools())
    writeFile(fs::path(builder::PortLayout(port).toolchains) / row.proof, "");
  const std::vector<std::string> args{"--prepare", "--game", image, "--source", port, "--id", "ryn"};

  installTools(helper, port, generatedFiles, false);
  const Run first = runOnce(vorlBuild, args);
  if (first.status != 0) {
    std::fprintf(stderr, "the first build ended with %d\n", first.status);
    return 1;
  }
  std::printf("fake port: %ld generated files of 4 KiB; first build %.2f s wall, %.2f s vorl_build CPU\n",
              generatedFiles, first.wallSeconds, first.ownSeconds);
  if (rounds == 0) {
    cleanUp.keep();
    std::printf("kept; a second build (instant tools): %s", vorlBuild.c_str());
    for (const std::string& arg : args) std::printf(" '%s'", arg.c_str());
    std::printf("\n");
    return 0;
  }

  std::vector<double> ratio[2], own[2], wall[2];
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const bool timed = (round + i) % 2 == 1;
      installTools(helper, port, generatedFiles, timed);
      const Run run = runOnce(vorlBuild, args);
      if (run.status != 0) {
        std::fprintf(stderr, "a second build ended with %d\n", run.status);
        return 1;
      }
      own[timed].push_back(run.ownSeconds);
      wall[timed].push_back(run.wallSeconds);
      ratio[timed].push_back(run.ownSeconds / run.wallSeconds);
      std::printf("round %d %-13s vorl_build %.3f s CPU, tools %.3f s, wall %.3f s (%.1f %%), %zu lines\n",
                  round + 1, timed ? "timed tools" : "instant tools", run.ownSeconds, run.childSeconds,
                  run.wallSeconds, 100 * run.ownSeconds / run.wallSeconds, run.lines);
    }
  }
  for (int timed = 1; timed >= 0; --timed) {
    const char* kind = timed ? "timed tools" : "instant tools";
    std::printf("median, %s: vorl_build %.3f s CPU of %.3f s wall (%.1f %%)\n", kind,
                bench::median(own[timed]), bench::median(wall[timed]), 100 * bench::median(ratio[timed]));
    std::printf("mean,   %s: vorl_build %.4f s CPU of %.3f s wall (%.1f %%)\n", kind, bench::mean(own[timed]),
                bench::mean(wall[timed]), 100 * bench::mean(own[timed]) / bench::mean(wall[timed]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::guarded("prepare_bench", [&] { return run(argc, argv); });
}
