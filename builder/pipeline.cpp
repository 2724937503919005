// The frame of a build: set-up, the stage table and plan, the stop marker,
// and the record every stage works on.
#include "builder/pipeline.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "builder/compiler_cache.h"
#include "builder/disk.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/ninja_log.h"
#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/vu.h"
#include "platform/executables.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// Runs its function when the call that owns it ends, however it ends.
struct OnExit {
  std::function<void()> function;
  ~OnExit() {
    if (function) function();
  }
};

// The stages in run order. The numbers are the ones a launcher knows them by
// (onStep, stepName): the tools are stage 0, yet the toolchain comes first.
// The last row is named for launchers but no operation of this program runs it.
// What the next build does with a stage that a stop cut short.
enum class Resume {
  again,      // the stage runs again
  downloads,  // goes on from what the downloads received
  extracts,   // the disc is extracted again from the start
  compiles,   // compiles clean, taking what was compiled from the compiler cache
};

struct StageRow {
  int number;
  const char* name;
  const char* note;
  Stage run;
  bool writes;  // a failure may come from a full disk
  Resume resume;
};

constexpr std::array<StageRow, 9> stageTable{{
    {1, "Compiler",
     "A compiler, CMake and Ninja, fetched once (about 200 MB) into port\\toolchains. Nothing is installed "
     "on "
     "the system, and the next build reuses them.",
     stageCompiler, true, Resume::downloads},
    {0, "Tools", "The first three stages call tools that a fresh download does not have yet.", stageTools,
     true, Resume::compiles},
    {2, "Check the disc", "The disc's own boot file is hashed and compared with the one the source expects.",
     stageCheckDisc, false, Resume::again},
    {3, "Extract", "Every file is pulled off the disc. This is the long one.", stageExtract, true,
     Resume::extracts},
    {4, "Recompile", "The game's ELF becomes C++, which is what the port is: a translation of it.",
     stageRecompile, true, Resume::again},
    {5, "Install", "The generated code is copied into the runtime, without rewriting what has not changed.",
     stageInstall, true, Resume::again},
    {6, "Compile the port", "The port itself is built. This is the other long one.", stageCompilePort, true,
     Resume::compiles},
    // Every pass relinks the port.
    {7, "Learn the VU1 microprograms",
     "The VU1 microprograms live on the disc, so the game is run to record which ones it asks for.",
     stageLearn, true, Resume::compiles},
    {8, "Build and package Windows",
     "After the microprograms, and never before them - the Windows link needs them. Then everything the game "
     "needs is gathered into one folder to copy across.",
     nullptr, false, Resume::again},
}};

const StageRow* stageRow(int number) {
  for (const StageRow& row : stageTable)
    if (row.number == number) return &row;
  return nullptr;
}

// The spellings of a path to compare: as written (made absolute, . and ..
// folded) and with every link resolved.
std::vector<fs::path> spellings(const std::string& text) {
  std::vector<fs::path> forms;
  forms.push_back(platform::comparablePath(text));
  fs::path resolved = resolvedWeakly(platform::toPath(platform::absolutePath(text)));
  if (!resolved.empty()) forms.push_back(std::move(resolved));
  return forms;
}

}  // namespace

Build::Build(const std::string& portDirectory, const std::string& discImage, const Recipe& theRecipe,
             const Callbacks& theCallbacks)
    : portDir(portDirectory),
      image(discImage),
      recipe(theRecipe),
      callbacks(theCallbacks),
      layout(portDirectory),
      imageIsFolder(isFolder(discImage)),
      discDir(imageIsFolder ? discImage : layout.builtGameDir),
      extractionMarker(builder::extractionMarker(discDir)),
      elf(join(discDir, theRecipe.bootFile)),
      tools(theCallbacks),
      cmakeFlags{"-DCMAKE_BUILD_TYPE=Release", "-DVORL_BUILD_STUDIO=OFF", "-DVORL_BUILD_TEST=OFF",
                 "-DVORL_BUILD_ANALYZER=OFF"} {}

void Build::say(const std::string& text) const { tools.say(text); }

void Build::showStatus(const std::string& text) const {
  if (callbacks.onStatus) callbacks.onStatus(text);
}

bool Build::toolFailure(const std::string& what, int result, std::string& why) const {
  // A tool that a stop ended did not fail: the stop's own lines end the build.
  if (keepGoing()) why = failureLine(what, result);
  return false;
}

bool Build::keepGoing() const { return tools.keepGoing(); }

int Build::runWith(const std::vector<std::string>& args, const std::string& folder,
                   const std::vector<std::string>& extraEnv, int timeoutSeconds) const {
  if (!keepGoing()) return 1;
  noteCommand(args, folder);
  return tools.start(args, folder, extraEnv, timeoutSeconds);
}

