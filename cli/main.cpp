// vorl_build: turns a PlayStation 2 disc image into the port's native game,
// compiles VU programs recorded during play, and starts the game.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "builder/builder.h"
#include "cli/command_line.h"
#include "cli/output.h"
#include "platform/foreground.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// What every driver prints goes through here: the progress protocol on a
// pipe, the console view on a terminal, and the log file either way.
cli::Output& output() {
  static cli::Output out;
  return out;
}

// The status of a run that the user interrupted, as shells report SIGINT.
constexpr int interruptedStatus = 130;
// Another vorl_build works on the port; nothing was done.
constexpr int portBusyStatus = 4;

const char* const compilingRecorded = "Compiling the VU programs recorded during play";

// While it lives, Ctrl+C (or SIGTERM, SIGHUP, closing the console) stops the
// operation's token: the running tool ends with everything it started, and no
// tool starts after that, so the operation fails fast instead of leaving
// compilers behind.
class ToolStopper {
 public:
  ToolStopper() : watch_([this] { token_.stop(); }) {}
  ToolStopper(const ToolStopper&) = delete;
  ToolStopper& operator=(const ToolStopper&) = delete;

  builder::StopToken* token() { return &token_; }
  // A request the watch's thread has not handed on yet counts already, as
  // keepGoing's answer and in the exit status.
  bool interrupted() {
    if (watch_.interrupted()) token_.stop();
    return token_.stopped();
  }

 private:
  builder::StopToken token_;  // before the watch, whose handler stops it
  platform::InterruptWatch watch_;
};

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(platform::toPath(path), ec));
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(platform::toPath(path), ec);
}

bool isFileOrFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(platform::toPath(path), ec);
  return std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status);
}

// Tools start in the current folder; one that was deleted under us would fail
// them all with reasons that name nothing of it.
void leaveAVanishedFolder(const std::string& portDir) {
  std::error_code ec;
  if (!std::filesystem::current_path(ec).empty() && !ec) return;
  for (const std::string& folder : {portDir, platform::executableDirectory()}) {
    std::filesystem::current_path(platform::toPath(folder), ec);
    if (!ec) return;
  }
}

// The port's lock, held from the first driver that needs it to the end of
// the run: play's rebuild runs the build driver under play's lock.
std::unique_ptr<builder::PortLock>& heldLock() {
  static std::unique_ptr<builder::PortLock> lock;
  return lock;
}

// Takes the port's lock unless this run holds it: 0, or the exit status after
// the one line that says why not. Nothing in the build folder is touched
// before it (the log included), so a second vorl_build changes nothing.
int lockPort(const std::string& portDir) {
  std::unique_ptr<builder::PortLock>& held = heldLock();
  if (held) return 0;
  auto lock = std::make_unique<builder::PortLock>(portDir);
  if (lock->outcome() == builder::PortLock::Outcome::taken) {
    held = std::move(lock);
    return 0;
  }
  output().error("error: " + lock->problem());
  return lock->outcome() == builder::PortLock::Outcome::busy ? portBusyStatus : 1;
}

// The output's callbacks, stopped by `stopper`, keeping the last non-empty
// line for the error that ends a failed run. Tool output and messages reach
// them one at a time (nothing is sent while a tool runs), so no lock is needed.
builder::Callbacks keepingLastLine(cli::Output& out, ToolStopper& stopper, std::string& lastLine) {
  builder::Callbacks callbacks = out.callbacks();
  callbacks.onLine = [&out, &lastLine](const std::string& line) {
    out.line(line);
    if (!line.empty()) lastLine = line;
  };
  callbacks.onToolLine = [&out, &lastLine](const std::string& line) {
    out.toolLine(line);
    if (!line.empty()) lastLine = line;
  };
  callbacks.keepGoing = [&stopper] { return !stopper.interrupted(); };
  callbacks.stopToken = stopper.token();
  return callbacks;
}

// Compiles what play recorded, with the caller's callbacks; false when it did
// not compile.
bool compileRecordings(const std::string& portDir, const builder::Callbacks& callbacks) {
  return builder::optimize(portDir, callbacks);
}

