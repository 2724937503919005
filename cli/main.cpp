// vorl_build: turns a PlayStation 2 disc image into the port's native game,
// compiles VU programs recorded during play, and starts the game.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "builder/identify.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/stop_token.h"
#include "builder/support_file.h"
#include "cli/command_line.h"
#include "cli/output.h"
#include "platform/executables.h"
#include "platform/interrupt.h"
#include "platform/standard_streams.h"
#include "platform/text.h"

namespace {

// The status of a run that the user interrupted, as shells report SIGINT.
constexpr int interruptedStatus = 130;
// Another vorl_build works on the port; nothing was done.
constexpr int portBusyStatus = 4;

// While it lives, Ctrl+C (or SIGTERM, SIGHUP, closing the console) stops the
// operation's token: the running tool ends with everything it started, and no
// tool starts after that, so the operation fails fast instead of leaving
// compilers behind.
class ToolStopper {
 public:
  ToolStopper() : watch_([this] { token_.stop(cause()); }) {}
  ToolStopper(const ToolStopper&) = delete;
  ToolStopper& operator=(const ToolStopper&) = delete;

  builder::StopToken* token() { return &token_; }
  // A request the watch's thread has not handed on yet counts already, as
  // keepGoing's answer and in the exit status.
  bool interrupted() {
    if (watch_.interrupted()) token_.stop(cause());
    return token_.stopped();
  }

 private:
  // The request's reason, in the library's words for the line that ends the run.
  static builder::StopCause cause() {
    switch (platform::stopReason()) {
      case platform::StopReason::keys:
        return builder::StopCause::keys;
      case platform::StopReason::signal:
        return builder::StopCause::signal;
      case platform::StopReason::hangUp:
        return builder::StopCause::consoleClosed;
      case platform::StopReason::outputClosed:
        return builder::StopCause::outputClosed;
      case platform::StopReason::none:
        break;
    }
    return builder::StopCause::unknown;
  }

  builder::StopToken token_;  // before the watch, whose handler stops it
  platform::InterruptWatch watch_;
};

// Tools start in the current folder; one that was deleted under us would fail
// them all with reasons that name nothing of it. The program's own current
// folder, so not the library's to change.
void leaveAVanishedFolder(const std::string& portDir) {
  std::error_code ec;
  if (!std::filesystem::current_path(ec).empty() && !ec) return;
  for (const std::string& folder : {portDir, platform::executableDirectory()}) {
    std::filesystem::current_path(platform::toPath(folder), ec);
    if (!ec) return;
  }
}

// Everything an operation sends goes to the output, whose log opens in the
// port when the operation says so; the stopper ends it.
builder::Callbacks presentedBy(cli::Output& out, ToolStopper& stopper, const std::string& portDir) {
  builder::Callbacks callbacks = out.callbacks();
  callbacks.onLogStart = [&out, &portDir](bool fresh) {
    out.openLog(portDir, fresh ? cli::BuildLog::Start::fresh : cli::BuildLog::Start::append);
  };
  callbacks.keepGoing = [&stopper] { return !stopper.interrupted(); };
  callbacks.stopToken = stopper.token();
  return callbacks;
}

int exitStatus(const builder::Outcome& outcome, cli::Mode mode) {
  switch (outcome.result) {
    case builder::Result::done:
      return outcome.gameStatus;
    case builder::Result::failed:
      return 1;
    case builder::Result::stopped:
      return interruptedStatus;
    case builder::Result::noImage:
      return 2;
    case builder::Result::badManifest:
      return 3;
    case builder::Result::notBuilt:
      // A game to package is built first, as for any failed package; play
      // tells the launcher that the setup has never run.
      return mode == cli::Mode::package ? 1 : 3;
    case builder::Result::portBusy:
      return portBusyStatus;
  }
  return 1;
}

// The support file, and where it is; nothing else of the port changes.
int writeReport(const cli::CommandLine& line) {
  const builder::SupportFile file =
      builder::writeSupportFile(line.portDir, builder::portFolder(line.out), cli::versionText);
  if (!file.ok) {
    cli::writeOneLine("error: " + file.error + "; give another place with --out <file.zip>", stderr);
    return 1;
  }
  cli::writeOneLine(
      "support file: " + file.path + " (" + std::to_string((file.bytes + 1023) / 1024) +
          " KiB): attach it to your report; it holds the build's logs and settings, nothing of the game",
      stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// One line per image, "<image>: <verdict>"; 0 when one of them will do.
int identify(const std::vector<std::string>& paths, const std::string& portDir, ToolStopper& stopper) {
  if (paths.empty()) {
    std::fputs("error: no disc image or folder given (--identify <image or folder>...)\n", stderr);
    return 2;
  }
  std::vector<std::string> images;
  for (const std::string& path : paths) {
    const std::vector<std::string> found = builder::imagesAt(portDir, path);
    if (found.empty()) cli::writeOneLine("warning: no disc image in " + path, stderr);
    images.insert(images.end(), found.begin(), found.end());
  }
  if (images.empty()) return 1;
  if (!builder::usableDiscTool(portDir))
    std::fputs("Making the port's disc tool first (once: the toolchain and the port's tools)\n", stderr);
  builder::Callbacks callbacks;
  callbacks.stopToken = stopper.token();
  callbacks.keepGoing = [&stopper] { return !stopper.interrupted(); };
  if (std::string problem; !builder::makeDiscTool(portDir, callbacks, problem)) {
    cli::writeOneLine("error: " + problem, stderr);
    return stopper.interrupted() ? interruptedStatus : 1;
  }
  builder::DiscIdentifier identifier(portDir);
  bool usable = false;
  for (const std::string& image : images) {
    const builder::DiscIdentity identity = identifier.identify(image, stopper.token());
    if (stopper.interrupted()) return interruptedStatus;
    usable = usable || identity.verdict == builder::DiscVerdict::usable;
    // One line per image, whatever its name holds.
    cli::writeOneLine(image + ": " + builder::verdictLine(identity), stdout);
    std::fflush(stdout);
  }
  return usable ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a stop request in the program's first moments must not end
  // it by the signal either.
  platform::watchStopRequests();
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
  line.portDir = builder::portFolder(line.portDir);
  leaveAVanishedFolder(line.portDir);

  const cli::Mode mode = cli::chooseMode(line);
  if (mode == cli::Mode::report) return writeReport(line);
  if (mode == cli::Mode::identify) {
    ToolStopper stopper;
    return identify(line.identifyPaths, line.portDir, stopper);
  }
  if (mode == cli::Mode::build && line.discImage.empty()) {
    std::fputs("error: no disc image given (--game <image>)\n", stderr);
    return 2;
  }
  // What the operation sends is printed here: the progress protocol on a
  // pipe, the console view on a terminal, and the log file either way.
  cli::Output out;
  ToolStopper stopper;
  const builder::Callbacks callbacks = presentedBy(out, stopper, line.portDir);
  builder::Outcome outcome;
  switch (mode) {
    case cli::Mode::optimize:
      outcome = builder::optimizeGame(line.portDir, callbacks);
      break;
    case cli::Mode::package:
      outcome = builder::packageGame(line.portDir, line.out, callbacks);
      break;
    case cli::Mode::play:
      outcome = builder::play(line.portDir, line.gameArguments, callbacks);
      break;
    case cli::Mode::identify:
      break;
    case cli::Mode::build:
      outcome = builder::prepare(line.portDir, line.discImage, line.gameId, callbacks);
      break;
    case cli::Mode::report:
      break;  // answered above
  }
  return exitStatus(outcome, mode);
}
