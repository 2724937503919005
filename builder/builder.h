// The build library: what a front end (vorl_build, a launcher) calls.
// Nothing here prints or throws for expected problems: results carry the
// outcome, and messages for the user go to the Callbacks (onLine, and the
// error and warning lines of the whole operations).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builder/layout.h"

namespace platform {
class FileLock;
class Process;
}  // namespace platform

namespace builder {

// What stopped an operation, as the line that ends it tells the player.
enum class StopCause {
  unknown,        // keepGoing said stop, or the owner did not say why
  keys,           // Ctrl+C (or Ctrl+Break) in the terminal
  signal,         // another program's stop signal (SIGTERM)
  consoleClosed,  // the terminal or console window was closed
  outputClosed,   // the program reading the output closed it
  launcher,       // the launcher's Stop
};

// A stop that its owner hands to a build (Callbacks::stopToken) or a tool
// run. stop() ends the tool running under the token, with everything it
// started, at once, and refuses every start after it: such a tool, refused or
// ended, reads as 1. Safe from any thread and any number of times, though not
// from a signal handler (it takes a lock). The first stop's cause is kept.
class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  void stop(StopCause cause = StopCause::unknown);
  bool stopped() const;
  StopCause cause() const;

 private:
  // The runner's registration of one started tool (runner.cpp).
  friend class StopTokenEntry;

  mutable std::mutex mutex_;
  bool stopped_ = false;                     // guarded by mutex_
  StopCause cause_ = StopCause::unknown;     // guarded by mutex_
  std::vector<platform::Process*> running_;  // guarded by mutex_
};

// What one game's games/<id>/game.toml says.
struct Recipe {
  bool ok = false;
  std::string error;
  std::string title;  // [game] title: the name a player knows; "" when not given
  std::string bootFile;
  std::string bootHash;
  std::string gameDir;
  std::string config;
  std::string functionMap;
  std::int32_t learnPasses = 2;
  std::string learnPadScript;
  std::string learnFrames;
  std::string layout;
  // [package] disc_files: the files and folders of the disc, relative to it,
  // that the game reads while it runs, so that a package carries them.
  std::vector<std::string> discFiles;
  // What the port says its build takes on the disk beside the extracted disc
  // ([build] space_mb), in bytes; 0 when it does not say.
  std::uint64_t spaceEstimate = 0;
};

Recipe readRecipe(const std::string& portDir, const std::string& gameId);
// The ids of the port's games: the folders under games/ holding a game.toml,
// in name order.
std::vector<std::string> gameIds(const std::string& portDir);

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

// Kept for launchers that pass it; no stage consults it.
struct Targets {
  bool flag = false;
  std::string text;
};

// The build pipeline: toolchains, the port's tools, the disc check, the
// extraction, the recompile, the install, the port compile and the learn
// passes, in that order. True when every stage finished. Runs on the calling
// thread; another thread stops it with callbacks.stopToken->stop(), or by
// making keepGoing answer false (taken at the next stage boundary, learn pass
// or tool start) and ending the running tool with stop(*callbacks.childPid).
// A build stopped either way leaves a marker, and the next build cleans what
// it touched.
bool run(const std::string& portDir, const std::string& discImage, const Recipe& recipe,
         const Targets& targets, const Callbacks& callbacks);

// The stages in the order run enters them: 1, 0, 2, 3, 4, 5, 6, 7.
std::vector<int> plan(bool withPackage);
// Where a stage stands in plan(false): its place counted from 1 (0 when it
// is not in the plan), and the fraction of the build done as it starts.
int stagePlace(int stage);
double stageFraction(int stage);
// Name and note of stage 0 to 8; "" outside that range.
const char* stepName(int stage);
const char* stepNote(int stage);
// A rough estimate of a whole build: shorter when `folder` is already there.
int planMinutes(bool withPackage, const std::string& folder);
bool runningUnderWsl();
bool supported();
const char* unsupportedNote();

// Fixed places of a port directory (all of them: PortLayout); nothing is
// tested for existence.
std::string builtRunner(const std::string& portDir);  // without the executable suffix
std::string builtGameDir(const std::string& portDir);
std::string windowsOutDir(const std::string& portDir);
// Where --package puts the game without --out: dist/windows or dist/linux.
std::string packageOutDir(const std::string& portDir);