void Build::noteCommand(const std::vector<std::string>& args, const std::string& folder) const {
  const std::lock_guard<std::mutex> lock(commandsMutex_);
  if (!commands_) {
    // Never through a link or onto a folder planted in its place.
    if (platform::clearForOwnFile(platform::toPath(layout.commandsFile))) return;
    commands_ =
        std::make_unique<std::ofstream>(platform::toPath(layout.commandsFile),
                                        std::ios::binary | (freshCommands ? std::ios::trunc : std::ios::app));
  }
  std::string line = (stageName.empty() ? std::string("-") : stageName) + " | in " +
                     (folder.empty() ? std::string(".") : folder) + " | " + platform::commandLine(args);
  // One command, one line, whatever its arguments hold.
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  *commands_ << line << '\n';
  commands_->flush();
}

int Build::runInFolder(const std::vector<std::string>& args, const std::string& folder) const {
  return runWith(args, folder, {}, 0);
}

int Build::compileInFolder(const std::vector<std::string>& args) const {
  if (std::string why; !writeState(layout.compilingMarker, "compiling\n", why)) {
    say(why);
    return -1;
  }
  const fs::file_time_type started = fs::file_time_type::clock::now();
  const NinjaLogMark logBefore = markNinjaLog(layout.ninjaLog);
  const int result = runInFolder(args, "");
  if (result == 0) {
    // Every object on the disk before the marker that guards them goes: a
    // power cut may otherwise empty an object whose marker is gone. A compile
    // that ran nothing wrote nothing; the flush would only wait for what
    // other programs wrote to the same disk.
    if (!ranNoCommand(logBefore, markNinjaLog(layout.ninjaLog)))
      platform::flushWrittenBelow(platform::toPath(layout.buildDir), started);
    // The first compile of a build after an interrupted one cleans first:
    // nothing half-written is left to guard.
    if (interrupted) removeFile(layout.interruptedMarker);
    removeFile(layout.compilingMarker);
  } else if (keepGoing() && !diskFull()) {
    // Failed on its own: a compiler that fails removes its half-written output.
    removeFile(layout.compilingMarker);
  }
  return result;
}

bool Build::writeState(const std::string& path, const std::string& text, std::string& why) const {
  const std::error_code error = writeDurably(path, text);
  if (!error) return true;
  if (platform::meansDiskFull(error)) {
    tools.sawFullDisk = true;
    fullFolder = platform::toUtf8(platform::toPath(path).parent_path());
  }
  why = "cannot write " + path;
  return false;
}

namespace {

// The folder on the full disk, "" when none is.
std::string fullFolderOf(const Build& build) {
  if (!build.fullFolder.empty()) return build.fullFolder;
  return fullFolderAfterFailure({build.layout.buildDir, build.portDir, build.layout.toolchains},
                                build.tools.sawFullDisk);
}

}  // namespace

bool Build::diskFull() const { return !fullFolderOf(*this).empty(); }

std::string Build::fullDiskLine() const {
  const std::string folder = fullFolderOf(*this);
  if (folder.empty()) return {};
  // What the build still needs, where the full disk is the port's.
  std::uint64_t toFree = 0;
  if (startsWith(folder, portDir)) {
    const std::uint64_t needed = spaceNeeded(image, recipe), there = bytesBelow(layout.buildDir);
    const std::uint64_t free = platform::freeSpace(platform::toPath(folder)).value_or(0);
    if (needed > there + free) toFree = needed - there - free;
  }
  return builder::fullDiskLine(folder, toFree, "build again");
}

ToolFunction Build::toolFunction() const {
  return [this](const std::vector<std::string>& args) { return runInFolder(args, ""); };
}

