// The frame of a build: set-up, the stage table and plan, the stop marker,
// and the record every stage works on.
#include "builder/pipeline.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"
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

constexpr std::array<const char*, 9> stageNames{
    "Tools",
    "Compiler",
    "Check the disc",
    "Extract",
    "Recompile",
    "Install",
    "Compile the port",
    "Learn the VU1 microprograms",
    "Build and package Windows",
};

constexpr std::array<const char*, 9> stageNotes{
    "The first three stages call tools that a fresh download does not have yet.",
    "A compiler, CMake and Ninja, fetched once (about 200 MB) into port\\toolchains. Nothing is installed on "
    "the "
    "system, and the next build reuses them.",
    "The disc's own boot file is hashed and compared with the one the source expects.",
    "Every file is pulled off the disc. This is the long one.",
    "The game's ELF becomes C++, which is what the port is: a translation of it.",
    "The generated code is copied into the runtime, without rewriting what has not changed.",
    "The port itself is built. This is the other long one.",
    "The VU1 microprograms live on the disc, so the game is run to record which ones it asks for.",
    "After the microprograms, and never before them - the Windows link needs them. Then everything the game "
    "needs "
    "is gathered into one folder to copy across.",
};

using Stage = bool (*)(Build&);
constexpr std::array<Stage, 8> stages{stageTools,     stageCompiler, stageCheckDisc,   stageExtract,
                                      stageRecompile, stageInstall,  stageCompilePort, stageLearn};

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(platform::toPath(path), ec);
}

// The spellings of a path to compare: as written (made absolute, . and ..
// folded) and with every link resolved.
std::vector<fs::path> spellings(const std::string& text) {
  std::vector<fs::path> forms;
  std::error_code ec;
  const fs::path path = platform::toPath(text);
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) forms.push_back(absolute.lexically_normal());
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec) forms.push_back(canonical.lexically_normal());
  return forms;
}

bool atOrInside(const fs::path& item, const fs::path& folder) {
  auto i = item.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    while (i != item.end() && i->empty()) ++i;
    if (i == item.end() || *i != part) return false;
    ++i;
  }
  return true;
}

bool exists(const std::string& path) { return somethingAt(platform::toPath(path)); }

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::toPath(path), ec);
}

}  // namespace

Build::Build(const std::string& portDirectory, const std::string& discImage, const Recipe& theRecipe,
             const Callbacks& theCallbacks)
    : portDir(portDirectory),
      image(discImage),
      recipe(theRecipe),
      callbacks(theCallbacks),
      buildDir(builder::buildDir(portDirectory)),
      generatedDir(generatedFolder(portDirectory)),
      learnDir(builder::learnDir(portDirectory)),
      learnedMarker(builder::learnedMarker(portDirectory)),
      programsDir(builder::programsDir(portDirectory)),
      vuSource(vuSourceFile(portDirectory)),
      played(playedDir(portDirectory)),
      configCopy(builder::configCopy(portDirectory)),
      recompiler(recompilerProgram(portDirectory)),
      discTool(discToolProgram(portDirectory)),
      vuCompiler(vuCompilerProgram(portDirectory)),
      runner(runnerProgram(portDirectory)),
      runtimeBuildDir(runtimeBuildFolder(portDirectory)),
      interruptedMarker(interruptionMarker(portDirectory)),
      compilingMarker(compileMarker(portDirectory)),
      toolchains(toolchainsDir(portDirectory)),
      imageIsFolder(isFolder(discImage)),
      discDir(imageIsFolder ? discImage : join(buildDir, "disc")),
      extractionMarker(builder::extractionMarker(discDir)),
      elf(join(discDir, theRecipe.bootFile)),
      childPid(theCallbacks.childPid ? *theCallbacks.childPid : ownChildPid_),
      cmakeFlags{"-DCMAKE_BUILD_TYPE=Release", "-DVORL_BUILD_STUDIO=OFF", "-DVORL_BUILD_TEST=OFF",
                 "-DVORL_BUILD_ANALYZER=OFF"} {}

void Build::say(const std::string& text) const {
  if (callbacks.onLine) callbacks.onLine(text);
}

