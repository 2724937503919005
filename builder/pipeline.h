// The build pipeline inside the library: one record for the state of one
// build, which builder::run fills once and hands to each stage in turn. A
// stage is a function of that record; stages know nothing of each other
// except what the record carries between them. Not installed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "builder/download.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/tool_context.h"
#include "builder/vu.h"

namespace builder {

struct Build {
 private:
  mutable std::mutex commandsMutex_;
  mutable std::unique_ptr<std::ofstream> commands_;  // the commands file, opened at the first tool

 public:
  // Forms every path of the build from the port directory and reads, once,
  // whether the image is a folder. Touches nothing on disc.
  Build(const std::string& portDir, const std::string& image, const Recipe& recipe,
        const Callbacks& callbacks);
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

  // What the caller gave.
  const std::string portDir;
  const std::string image;  // exactly as passed: a file, or a folder holding an extracted disc
  const Recipe& recipe;
  const Callbacks& callbacks;

  // Every fixed place of the port, formed once.
  const PortLayout layout;

  const bool imageIsFolder;
  const std::string discDir;           // the image itself when it is a folder, else build/disc
  const std::string extractionMarker;  // disc folder/.vorl-extracted
  const std::string elf;               // disc folder joined with the recipe's bootFile

  // Set by the frame before the first stage: this build follows one that was
  // stopped, so both port compiles clean first.
  bool interrupted = false;

  // What every tool of the build runs with; its environment gets the
  // compiler cache's settings, and the compile farm's behind them, at the
  // Compiler stage.
  ToolContext tools;

  // CMake as the Compiler stage leaves it: "cmake" and the four base flags
  // until then; afterwards the fetched program and the full list.
  std::string cmake = "cmake";
  std::vector<std::string> cmakeFlags;
  // Every compile goes through the compiler cache, which keeps what a stopped
  // compile had finished for the next build.
  bool compilerCache = false;
  // The -j of every compile: the compile farm's slots when there is one.
  std::string jobs = jobCount();
  // What the port compile says of the compile farm; "" without one.
  std::string compileFarm;

  // Carried from the port compile to the learn stage.
  bool vuCompiled = false;
  std::vector<std::string> playedRecordings;
  // How long one learn pass may run before it is ended (tests shorten it).
  int learnPassSeconds = 1200;
  DownloadLimits downloadLimits;

  // The folder of a write that found the disk full (tools.sawFullDisk is then
  // set too); "" when only a tool said so.
  mutable std::string fullFolder;

  // The stage being run, for the commands file.
  std::string stageName;
  // A whole build starts the commands file anew at its first tool; a part of
  // one (the disc tool made for identification) adds to the last build's.
  bool freshCommands = false;

  // A message of the build itself (onLine; nothing when it is empty).
  void say(const std::string& text) const;
  // Where a long wait stands (onStatus; nothing when it is empty). Any thread.
  void showStatus(const std::string& text) const;
  // False, with `why` the failure line for a tool run named `what`; nothing
  // filled in when a stop ended the tool, whose own lines end the build.
  bool toolFailure(const std::string& what, int result, std::string& why) const;
  // tools.keepGoing().
  bool keepGoing() const;
  // One tool: working folder (empty = ours), no extra environment, tool output
  // to tools.output(), the tools' childPid and the caller's stop token, no time limit.
  // Returns its result.
  int runInFolder(const std::vector<std::string>& args, const std::string& folder) const;
  // The same with environment entries and a time limit (<= 0: none). A tool
  // is not started once keepGoing says stop: it then reads as a stopped tool
  // (1), so a stop that comes between two tools of a stage ends the stage.
  int runWith(const std::vector<std::string>& args, const std::string& folder,
              const std::vector<std::string>& extraEnv, int timeoutSeconds) const;
  // One line of the commands file for a tool about to start: the stage, the
  // working folder and the arguments. One that cannot be written is left out.
  void noteCommand(const std::vector<std::string>& args, const std::string& folder) const;
  // A compile in the build folder (CMake's --build), run like runInFolder
  // with the compile marker standing while it runs, so that a build killed
  // outright meanwhile (its compiler perhaps halfway through an object that
  // then looks newer than its sources) counts as interrupted for the next.
  // The marker is on the disk before the compile starts, and what the compile
  // wrote is before the marker goes; it stays where the compile was stopped
  // or filled the disk. A marker that cannot be written starts no compile: -1,
  // after the line that says so.
  int compileInFolder(const std::vector<std::string>& args) const;
  // A marker, stamp or list of the build, written so that a crash or a power
  // cut leaves the old one or the new one (writeDurably). False with `why`
  // filled in when it cannot be; a full disk is remembered for fullDiskLine.
  bool writeState(const std::string& path, const std::string& text, std::string& why) const;
  // After a failure that may come from a full disk: whether one is full (a
  // tool or a write said so, or a disk of the build has next to nothing free).
  bool diskFull() const;
  // diskFull's line for the player, naming the folder and what to free; ""
  // when no disk is full.
  std::string fullDiskLine() const;
  // runInFolder(args, "") as the tool function of compilePrograms.
  ToolFunction toolFunction() const;
  // The CMake program, "-S", the port directory, "-B", the build folder, the
  // flags, then `extra`.
  std::vector<std::string> configureCommand(const std::vector<std::string>& extra) const;

