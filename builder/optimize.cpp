// Adds the VU programs recorded during play to a built game: gathers the
// recordings into the build tree, compiles all of them, relinks the runner.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "builder/internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// The CMake that the toolchain stage fetches for this host, else the one on PATH.
std::string cmakeProgram(const std::string& source) {
  const bool windowsHost = std::string(platform::executableSuffix()) == ".exe";
  const std::string fetched =
      join(toolchainsDir(source),
           windowsHost ? "cmake-3.31.6-windows-x86_64/bin/cmake.exe" : "cmake-3.31.6-linux-x86_64/bin/cmake");
  return somethingAt(fetched) ? fetched : "cmake";
}

// Rename first; a copy covers a store on another drive. The recording leaves
// its played folder only once it is safely in the store. The copy goes to a
// name that is no recording and is renamed over the target only when whole:
// a copy cut short (a full disc) must neither leave a torn recording for the
// compiler nor spoil the one of that name already in the store.
bool moveInto(const std::string& recording, const std::string& target) {
  std::error_code ec;
  fs::rename(recording, target, ec);
  if (!ec) return true;
  const std::string partial = target + ".partial";
  std::error_code ignored;
  fs::remove(partial, ignored);
  fs::copy_file(recording, partial, ec);
  if (!ec) fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ignored);
    return false;
  }
  fs::remove(recording, ec);
  return true;
}

int countPrograms(const std::string& folder) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("vu1p_", 0) == 0) ++count;
  return count;
}

}  // namespace

bool optimize(const std::string& source, const Callbacks& callbacks) {
  const auto say = [&callbacks](const std::string& text) {
    if (callbacks.onLine) callbacks.onLine(text);
  };
  const std::string buildDir = join(source, "build");
  const std::string cmake = cmakeProgram(source);
  const std::string compiler = join(buildDir, "vorlRuntime/vu1_recomp") + platform::executableSuffix();
  if (!somethingAt(compiler) || !somethingAt(join(buildDir, "CMakeCache.txt"))) {
    say("this game has not been built here, so there is nothing to add the programs to");
    return false;
  }

  std::atomic<int> localSlot{0};
  std::atomic<int>& slot = callbacks.childPid ? *callbacks.childPid : localSlot;
  const ToolFunction tool = [&callbacks, &slot](const std::vector<std::string>& args) {
    return runTool(args, "", {}, toolLines(callbacks), slot, 0);
  };

  const std::string store = playedDir(source);
  std::error_code ec;
  fs::create_directories(store, ec);
  int gathered = 0;
  for (const std::string& folder : playedFolders(source)) {
    for (const std::string& recording : recordingsIn(folder)) {
      ++gathered;
      if (!moveInto(recording, join(store, fs::path(recording).filename().string())))
        say("could not move " + recording + " into " + store + "; it stays where it is");
    }
    fs::remove(join(folder, "PENDING"), ec);
  }
  say(std::to_string(gathered) + " new recording(s) from play");

  std::vector<std::string> recordings = recordingsIn(join(buildDir, "vu1_learn"));
  const std::vector<std::string> played = recordingsIn(store);
  recordings.insert(recordings.end(), played.begin(), played.end());

  const std::string programs = join(buildDir, "vu1");
  if (!compilePrograms(compiler, programs, recordings, tool, elfArguments(source))) {
    say("the VU1 compiler failed; the game keeps the programs it had");
    return false;
  }
  say(std::to_string(countPrograms(programs)) + " compiled program(s) now; relinking the game");

  const unsigned threads = std::thread::hardware_concurrency();
  if (tool({cmake, "--build", buildDir, "--target", "ps2EntryRunner", "-j",
            std::to_string(threads == 0 ? 4U : threads)}) == 0)
    return true;
  say("relinking the game failed. Everything it printed is in the log.");
  return false;
}

}  // namespace builder