void Build::reportFailure(const std::string& what, int result) const { say(failureLine(what, result)); }

LineFunction Build::toolOutput() const { return toolLines(callbacks); }

bool Build::keepGoing() const { return !callbacks.keepGoing || callbacks.keepGoing(); }

int Build::runWith(const std::vector<std::string>& args, const std::string& folder,
                   const std::vector<std::string>& extraEnv, int timeoutSeconds) const {
  if (!keepGoing()) return 1;
  return runTool(args, folder, extraEnv, toolOutput(), childPid, timeoutSeconds);
}

int Build::runInFolder(const std::vector<std::string>& args, const std::string& folder) const {
  return runWith(args, folder, {}, 0);
}

int Build::compileInFolder(const std::vector<std::string>& args) const {
  writeFile(compilingMarker, "compiling\n");
  const int result = runInFolder(args, "");
  removeFile(compilingMarker);
  return result;
}

ToolFunction Build::toolFunction() const {
  return [this](const std::vector<std::string>& args) { return runInFolder(args, ""); };
}

std::vector<std::string> Build::configureCommand(const std::vector<std::string>& extra) const {
  std::vector<std::string> command{cmake, "-S", portDir, "-B", buildDir};
  command.insert(command.end(), cmakeFlags.begin(), cmakeFlags.end());
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

std::string Build::jobCount() {
  const unsigned threads = std::thread::hardware_concurrency();
  return std::to_string(threads == 0 ? 4U : threads);
}

bool Build::mayRemove(const std::string& path) const {
  for (const fs::path& item : spellings(image))
    for (const fs::path& folder : spellings(path))
      if (atOrInside(item, folder)) {
        say("the disc image " + image + " lies inside " + path +
            ", which the build replaces; move the image out of the port's build folder and start again");
        return false;
      }
  return true;
}

bool run(const std::string& portDir, const std::string& discImage, const Recipe& recipe,
         const Targets& /*targets*/, const Callbacks& callbacks) {
  Build build(portDir, discImage, recipe, callbacks);

  // A build after a stopped one, or one that was killed while it compiled
  // (or linked the runner), starts its compiles clean.
  const bool marker = exists(build.interruptedMarker) || exists(build.compilingMarker);
  if (marker || (exists(build.runner) && !platform::fileIsExecutable(build.runner))) {
    build.interrupted = true;
    removeFile(build.interruptedMarker);
    removeFile(build.compilingMarker);
    if (build.mayRemove(build.runner)) removeFile(build.runner);
    build.say("an earlier build was interrupted; rebuilding what it touched");
  }

  // The only writer of the marker: however the call ends, a stop is remembered.
  const OnExit guard{[&build] {
    if (!build.callbacks.keepGoing || build.callbacks.keepGoing()) return;
    std::error_code ec;
    fs::create_directory(platform::toPath(build.buildDir), ec);
    writeFile(build.interruptedMarker, "interrupted\n");
  }};

  for (const int stage : plan(false)) {
    if (callbacks.onStep) callbacks.onStep(stage);
    if (!build.keepGoing()) return false;
    if (!stages[static_cast<std::size_t>(stage)](build)) return false;
  }

  const std::string packaged = windowsOutDir(portDir);
  if (exists(packaged) && build.mayRemove(packaged)) removeTree(platform::toPath(packaged));
  return true;
}

std::vector<int> plan(bool /*withPackage*/) { return {1, 0, 2, 3, 4, 5, 6, 7}; }

const char* stepName(int stage) {
  return stage >= 0 && stage < static_cast<int>(stageNames.size())
             ? stageNames[static_cast<std::size_t>(stage)]
             : "";
}

const char* stepNote(int stage) {
  return stage >= 0 && stage < static_cast<int>(stageNotes.size())
             ? stageNotes[static_cast<std::size_t>(stage)]
             : "";
}

int planMinutes(bool /*withPackage*/, const std::string& folder) { return isFolder(folder) ? 22 : 39; }

bool runningUnderWsl() { return false; }

bool supported() { return true; }

const char* unsupportedNote() { return "This launcher cannot build the port on this machine."; }

}  // namespace builder