int optimize(const std::string& portDir) {
  cli::Output& out = output();
  // Without a build folder there is nothing built to guard, and nothing is made.
  if (isFolder(builder::PortLayout(portDir).buildDir))
    if (const int status = lockPort(portDir); status != 0) return status;
  out.openLog(portDir, cli::BuildLog::Start::append);
  if (!builder::vuRecordingsPending(portDir)) {
    out.line("No new VU programs to compile.");
    out.finish(1.0, "Nothing to do", false);
    return 0;
  }
  out.step(0.05, compilingRecorded);
  ToolStopper stopper;
  std::string lastLine;
  builder::Callbacks callbacks = out.callbacks();
  callbacks.onLine = [&out, &lastLine](const std::string& line) {
    out.line(line);
    if (!line.empty()) lastLine = line;
  };
  callbacks.stopToken = stopper.token();
  // A stopped optimize keeps its work pending for the next run.
  callbacks.keepGoing = [&stopper] { return !stopper.interrupted(); };
  if (compileRecordings(portDir, callbacks) && !stopper.interrupted()) {
    out.finish(1.0, "Ready", true);
    return 0;
  }
  out.error("error: the VU programs could not be compiled" +
            (builder::isFullDiskLine(lastLine) ? ": " + lastLine : std::string()));
  return stopper.interrupted() ? interruptedStatus : 1;
}

int build(const std::string& portDir, const std::string& discImage, const std::string& gameId) {
  cli::Output& out = output();
  // The build marker keeps the image and the id on lines of their own, and
  // the messages that name them are one line each.
  if (discImage.find_first_of("\r\n") != std::string::npos) {
    out.error(
        "error: the disc image's path has a line break in it; rename the image or its folder, then try "
        "again");
    return 2;
  }
  if (gameId.find_first_of("\r\n") != std::string::npos) {
    out.error("error: the game id has a line break in it; give the name of the game's folder under games");
    return 2;
  }
  const builder::Recipe recipe = builder::readRecipe(portDir, gameId);
  if (!recipe.ok) {
    out.error("error: " + recipe.error);
    return 3;
  }
  // Caught here, not minutes later at the disc check.
  if (!exists(discImage)) {
    out.error("error: no disc image at " + discImage);
    // Windows with long paths switched off sees no file at a path that long.
    if (const std::string advice = platform::longPathAdvice(discImage); !advice.empty())
      out.error("error: " + advice);
    return 2;
  }
  // A pipe or a device would be read for ever at the disc check.
  if (!isFileOrFolder(discImage)) {
    out.error("error: " + discImage +
              " is neither a disc image file nor a folder with an extracted disc; give the image itself");
    return 2;
  }
  if (const int status = lockPort(portDir); status != 0) return status;
  out.openLog(portDir, cli::BuildLog::Start::fresh);
  // The stages' notes are for a person new to this port: until it has been built once.
  const bool first = !exists(builder::PortLayout(portDir).buildMarker);
  out.showNotes(first);
  if (first)
    if (const std::string warning = builder::spaceWarning(portDir, discImage, recipe); !warning.empty())
      out.warning("warning: " + warning);

  ToolStopper stopper;
  std::string lastLine;
  builder::Callbacks callbacks = keepingLastLine(out, stopper, lastLine);
  callbacks.onStep = [&out](int stage) {
    out.stage(builder::stageFraction(stage), builder::stepName(stage), builder::stagePlace(stage),
              static_cast<int>(builder::plan(false).size()), builder::stepNote(stage));
  };

  out.line("Building " + recipe.gameDir + " from " + discImage);
  bool built = false;
  try {
    built = builder::run(portDir, discImage, recipe, builder::Targets{}, callbacks);
  } catch (const std::exception& e) {
    lastLine = e.what();
  }
  if (!built || stopper.interrupted()) {
    out.error("error: the build did not finish" + (lastLine.empty() ? std::string() : ": " + lastLine));
    return stopper.interrupted() ? interruptedStatus : 1;
  }

  if (builder::vuRecordingsPending(portDir)) {
    out.step(0.95, compilingRecorded);
    if (!compileRecordings(portDir, callbacks))
      out.warning("warning: the recorded VU programs could not be compiled; the game runs them interpreted");
  }

  if (const std::string problem = builder::recordBuild(portDir, discImage, gameId); !problem.empty()) {
    out.error("error: the build did not finish: " + problem);
    return 1;
  }
  const std::string& runner = builder::PortLayout(portDir).runner;
  out.line("Built " + runner);
  out.finish(1.0, "Ready", true);
  return 0;
}

