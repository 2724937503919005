// vorl_build: turns a PlayStation 2 disc image into the port's native game,
// compiles VU programs recorded during play, and starts the game.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "builder/builder.h"
#include "cli/command_line.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Modes whose driver this build does not have yet must never look as if they
// had worked.
int notAvailable(const char* what) {
  std::fprintf(stderr, "error: %s is not available in this version of vorl_build yet\n", what);
  return 1;
}

int build(const std::string& /*portDir*/, const std::string& /*discImage*/, const std::string& /*gameId*/) {
  return notAvailable("building a port");
}

// Standard output carries only these two kinds of line, each flushed at once
// so that a launcher reading the pipe sees it as soon as it is written.
void printProgress(double fraction, const char* text) {
  std::printf("progress %.3f %s\n", fraction, text);
  std::fflush(stdout);
}

void printLogLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The status of a run that the user interrupted, as shells report SIGINT.
constexpr int interruptedStatus = 130;

// While it lives, Ctrl+C (or SIGTERM, SIGHUP, closing the console) ends the
// running tool with everything it started, and every tool the operation starts
// after that, so the operation fails fast instead of leaving compilers behind.
class ToolStopper {
 public:
  ToolStopper()
      : watch_([this] {
          while (!done_.load()) {
            builder::stop(slot_);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ToolStopper() { done_.store(true); }
  ToolStopper(const ToolStopper&) = delete;
  ToolStopper& operator=(const ToolStopper&) = delete;

  std::atomic<int>* slot() { return &slot_; }
  bool interrupted() const { return watch_.interrupted(); }

 private:
  std::atomic<int> slot_{0};
  std::atomic<bool> done_{false};
  platform::InterruptWatch watch_;
};

int optimize(const std::string& portDir) {
  if (!builder::vuRecordingsPending(portDir)) {
    std::fputs("No new VU programs to compile.\n", stdout);
    printProgress(1.0, "Nothing to do");
    return 0;
  }
  printProgress(0.05, "Compiling the VU programs recorded during play");
  ToolStopper stopper;
  builder::Callbacks callbacks;
  callbacks.onLine = printLogLine;
  callbacks.childPid = stopper.slot();
  if (builder::optimize(portDir, callbacks)) {
    printProgress(1.0, "Ready");
    return 0;
  }
  std::fputs("error: the VU programs could not be compiled\n", stderr);
  return stopper.interrupted() ? interruptedStatus : 1;
}

int play(const std::string& /*portDir*/, const std::vector<std::string>& /*gameArguments*/) {
  return notAvailable("playing");
}

}  // namespace

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  cli::CommandLine line = cli::parseCommandLine(args);

  if (line.help) {
    std::fputs(cli::usageText, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (line.version) {
    std::fputs(cli::versionText, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (line.portDir.empty()) line.portDir = cli::defaultPortDir();

  switch (cli::chooseMode(line)) {
    case cli::Mode::optimize:
      return optimize(line.portDir);
    case cli::Mode::play:
      return play(line.portDir, line.gameArguments);
    case cli::Mode::build:
      break;
  }
  if (line.discImage.empty()) {
    std::fputs("error: no disc image given (--game <image>)\n", stderr);
    return 2;
  }
  return build(line.portDir, line.discImage, line.gameId);
}
