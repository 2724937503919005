// Adds the VU programs recorded during play to a built game: gathers the
// recordings into the build tree, compiles all of them, relinks the runner.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "builder/compile_farm.h"
#include "builder/compiler_cache.h"
#include "builder/disk.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/runner.h"
#include "builder/tool_context.h"
#include "builder/vu.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// Rename first; a copy covers a store on another drive. The recording leaves
// its played folder only once it is safely in the store: the copy goes to a
// name that is no recording, is flushed, and is renamed over the target only
// when whole, so that a copy cut short (a full disk, a power cut) neither
// leaves a torn recording for the compiler nor spoils the one of that name
// already in the store.
std::error_code moveInto(const fs::path& recording, const fs::path& target) {
  std::error_code ec;
  fs::rename(recording, target, ec);
  if (!ec) return {};
  if (const std::error_code copied = platform::copyReplacing(recording, target, true)) return copied;
  fs::remove(recording, ec);
  return {};
}

int countPrograms(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(folder, entries);
  return static_cast<int>(
      std::count_if(entries.begin(), entries.end(),
                    [](const platform::FolderEntry& entry) { return startsWith(entry.name, "vu1p_"); }));
}

// Compiles every recording the port has and relinks the game; false with
// `why` filled in when either fails.
bool compileAndRelink(const PortLayout& layout, const std::vector<std::string>& unmoved,
                      const std::string& jobs, const ToolFunction& tool,
                      const std::function<void(const std::string&)>& say, std::string& why) {
  std::vector<std::string> recordings = recordingsIn(layout.learnDir);
  const std::vector<std::string> played = recordingsIn(layout.playedDir);
  recordings.insert(recordings.end(), played.begin(), played.end());
  recordings.insert(recordings.end(), unmoved.begin(), unmoved.end());

  const std::string& programs = layout.programsDir;
  const VuCompile compile =
      compileRecordings(layout.vuCompiler, programs, recordings, tool, elfArguments(layout.portDir));
  if (const std::string line = leftOutLine(compile); !line.empty()) say(line);
  if (!compile.ok) {
    why = "the VU1 compiler failed; the game keeps the programs it had";
    return false;
  }
  say(std::to_string(countPrograms(programs)) + " compiled program(s) now; relinking the game");

  if (tool({cmakeProgram(layout), "--build", layout.buildDir, "--target", "ps2EntryRunner", "-j", jobs}) == 0)
    return true;
  why = "relinking the game failed. Everything it printed is in the log.";
  return false;
}

}  // namespace

bool optimize(const std::string& portDir, const Callbacks& callbacks) {
  // Its tools heed the stop token only: the caller's keepGoing leaves them to run.
  ToolContext tools(callbacks, ToolContext::GoOn::tokenOnly);
  const auto say = [&tools](const std::string& text) { tools.say(text); };
  const PortLayout layout(portDir);
  const std::string& marker = layout.optimizePending;
  // A write of ours that found the disk full; tools.sawFullDisk when a tool said so.
  std::atomic<bool>& full = tools.sawFullDisk;
  std::string fullFolder;
  // After a failure: the line that says a disk is full, when one is.
  const auto sayIfDiskFull = [&] {
    const std::string folder =
        fullFolder.empty() ? fullFolderAfterFailure({layout.buildDir, portDir}, full) : fullFolder;
    if (!folder.empty()) say(fullDiskLine(folder, 0, "try again"));
  };
  if (!somethingAt(layout.vuCompiler) || !somethingAt(layout.cmakeCache)) {
    // Nothing to finish either: a build compiles every recording anew.
    removeTree(marker);
    say("this game has not been built here, so there is nothing to add the programs to");
    return false;
  }

  // The build folder keeps the launcher its build gave it; the compiles go
  // with the same cache settings, and the same farm behind the cache.
  bool cacheWorks = false;
  const std::string cmakeCacheText = readFile(layout.cmakeCache);
  if (compilerCacheWanted()) {
    const CompilerCache cache =
        tools.useCompilerCache(layout, cmakeCacheValue(cmakeCacheText, "CMAKE_CXX_COMPILER"));
    if (!cache.why.empty() && !cache.program.empty())
      say("the compile goes on without a compiler cache: " + cache.why);
    cacheWorks = cache.working;
  }
  const CompileFarm farm = tools.useCompileFarm(cacheWorks && hasLauncher(cmakeCacheText));
  const ToolFunction tool = [&tools](const std::vector<std::string>& args) { return tools.run(args, ""); };

  const std::string& store = layout.playedDir;
  std::error_code ec;
  fs::create_directories(platform::toPath(store), ec);
  // Once recordings leave the played folders nothing else says that they wait
  // to be compiled: the marker does, until the compile and the relink have run
  // to their end. A run that is killed outright leaves it behind.
  // Nothing is moved on a full disk: the recordings stay where play left them.
  if (const std::error_code error = writeDurably(marker, "optimizing\n"); platform::meansDiskFull(error)) {
    fullFolder = store;
    say("cannot write " + marker);
    sayIfDiskFull();
    return false;
  }
  int gathered = 0;
  // A recording that cannot be moved is compiled from where it is; it stays
  // there for the next optimize too.
  std::vector<std::string> unmoved;
  for (const std::string& folder : playedFolders(portDir)) {
    for (const std::string& recording : recordingsIn(folder)) {
      ++gathered;
      const fs::path from = platform::toPath(recording);
      if (const std::error_code error = moveInto(from, platform::toPath(store) / from.filename())) {
        if (platform::meansDiskFull(error)) full = true;
        say("could not move " + recording + " into " + store + "; it is compiled from where it is");
        unmoved.push_back(recording);
      }
    }
    fs::remove(platform::toPath(join(folder, "PENDING")), ec);
  }
  say(std::to_string(gathered) + " new recording(s) from play");

  // The work stays pending until the game is relinked with it: a failed or
  // stopped compile or relink is finished by the next optimize or play.
  std::string why;
  if (compileAndRelink(layout, unmoved, farm.jobs, tool, say, why)) {
    removeTree(marker);
    return true;
  }
  say(why);
  // A stop says nothing about the disk.
  if (callbacks.stopToken == nullptr || !callbacks.stopToken->stopped()) sayIfDiskFull();
  return false;
}

}  // namespace builder