int package(const std::string& portDir, const std::string& given) {
  cli::Output& out = output();
  const builder::PortLayout layout(portDir);
  // Only the game as play would start it; anything else is left untouched, the log too.
  const auto notReady = [&out, &layout, &portDir] {
    if (builder::gameUpToDate(portDir)) return false;
    if (builder::usableRunner(layout.runner) && exists(layout.buildMarker))
      out.error(
          "error: the game was built from an older version of the port: run vorl_build --play (which builds "
          "it again) or vorl_build --prepare --game <disc image> first");
    else
      out.error("error: the game is not built yet: run vorl_build --prepare --game <disc image> first");
    return true;
  };
  if (notReady()) return 1;
  // A build that held the lock until now may have left another game, or none.
  if (const int status = lockPort(portDir); status != 0) return status;
  if (notReady()) return 1;
  const std::string target = given.empty() ? layout.packageDir : builder::portFolder(given);
  out.openLog(portDir, cli::BuildLog::Start::append);

  ToolStopper stopper;
  std::string lastLine;
  const builder::Callbacks callbacks = keepingLastLine(out, stopper, lastLine);

  out.line("Packaging " + layout.runner + " into " + target);
  out.step(0.0, "Package");
  bool packaged = false;
  try {
    packaged = builder::package(portDir, target, callbacks);
  } catch (const std::exception& e) {
    lastLine = e.what();
  }
  if (!packaged || stopper.interrupted()) {
    out.error("error: the game could not be packaged" + (lastLine.empty() ? std::string() : ": " + lastLine));
    return stopper.interrupted() ? interruptedStatus : 1;
  }
  out.line("Packaged " + target);
  out.finish(1.0, "Ready", true);
  return 0;
}

// What a rebuild of an outdated game starts from; "" when the game was never built here.
std::string imageToRebuild(const std::string& portDir) {
  const std::string image = builder::rebuildImage(portDir);
  return exists(builder::PortLayout(portDir).buildMarker) || exists(image) ? image : std::string();
}

int play(const std::string& portDir, const std::vector<std::string>& gameArguments) {
  cli::Output& out = output();
  const builder::PortLayout layout(portDir);
  const std::string& runner = layout.runner;
  const auto notBuilt = [&out] {
    out.error("error: the game is not built yet: run vorl_build --prepare --game <disc image> first");
    return 3;
  };
  const bool upToDate = builder::gameUpToDate(portDir);
  if (!upToDate && imageToRebuild(portDir).empty()) {
    out.openLog(portDir, cli::BuildLog::Start::append);
    return notBuilt();
  }
  // A rebuild or a compile changes the build folder: under the port's lock.
  // The game alone needs none, but is not started while another run may be
  // linking it.
  if (!upToDate || builder::vuRecordingsPending(portDir)) {
    if (const int status = lockPort(portDir); status != 0) return status;
  } else if (const std::string busy = builder::PortLock::heldElsewhere(portDir); !busy.empty()) {
    out.error("error: " + busy);
    return portBusyStatus;
  }
  out.openLog(portDir, cli::BuildLog::Start::append);
  if (heldLock()) {
    // Read again under the lock: the run that held it may have done the work.
    if (!builder::gameUpToDate(portDir)) {
      const std::string image = imageToRebuild(portDir);
      if (image.empty()) return notBuilt();
      out.line("The game needs building for this version: building from " + image);
      const int status = build(portDir, image, builder::rebuildGameId(portDir));
      if (status != 0) {
        out.error(
            "error: the update's build did not finish. Run the game's setup in Vanterra again (it reads your "
            "disc image).");
        return status;
      }
    }
    if (builder::vuRecordingsPending(portDir)) {
      const int status = optimize(portDir);
      // Stopped by the user: the game is not started behind their back.
      if (status == interruptedStatus) return status;
      if (status != 0) out.warning("warning: playing with the recorded VU programs interpreted");
    }
    // A build may start while the game runs.
    heldLock().reset();
  }
  out.settle();
  int status = 0;
  bool started = false;
  {
    const platform::InterruptsLeftToChild keys;
    started = platform::runAndWait(runner, gameArguments, status);
  }
  if (!started) {
    out.error("error: could not start " + runner);
    return 1;
  }
  // The game's own status, a crash's code included (negative as an int on
  // Windows, which hands it on unchanged as this program's exit code).
  return status;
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

  switch (cli::chooseMode(line)) {
    case cli::Mode::optimize:
      return optimize(line.portDir);
    case cli::Mode::package:
      return package(line.portDir, line.out);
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
