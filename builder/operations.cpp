// The operations a front end runs whole (prepare, optimize, package, play):
// what they check first, the port's lock, the order of their steps and
// messages, and how each ends.
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "builder/build_record.h"
#include "builder/disk.h"
#include "builder/files.h"
#include "builder/game_state.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/package.h"
#include "builder/pipeline.h"
#include "builder/port_lock.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "builder/tool_context.h"
#include "builder/vu.h"
#include "platform/foreground.h"
#include "platform/process.h"
#include "platform/text.h"

namespace builder {

namespace {

const char* const compilingRecorded = "Compiling the VU programs recorded during play";

// What stopped an operation, in the words that follow "... was stopped".
std::string byWhat(StopCause cause) {
  switch (cause) {
    case StopCause::keys:
      return ": you pressed Ctrl+C";
    case StopCause::signal:
      return " by a stop signal from another program";
    case StopCause::consoleClosed:
      return ": the window it ran in was closed";
    case StopCause::outputClosed:
      return ": the program showing its output closed it";
    case StopCause::launcher:
      return ": you pressed Stop in the launcher";
    case StopCause::unknown:
      break;
  }
  return "";
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// What a rebuild of an outdated game starts from; "" when the game was never built here.
std::string imageToRebuild(const std::string& portDir) {
  const std::string image = rebuildImage(portDir);
  return somethingAt(PortLayout(portDir).buildMarker) || somethingAt(image) ? image : std::string();
}

// One operation on one port: the caller's callbacks, and the port's lock,
// held from the first step that needs it to the operation's end. Play's
// rebuild and compile run under play's lock, which goes before the game starts.
class Operation {
 public:
  Operation(const std::string& port, const Callbacks& given)
      : portDir(port), callbacks(given), tools(given) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  const std::string& portDir;
  const Callbacks& callbacks;
  const ToolContext tools;
  std::unique_ptr<PortLock> lock;
  bool logStarted = false;

  void line(const std::string& text) const { tools.say(text); }
  void progress(double fraction, const std::string& text) const {
    if (callbacks.onProgress) callbacks.onProgress(fraction, text);
  }
  void warning(const std::string& text) const {
    if (callbacks.onWarning) callbacks.onWarning(text);
  }
  void error(const std::string& text) const {
    if (callbacks.onError) callbacks.onError(text);
  }
  // Once per operation: play's rebuild adds to play's log.
  void logStart(bool fresh) {
    if (callbacks.onLogStart && !logStarted) callbacks.onLogStart(fresh);
    logStarted = true;
  }
  Outcome finish(const std::string& text, bool didWork) const {
    if (callbacks.onFinish) callbacks.onFinish(text, didWork);
    return {Result::done, {}, 0};
  }
  // Sends the lines on as errors; the outcome repeats them.
  Outcome fail(Result result, const std::vector<std::string>& lines) const {
    Outcome outcome{result, {}, 0};
    for (const std::string& text : lines) {
      error(text);
      outcome.message += (outcome.message.empty() ? "" : "\n") + text;
    }
    return outcome;
  }
  // Ends a stopped operation: one line that says what was stopped and by
  // what, never that something failed, and one of what the next run does.
  Outcome stop(const std::string& what, const std::string& next) const {
    const StopCause cause = callbacks.stopToken ? callbacks.stopToken->cause() : StopCause::unknown;
    const std::string text = "error: " + what + " was stopped" + byWhat(cause);
    if (callbacks.onStopped) {
      callbacks.onStopped(text, next);
    } else {
      error(text);
      line(next);
    }
    return {Result::stopped, text, 0};
  }
  // The caller asked to stop.
  bool stopped() const { return !tools.keepGoing(); }
  // Takes the port's lock unless this operation holds it: nothing, or the
  // outcome after the one line that says why not. Nothing in the build folder
  // is touched before it (the log included), so a second run changes nothing.
  std::optional<Outcome> lockPort() {
    if (lock) return std::nullopt;
    auto taken = std::make_unique<PortLock>(portDir);
    if (taken->outcome() == PortLock::Outcome::taken) {
      lock = std::move(taken);
      return std::nullopt;
    }
    return fail(taken->outcome() == PortLock::Outcome::busy ? Result::portBusy : Result::failed,
                {"error: " + taken->problem()});
  }
};

// The caller's callbacks with the last non-empty line kept, for the error that
// ends a failed run: of the library's own lines, and of the tools' too when
// `toolLinesCount`. Lines reach them one at a time (nothing is sent while a
// tool runs), so no lock is needed.
Callbacks keepingLastLine(const Callbacks& caller, std::string& lastLine, bool toolLinesCount) {
  Callbacks callbacks = caller;
  callbacks.onLine = [&caller, &lastLine](const std::string& text) {
    if (caller.onLine) caller.onLine(text);
    if (!text.empty()) lastLine = text;
  };
  if (!toolLinesCount) return callbacks;
  callbacks.onToolLine = [&caller, &lastLine](const std::string& text) {
    if (caller.onToolLine)
      caller.onToolLine(text);
    else if (caller.onLine)
      caller.onLine(text);
    if (!text.empty()) lastLine = text;
  };
  return callbacks;
}

std::string withLastLine(const std::string& text, const std::string& lastLine) {
  return text + (lastLine.empty() ? std::string() : ": " + lastLine);
}

Outcome optimizeIn(Operation& operation) {
  const std::string& portDir = operation.portDir;
  // Without a build folder there is nothing built to guard, and nothing is made.
  if (isFolder(PortLayout(portDir).buildDir))
    if (std::optional<Outcome> refused = operation.lockPort()) return *refused;
  operation.logStart(false);
  if (!vuRecordingsPending(portDir)) {
    operation.line("No new VU programs to compile.");
    return operation.finish("Nothing to do", false);
  }
  operation.progress(0.05, compilingRecorded);
  std::string lastLine;
  // A stopped optimize keeps its work pending for the next run.
  const Callbacks callbacks = keepingLastLine(operation.callbacks, lastLine, false);
  if (optimize(portDir, callbacks) && !operation.stopped()) return operation.finish("Ready", true);
  if (operation.stopped())
    return operation.stop("compiling the recorded VU programs",
                          "They wait for the next optimize or play, which compiles them again.");
  const std::string error = "error: the VU programs could not be compiled" +
                            (isFullDiskLine(lastLine) ? ": " + lastLine : std::string());
  return operation.fail(Result::failed, {error});
}

Outcome prepareIn(Operation& operation, const std::string& image, const std::string& gameId) {
  const std::string& portDir = operation.portDir;
  // The build marker keeps the image and the id on lines of their own, and
  // the messages that name them are one line each.
  if (hasLineBreak(image))
    return operation.fail(Result::noImage, {"error: the disc image's path has a line break in it; rename the "
                                            "image or its folder, then try again"});
  if (hasLineBreak(gameId))
    return operation.fail(Result::noImage, {"error: the game id has a line break in it; give the name of "
                                            "the game's folder under games"});
  const Recipe recipe = readRecipe(portDir, gameId);
  if (!recipe.ok) return operation.fail(Result::badManifest, {"error: " + recipe.error});
  // Caught here, not minutes later at the disc check.
  if (!somethingAt(image)) {
    std::vector<std::string> lines{"error: no disc image at " + image};
    // Windows with long paths switched off sees no file at a path that long.
    if (const std::string advice = platform::longPathAdvice(image); !advice.empty())
      lines.push_back("error: " + advice);
    return operation.fail(Result::noImage, lines);
  }
  // A pipe or a device would be read for ever at the disc check.
  if (!isFileOrFolder(image))
    return operation.fail(Result::failed, {"error: " + image +
                                           " is neither a disc image file nor a folder with an extracted "
                                           "disc; give the image itself"});
  if (std::optional<Outcome> refused = operation.lockPort()) return *refused;
  operation.logStart(true);
  const PortLayout layout(portDir);
  // The stages' notes are for a person new to this port: until it has been built once.
  const bool first = !somethingAt(layout.buildMarker);
  if (first)
    if (const std::string warning = spaceWarning(portDir, image, recipe); !warning.empty())
      operation.warning("warning: " + warning);

  std::string lastLine;
  Callbacks callbacks = keepingLastLine(operation.callbacks, lastLine, true);
  callbacks.onStep = [&caller = operation.callbacks, first](int stage) {
    if (caller.onStep) caller.onStep(stage);
    if (caller.onStage)
      caller.onStage({stage, stageFraction(stage), stepName(stage), stagePlace(stage),
                      static_cast<int>(plan(false).size()), first ? stepNote(stage) : ""});
  };

  operation.line("Building " + recipe.gameDir + " from " + image);
  bool built = false;
  StoppedAt stoppedAt;
  try {
    built = runStages(portDir, image, recipe, callbacks, stoppedAt);
  } catch (const std::exception& e) {
    lastLine = e.what();
  }
  if (operation.stopped())
    return operation.stop(
        "the build", stoppedAt.next.empty() ? "The next build starts from the beginning." : stoppedAt.next);
  if (!built)
    return operation.fail(Result::failed, {withLastLine("error: the build did not finish", lastLine)});

  if (vuRecordingsPending(portDir)) {
    operation.progress(0.95, compilingRecorded);
    if (!optimize(portDir, callbacks))
      operation.warning(
          "warning: the recorded VU programs could not be compiled; the game runs them interpreted");
  }

  if (std::string why; !recordBuild(portDir, image, gameId, why))
    return operation.fail(Result::failed, {"error: the build did not finish: " + why});
  operation.line("Built " + layout.runner);
  return operation.finish("Ready", true);
}

const char* const notBuiltLine =
    "error: the game is not built yet: run vorl_build --prepare --game <disc image> first";

}  // namespace

Outcome prepare(const std::string& portDir, const std::string& image, const std::string& gameId,
                const Callbacks& callbacks) {
  Operation operation(portDir, callbacks);
  return prepareIn(operation, image, gameId);
}

Outcome optimizeGame(const std::string& portDir, const Callbacks& callbacks) {
  Operation operation(portDir, callbacks);
  return optimizeIn(operation);
}

Outcome packageGame(const std::string& portDir, const std::string& out, const Callbacks& callbacks) {
  Operation operation(portDir, callbacks);
  const PortLayout layout(portDir);
  // Only the game as play would start it; anything else is left untouched, the log too.
  const auto notReady = [&operation, &layout, &portDir]() -> std::optional<Outcome> {
    if (gameUpToDate(portDir)) return std::nullopt;
    if (usableRunner(layout.runner) && somethingAt(layout.buildMarker))
      return operation.fail(Result::notBuilt,
                            {"error: the game was built from an older version of the port: run vorl_build "
                             "--play (which builds it again) or vorl_build --prepare --game <disc image> "
                             "first"});
    return operation.fail(Result::notBuilt, {notBuiltLine});
  };
  if (std::optional<Outcome> refused = notReady()) return *refused;
  // A build that held the lock until now may have left another game, or none.
  if (std::optional<Outcome> refused = operation.lockPort()) return *refused;
  if (std::optional<Outcome> refused = notReady()) return *refused;
  const std::string target = out.empty() ? layout.packageDir : portFolder(out);
  operation.logStart(false);

  std::string lastLine;
  const Callbacks withLast = keepingLastLine(callbacks, lastLine, true);
  operation.line("Packaging " + layout.runner + " into " + target);
  operation.progress(0.0, "Package");
  bool packaged = false;
  std::string why;
  try {
    packaged = package(portDir, target, withLast, why);
  } catch (const std::exception& e) {
    lastLine = e.what();
  }
  if (!why.empty() && withLast.onLine) withLast.onLine(why);
  if (operation.stopped())
    return operation.stop("packaging the game",
                          packageKind(target) == PackageKind::folder
                              ? "The next package goes on, writing only the files still missing or changed."
                              : "The next package writes the archive again from the start.");
  if (!packaged)
    return operation.fail(Result::failed, {withLastLine("error: the game could not be packaged", lastLine)});
  operation.line("Packaged " + target);
  return operation.finish("Ready", true);
}

Outcome play(const std::string& portDir, const std::vector<std::string>& gameArguments,
             const Callbacks& callbacks) {
  Operation operation(portDir, callbacks);
  const PortLayout layout(portDir);
  const std::string& runner = layout.runner;
  const bool upToDate = gameUpToDate(portDir);
  if (!upToDate && imageToRebuild(portDir).empty()) {
    operation.logStart(false);
    return operation.fail(Result::notBuilt, {notBuiltLine});
  }
  // A rebuild or a compile changes the build folder: under the port's lock.
  // The game alone needs none, but is not started while another run may be
  // linking it.
  if (!upToDate || vuRecordingsPending(portDir)) {
    if (std::optional<Outcome> refused = operation.lockPort()) return *refused;
  } else if (const std::string busy = PortLock::heldElsewhere(portDir); !busy.empty()) {
    return operation.fail(Result::portBusy, {"error: " + busy});
  }
  operation.logStart(false);
  if (operation.lock) {
    // Read again under the lock: the run that held it may have done the work.
    if (!gameUpToDate(portDir)) {
      const std::string image = imageToRebuild(portDir);
      if (image.empty()) return operation.fail(Result::notBuilt, {notBuiltLine});
      operation.line("The game needs building for this version: building from " + image);
      Outcome built = prepareIn(operation, image, rebuildGameId(portDir));
      // A stop's own two lines are the last word.
      if (built.result == Result::stopped) return built;
      if (built.result != Result::done) {
        const Outcome update = operation.fail(
            built.result, {"error: the update's build did not finish. Run the game's setup in Vanterra again "
                           "(it reads your disc image)."});
        built.message += "\n" + update.message;
        return built;
      }
    }
    if (vuRecordingsPending(portDir)) {
      const Outcome compiled = optimizeIn(operation);
      // Stopped by the user: the game is not started behind their back.
      if (compiled.result == Result::stopped) return compiled;
      if (compiled.result != Result::done)
        operation.warning("warning: playing with the recorded VU programs interpreted");
    }
    // A build may start while the game runs.
    operation.lock.reset();
  }
  if (callbacks.onGameStart) callbacks.onGameStart();
  int status = 0;
  bool started = false;
  if (callbacks.onGameLine) {
    // A front end without a terminal shows the game's output itself, and may stop it.
    std::vector<std::string> args{runner};
    args.insert(args.end(), gameArguments.begin(), gameArguments.end());
    // The game's id stays out of the caller's slot, which is the build's tools'.
    std::atomic<int> childPid{0};
    const std::string folder = platform::toUtf8(platform::toPath(runner).parent_path());
    status = runTool(args, folder, {}, callbacks.onGameLine, childPid, 0, callbacks.stopToken);
    started = status != 126 && status != 127 && status != -1;
    if (operation.stopped()) return operation.stop("the game", "The game starts again with the next Play.");
  } else {
    const platform::InterruptsLeftToChild keys;
    started = platform::runAndWait(runner, gameArguments, status);
  }
  if (!started) return operation.fail(Result::failed, {"error: could not start " + runner});
  // The game's own status, a crash's code included (negative as an int on
  // Windows, which hands it on unchanged as the program's exit code).
  return {Result::done, {}, status};
}

}  // namespace builder