  // Call before removing a folder (or a file) of the build: false, with `why`
  // filled in, when the disc image the user gave lies at or inside it, so
  // that no build ever deletes the user's own file. The stage then ends the
  // build and deletes nothing.
  bool mayRemove(const std::string& path, std::string& why) const;
};

// Where a build that its caller stopped was left, for the lines that end it.
struct StoppedAt {
  std::string stage;  // the name of the stage entered last; "" before the first
  std::string next;   // what the next build does, a sentence for the player
};
// builder::run, which also tells where a stop left the build (untouched when
// the build was not stopped).
bool runStages(const std::string& portDir, const std::string& discImage, const Recipe& recipe,
               const Callbacks& callbacks, StoppedAt& stoppedAt);

// The stages (builder/stages/, a file each), in the order builder::run
// enters them. Each is called after its stage was entered (onStep sent,
// keepGoing answered true); each returns false on failure, which ends the
// build, with `why` filled in: the one line the frame says (nothing when a
// stop ended the stage).
using Stage = bool (*)(Build& build, std::string& why);
bool stageCompiler(Build& build, std::string& why);     // 1: toolchains, CMake flags, build-folder check
bool stageTools(Build& build, std::string& why);        // 0: configure, build the port's tools
bool stageCheckDisc(Build& build, std::string& why);    // 2: the boot file's digest against the manifest
bool stageExtract(Build& build, std::string& why);      // 3: the disc into the disc folder, once per image
bool stageRecompile(Build& build, std::string& why);    // 4: the recompiler over the game's ELF
bool stageInstall(Build& build, std::string& why);      // 5: generated files into the runtime tree
bool stageCompilePort(Build& build, std::string& why);  // 6: VU programs, the port compile
bool stageLearn(Build& build, std::string& why);        // 7: learn passes

// What the port compile and the learn passes share (stages/compile_port.cpp).
// The compile swaps the microprogram folder for a new one and the passes
// empty it, so an image the user keeps in there must stop the build first.
bool mayReplacePrograms(const Build& build, std::string& why);
// Configures the port with the VU program folder, then compiles the runner
// (clean first after an interruption, and the VU1 compiler again after that).
int configurePort(const Build& build);
// Both, then the runner's check; false with `why` the failure's one line,
// whose step names end in `with` (" with the microprograms").
bool buildPort(const Build& build, const std::string& with, std::string& why);
// Play starts only a usable runner; a compile that leaves anything else in
// its place fails the stage with `why` filled in, and anything else found
// there before the compile goes first, so that the compile links the game again.
bool checkRunner(const Build& build, std::string& why);
void removeUnusableRunner(const Build& build);
int compilePort(const Build& build);
// The port's VU1 compiler over the recordings into the program folder, with
// one line when some did not fit.
VuCompile compileVuPrograms(const Build& build, const std::vector<std::string>& recordings,
                            const std::vector<std::string>& elfArgs);
// The recordings with the played store's ones added.
std::vector<std::string> withPlayed(std::vector<std::string> recordings, const Build& build);

// The extraction stamp (stages/extract.cpp): which image a disc folder holds,
// by its path as given, its size and its modification time, so that a
// touched, replaced or renamed image is extracted again.
std::string extractionStamp(const std::string& image);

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

// The fraction of the build done as a stage starts (stagePlace's companion).
double stageFraction(int stage);

// The image that the disc folder's extraction stamp names; "" when none.
std::string extractedImage(const std::string& discFolder);

// The recompiler configuration of one build: the first `input`, `output` and
// `ghidra_output` lines point at the given paths (backslashes written as
// slashes, `output` with a slash added); every other line passes unchanged.
std::string rewriteConfig(const std::string& text, const std::string& input, const std::string& output,
                          const std::string& ghidraOutput);

// The digest in the disc tool's output: the hex digits after "boot hash:", or
// a first word of exactly 32 hex digits; "" when neither is there.
std::string parseHash(const std::string& output);

}  // namespace builder
