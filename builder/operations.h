// The front end's operations: prepare, optimize, package and play as
// `vorl_build` runs them, the callbacks they report through and the outcome
// they end with. Nothing here prints or throws for expected problems: results
// carry the outcome, and messages for the user go to the Callbacks (onLine,
// and the error and warning lines of the whole operations).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "builder/stop_token.h"

namespace builder {

// A stage of the build's plan as a front end shows it when it begins.
struct StageStart {
  int stage = 0;
  double fraction = 0.0;  // stageFraction
  std::string name;       // stepName
  int place = 0;          // stagePlace: from 1 within `count`, 0 outside the plan
  int count = 0;
  std::string note;  // stepNote until the port has been built once, then ""
};

struct Callbacks {
  std::function<void(int)> onStep;
  std::function<void(const std::string&)> onLine;
  // Optional: the output lines of the tools a build runs, so that a front end
  // can show them apart from the build's own messages. When empty they go to
  // onLine like every other line.
  std::function<void(const std::string&)> onToolLine;
  // Optional: where a long wait stands (a download's bytes, rate and time
  // left), each state replacing the one before, for a status line. No line
  // of the log; may come from another thread than the build's.
  std::function<void(const std::string&)> onStatus;
  std::function<bool()> keepGoing;
  std::atomic<int>* childPid = nullptr;  // not owned
  // Optional: the caller's stop. Once stopped, keepGoing counts as false and
  // no tool runs any more.
  StopToken* stopToken = nullptr;  // not owned

  // Optional, sent only by the operations that end in an Outcome (prepare,
  // optimizeGame, packageGame, play) for what a front end shows around the
  // lines above. A stage of the plan begins (prepare sends onStep as well):
  std::function<void(const StageStart&)> onStage;
  // a step outside the plan begins, with the fraction of the whole done:
  std::function<void(double, const std::string&)> onProgress;
  // the operation worked: "Ready" when it did work, "Nothing to do" when not:
  std::function<void(const std::string&, bool didWork)> onFinish;
  // a whole "warning: ..." or "error: ..." line:
  std::function<void(const std::string&)> onWarning;
  std::function<void(const std::string&)> onError;
  // the operation was stopped (keepGoing, stopToken): its one "error: ..."
  // line, which says so and by what, and the line that says what the next
  // run does. When empty, they go to onError and onLine:
  std::function<void(const std::string& line, const std::string& next)> onStopped;
  // what is sent from here on belongs in the port's log: a new log for a
  // build (fresh), else the current one; nothing before it does, so that a
  // run refused at the lock leaves the build folder as it was:
  std::function<void(bool fresh)> onLogStart;
  // the game is about to start, and to take the terminal:
  std::function<void()> onGameStart;
  // Optional, for play: when set, the game's output lines come here instead
  // of the game taking the terminal, and stopToken ends the game too.
  std::function<void(const std::string&)> onGameLine;
};

// How one of the operations below ended, with the error lines it ended with.
enum class Result {
  done,         // built, compiled, nothing to do, packaged, or the game ran
  failed,       // a stage, the compile, the package or the game's start failed
  stopped,      // the caller's stop came (keepGoing, stopToken) while it ran
  noImage,      // the disc image or the game id cannot be used as given
  badManifest,  // the game's game.toml is missing, ambiguous or unusable
  notBuilt,     // play: never built here; packageGame: not built or not up to date
  portBusy,     // another process holds the port's lock; nothing was done
};
struct Outcome {
  Result result = Result::failed;
  // The "error: ..." lines the operation ended with, as onError (or
  // onStopped) got them, joined by line feeds; "" when done. Warnings are not
  // repeated here.
  std::string message;
  int gameStatus = 0;  // play, done: the game's own exit status
};

// Whole operations, each as `vorl_build` runs it: they check what they are
// given, take the port's lock while they change the build folder (and hold it
// to their end), send steps, lines, warnings and errors through `callbacks`,
// and stop when keepGoing or stopToken says so. They never print.
// Builds the game of `gameId` from `image`, then compiles the VU programs
// that play recorded, and records the build.
Outcome prepare(const std::string& portDir, const std::string& image, const std::string& gameId,
                const Callbacks& callbacks);
// Compiles the VU programs recorded during play into the built game.
Outcome optimizeGame(const std::string& portDir, const Callbacks& callbacks);
// Packages the built, up-to-date game into `out` ("" for the layout's packageDir).
Outcome packageGame(const std::string& portDir, const std::string& out, const Callbacks& callbacks);
// Rebuilds a game the port has moved past and compiles pending recordings
// (under the lock, which goes before the game starts), then runs the game with
// `gameArguments` until it ends, the terminal's interrupt keys left to it.
Outcome play(const std::string& portDir, const std::vector<std::string>& gameArguments,
             const Callbacks& callbacks);

}  // namespace builder