// The state of the port's game between runs.
// What the last complete build recorded in the build marker.
struct BuildRecord {
  std::string image;
  std::string gameId;
  std::string revision;  // SOURCE_REVISION's first line then
};
BuildRecord readBuildRecord(const std::string& portDir);
// Records a complete build of `gameId` from `image` at the port's current
// revision, and the portable.txt beside the runner. "" when written (or when
// they cannot be, as a missing folder leaves them); the line for the player
// when the disk is full.
std::string recordBuild(const std::string& portDir, const std::string& image, const std::string& gameId);
// The first line of the port's SOURCE_REVISION, nothing trimmed; "" without one.
std::string sourceRevision(const std::string& portDir);
// A file play can start as the game: a regular file (not a folder, not a
// link), at least 1 MiB, that the system lets us execute.
bool usableRunner(const std::string& path);
// A usable runner is there and was built from this revision of the port.
bool gameUpToDate(const std::string& portDir);
// What a rebuild of an outdated game starts from: the image the last build
// named, else the one extracted last, else the extracted disc itself; and the
// game the last build made, else the one the extracted disc's boot file names.
std::string rebuildImage(const std::string& portDir);
std::string rebuildGameId(const std::string& portDir);
// The image that the disc folder's extraction stamp names; "" when none.
std::string extractedImage(const std::string& discFolder);

// Whole-file I/O in binary mode. readFile gives "" for a file that cannot be
// read; writeFile creates no folders.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
// first + "/" + second, nothing normalised: a first part that already ends in
// a slash gives two in a row, as the layout expects.
std::string join(const std::string& first, const std::string& second);
// Appends by the platform's path rules (an absolute second part wins), as an
// 8-bit string; what the manifest reader resolves file names with.
std::string appendPath(const std::string& folder, const std::string& name);

// Ends the child whose id childPid holds, with everything it started; the
// running tool then returns 1. Unlike StopToken::stop it refuses no later
// start. Safe from any thread; a childPid of 0 does nothing.
void stop(std::atomic<int>& childPid);

// One vorl_build at a time on a port: an operating-system lock on a file in
// the build folder, which the system drops when its holder ends however it
// ends, so that a killed build never leaves it behind. Whatever changes the
// build folder (a build, an optimize, play's rebuild) holds it throughout;
// the build folder and the lock's file are made first, before anything else
// there is touched.
class PortLock {
 public:
  enum class Outcome {
    taken,   // held until this object goes
    busy,    // another process holds it
    failed,  // the build folder or the lock's file cannot be made
  };
  // Tries once, without waiting. The port folder must exist.
  explicit PortLock(const std::string& portDir);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // Busy or failed: one sentence for the player, which says what to do.
  const std::string& problem() const { return problem_; }

  // The busy sentence when another process holds the port's lock now; ""
  // otherwise. Makes and changes nothing.
  static std::string heldElsewhere(const std::string& portDir);

 private:
  std::unique_ptr<platform::FileLock> lock_;
  Outcome outcome_ = Outcome::failed;
  std::string problem_;
};

// Before a build: a warning when the disk holding the port has less free than
// the build likely needs (twice a disc image file's size plus the port's
// estimate, less what the build folder holds already); "" otherwise. An
// estimate, so never a refusal.
std::string spaceWarning(const std::string& portDir, const std::string& image, const Recipe& recipe);
// Whether a message of the library is the one that says a disk is full and
// what to free (a failed build's or optimize's last line).
bool isFullDiskLine(const std::string& line);

// VU microprograms recorded during play. Pending also while an optimize that
// was cut short (stopped, or killed outright) has work left; optimize
// finishes it.
bool vuRecordingsPending(const std::string& portDir);
// How many recordings play left for optimize to compile (0 also when only an
// interrupted optimize's own work is pending).
std::size_t vuRecordingsWaiting(const std::string& portDir);
bool optimize(const std::string& portDir, const Callbacks& callbacks);

// Gathers the built game into `out`, with everything it needs to start on
// another computer of this system and nothing that stays with the port: a
// folder (only what differs is written), or an archive when `out` ends in
// ".zip" or ".tar.gz" (written beside and renamed, so whole or not at all).
// The caller checks first that the game is built and up to date
// (gameUpToDate). False after one line that says why.
bool package(const std::string& portDir, const std::string& out, const Callbacks& callbacks);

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
// Packages the built, up-to-date game into `out` ("" for packageOutDir).
Outcome packageGame(const std::string& portDir, const std::string& out, const Callbacks& callbacks);
// Rebuilds a game the port has moved past and compiles pending recordings
// (under the lock, which goes before the game starts), then runs the game with
// `gameArguments` until it ends, the terminal's interrupt keys left to it.
Outcome play(const std::string& portDir, const std::vector<std::string>& gameArguments,
             const Callbacks& callbacks);

// Disc images and drives to offer the user.
struct Source {
  std::string path;
  std::string label;
  bool flag = false;
};
std::vector<Source> findSources(const std::string& folder);

// Brings `target` in step with a freshly unpacked source; empty on success,
// otherwise a sentence for the user.
std::string syncSource(const std::string& unpacked, const std::string& target, std::uint64_t& copied,
                       std::uint64_t& unchanged, std::uint64_t& removed);

}  // namespace builder