std::vector<std::string> Build::configureCommand(const std::vector<std::string>& extra) const {
  std::vector<std::string> command{cmake, "-S", portDir, "-B", layout.buildDir};
  command.insert(command.end(), cmakeFlags.begin(), cmakeFlags.end());
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

bool Build::mayRemove(const std::string& path, std::string& why) const {
  for (const fs::path& item : spellings(image))
    for (const fs::path& folder : spellings(path))
      if (atOrInside(item, folder)) {
        why = "the disc image " + image + " lies inside " + path +
              ", which the build replaces; move the image out of the port's build folder and start again";
        return false;
      }
  return true;
}

namespace {

// The sentence for a stop in `row`: what the next build does there.
std::string nextBuildLine(const Build& build, const StageRow* row) {
  if (row == nullptr) return "The next build starts from the beginning.";
  const std::string again = "The next build starts \"" + std::string(row->name) + "\" again";
  switch (row->resume) {
    case Resume::downloads:
      return again + " and goes on from what was downloaded.";
    case Resume::extracts:
      return again + " and extracts the disc from the start.";
    case Resume::compiles: {
      if (!build.compilerCache)
        return again + " and, without a compiler cache, compiles it all from the start.";
      const std::size_t kept = cachedCompiles(readFile(build.layout.compilerCacheLog));
      if (kept == 0)
        return again +
               " and compiles clean, taking what was compiled before the stop from the compiler cache.";
      return again + " and compiles clean, taking the " +
             (kept == 1 ? "one file" : grouped(kept) + " files") +
             " compiled before the stop from the compiler cache.";
    }
    case Resume::again:
      break;
  }
  return again + ".";
}

}  // namespace

bool run(const std::string& portDir, const std::string& discImage, const Recipe& recipe,
         const Targets& /*targets*/, const Callbacks& callbacks) {
  StoppedAt stoppedAt;
  return runStages(portDir, discImage, recipe, callbacks, stoppedAt);
}

bool runStages(const std::string& portDir, const std::string& discImage, const Recipe& recipe,
               const Callbacks& callbacks, StoppedAt& stoppedAt) {
  Build build(portDir, discImage, recipe, callbacks);
  build.freshCommands = true;

  // A build after a stopped one, or one that was killed while it compiled
  // (or linked the runner), starts its compiles clean. The interruption
  // marker stays until the first clean compile has run (compileInFolder), so
  // that a build that ends before it leaves the next one cleaning too.
  const bool stopped = somethingAt(build.layout.interruptedMarker);
  if (stopped || somethingAt(build.layout.compilingMarker) ||
      (somethingAt(build.layout.runner) && !platform::fileIsExecutable(build.layout.runner))) {
    build.interrupted = true;
    if (stopped || writeFile(build.layout.interruptedMarker, "interrupted\n"))
      removeFile(build.layout.compilingMarker);
    if (std::string why; build.mayRemove(build.layout.runner, why))
      removeFile(build.layout.runner);
    else
      build.say(why);
    build.say("an earlier build was interrupted; rebuilding what it touched");
  }

  // The only writer of the marker: however the call ends, a stop is remembered.
  const StageRow* current = nullptr;
  const OnExit guard{[&build, &current, &stoppedAt] {
    if (build.keepGoing()) return;
    std::error_code ec;
    fs::create_directory(platform::toPath(build.layout.buildDir), ec);
    writeFile(build.layout.interruptedMarker, "interrupted\n");
    stoppedAt.stage = current ? current->name : "";
    stoppedAt.next = nextBuildLine(build, current);
  }};

  for (const StageRow& row : stageTable) {
    if (!row.run) continue;
    current = &row;
    build.stageName = row.name;
    if (callbacks.onStep) callbacks.onStep(row.number);
    if (!build.keepGoing()) return false;
    if (std::string why; !row.run(build, why)) {
      if (!why.empty()) build.say(why);
      // The stage's own line says what failed; this one what to do about it.
      if (row.writes && build.keepGoing())
        if (const std::string line = build.fullDiskLine(); !line.empty()) build.say(line);
      return false;
    }
  }

  // A package of the game this build replaced is stale, whichever system it was made for.
  for (const std::string& packaged : {build.layout.windowsOutDir, build.layout.linuxOutDir}) {
    if (!somethingAt(packaged)) continue;
    if (std::string why; build.mayRemove(packaged, why))
      removeTree(platform::toPath(packaged));
    else
      build.say(why);
  }
  return true;
}

std::vector<int> plan(bool /*withPackage*/) {
  std::vector<int> order;
  for (const StageRow& row : stageTable)
    if (row.run) order.push_back(row.number);
  return order;
}

int stagePlace(int stage) {
  const std::vector<int> order = plan(false);
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == stage) return static_cast<int>(i) + 1;
  return 0;
}

double stageFraction(int stage) {
  const int place = stagePlace(stage);
  const std::size_t count = plan(false).size();
  return place == 0 || count == 0 ? 0.0 : static_cast<double>(place - 1) / static_cast<double>(count);
}

const char* stepName(int stage) {
  const StageRow* row = stageRow(stage);
  return row ? row->name : "";
}

const char* stepNote(int stage) {
  const StageRow* row = stageRow(stage);
  return row ? row->note : "";
}

int planMinutes(bool /*withPackage*/, const std::string& folder) { return isFolder(folder) ? 22 : 39; }

bool runningUnderWsl() { return false; }

bool supported() { return true; }

const char* unsupportedNote() { return "This launcher cannot build the port on this machine."; }

}  // namespace builder
