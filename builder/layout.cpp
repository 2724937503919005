/*
 * Turns the text of a port folder into the paths the builder works with, joined in one pass of the
 * constructor. The toolchains folder lies beside the port, and the constructor joins it with the
 * relative program paths that the small functions further down return for this host. Whether a
 * program exists is tested only when one is chosen to run, where a missing copy gives way to a
 * bare name for PATH. The constructor uses its text as given, so portFolder belongs before it.
 */
#include "builder/layout.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "platform/executables.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace builder {

// The header's extern declarations give these constants external linkage; without them a const
// pointer at namespace scope would be private to this file.
const char* const achievementsName = "achievements.toml";
const char* const promptsName = "prompts";
const char* const buildFolderName = "build";
const char* const distFolderName = "dist";
const char* const gamesFolderName = "games";
const char* const generatedFolderName = "generated";
const char* const runtimeIncludeFolder = "vorlRuntime/include";
const char* const runnerSourceFolder = "vorlRuntime/src/runner";

namespace {

// The folder that holds the port folder: "src/." and "src/" name src itself.
std::string parentOf(const std::string& portDir) {
  // Not lexically_normal: the Windows runtime breaks the long-path form with it.
  std::filesystem::path path = platform::toPath(portDir);
  // Peels empty and "." endings one at a time: "/home/src/./" becomes "/home/src/.", then
  // "/home/src", whose parent is "/home". The relative-path test ends the loop at a root, which is
  // its own parent. A ".." ending is not folded.
  while (path.has_relative_path() && (!path.has_filename() || path.filename() == platform::toPath(".")))
    path = path.parent_path();
  std::string parent = platform::toUtf8(path.parent_path());
  std::replace(parent.begin(), parent.end(), '\\', '/');
  return parent;
}

std::string toolchainsBeside(const std::string& portDir) { return join(parentOf(portDir), "toolchains"); }

}  // namespace

// Members are initialised in the order the struct declares them, whatever the order here.
// buildDir, runtimeBuildDir, builtRunner, both package folders and toolchains are read by later
// members, so their declarations must stay ahead of those.
PortLayout::PortLayout(const std::string& port)
    : portDir(port),
      buildDir(join(port, buildFolderName)),
      generatedDir(join(buildDir, generatedFolderName)),
      learnDir(join(port, "build/vu1_learn")),
      learnedMarker(join(port, "build/vu1_learn/.vorl-learned")),
      programsDir(join(port, "build/vu1")),
      playedDir(join(port, "build/vu_played")),
      optimizePending(join(port, "build/vu_played/.vorl-optimize-pending")),
      vuSource(join(port, "build/.vorl-vu-source")),
      configCopy(join(port, "build/kop_clean.toml")),
      builtGameDir(join(port, "build/disc")),
      builtGameImage(appendPath(appendPath(port, buildFolderName), "disc")),
      recompiler(join(port, "build/vorlRecomp/elfmill") + platform::executableSuffix()),
      discTool(join(port, "build/vorlBuilder/vorl_iso") + platform::executableSuffix()),
      vuCompiler(join(port, "build/vorlRuntime/vu1_recomp") + platform::executableSuffix()),
      runtimeBuildDir(join(port, "build/vorlRuntime")),
      builtRunner(join(port, "build/vorlRuntime/ps2EntryRunner")),
      runner(builtRunner + platform::executableSuffix()),
      portableFile(join(port, "build/vorlRuntime/portable.txt")),
      runtimeAchievements(join(runtimeBuildDir, achievementsName)),
      runtimePrompts(join(runtimeBuildDir, promptsName)),
      interruptedMarker(join(port, "build/.vorl-build-interrupted")),
      compilingMarker(join(port, "build/.vorl-compiling")),
      buildMarker(join(port, "build/.vorl-built")),
      lockFile(join(port, "build/.vorl-lock")),
      cmakeCache(join(port, "build/CMakeCache.txt")),
      cmakeFilesDir(join(port, "build/CMakeFiles")),
      installScript(join(port, "build/cmake_install.cmake")),
      packageWorkDir(join(port, "build/.vorl-package")),
      ninjaLog(join(port, "build/.ninja_log")),
      compilerCacheLog(join(port, "build/.vorl-compiler-cache")),
      compilerCacheProbe(join(port, "build/.vorl-cache-probe")),
      log(appendPath(appendPath(port, buildFolderName), "vorl_build.log")),
      previousLog(appendPath(appendPath(port, buildFolderName), "vorl_build.log.1")),
      commandsFile(appendPath(appendPath(port, buildFolderName), "vorl_build.commands")),
      runtimeIncludeDir(join(port, runtimeIncludeFolder)),
      runnerSourceDir(join(port, runnerSourceFolder)),
      sourceRevisionFile(appendPath(port, "SOURCE_REVISION")),
      gamesDir(join(port, gamesFolderName)),
      supportFile(appendPath(port, "vorl_build-report.zip")),
      windowsOutDir(join(join(port, distFolderName), "windows")),
      linuxOutDir(join(join(port, distFolderName), "linux")),
      packageDir(windowsHost() ? windowsOutDir : linuxOutDir),
      portPlayedDirs{join(port, "build/vorlRuntime/config/vu_learn"),
                     join(port, "dist/windows/config/vu_learn"), join(port, "dist/linux/config/vu_learn")},
      toolchains(toolchainsBeside(port)),
      fetchedCmake(join(toolchains, fetchedCmakeIn(windowsHost()))),
      fetchedNinja(join(toolchains, fetchedNinjaIn(windowsHost()))),
      fetchedCompilerCache(join(toolchains, fetchedCompilerCacheIn(windowsHost()))),
      compilerBin(join(toolchains, fetchedCompilerBin())) {}

// On Windows "C:\" must keep its separator, because "C:" alone means the current folder of that
// drive. Elsewhere a backslash can be part of a name, so it is trimmed on Windows only.
std::string portFolder(const std::string& given) {
  if (given.empty()) return given;
  std::string path = platform::absolutePath(given);
  // "src/" names src itself; a root keeps its separator.
  while (path.size() > 1 && (path.back() == '/' || (windowsHost() && path.back() == '\\')) &&
         platform::toPath(path).has_relative_path())
    path.pop_back();
  return path;
}

std::string extractionMarker(const std::string& discFolder) { return join(discFolder, ".vorl-extracted"); }

// The std::string makes == compare characters; two bare C strings would be compared by address.
bool windowsHost() { return std::string(platform::executableSuffix()) == ".exe"; }

// The folder name must match what is unpacked under toolchains: with a mismatch cmakeProgram finds
// nothing there and quietly falls back to PATH.
std::string fetchedCmakeIn(bool forWindows) {
  return forWindows ? "cmake-3.31.6-windows-x86_64/bin/cmake.exe" : "cmake-3.31.6-linux-x86_64/bin/cmake";
}
// Both hosts share one folder and differ only in the file name, unlike CMake and ccache, which
// have a folder for each host.
std::string fetchedNinjaIn(bool forWindows) {
  return forWindows ? "ninja-1.12.1/ninja.exe" : "ninja-1.12.1/ninja";
}

std::string fetchedCompilerCacheIn(bool forWindows) {
  return forWindows ? "ccache-4.10.2-windows-x86_64/ccache.exe" : "ccache-4.10.2-linux-x86_64/ccache";
}

// Takes no host, so compilerBin is filled in on Linux as well.
std::string fetchedCompilerBin() { return "llvm-mingw-20241217-ucrt-x86_64/bin"; }

// The launcher's view of the same places.
std::string builtRunner(const std::string& portDir) { return PortLayout(portDir).builtRunner; }
// Returned by value because the temporary layout is gone when the call ends. Code that needs
// several places should keep one PortLayout, as each call here builds them all.
std::string builtGameDir(const std::string& portDir) { return PortLayout(portDir).builtGameDir; }
std::string windowsOutDir(const std::string& portDir) { return PortLayout(portDir).windowsOutDir; }

// Looks at the disk on each call, so a CMake fetched after the layout was made is still found.
std::string cmakeProgram(const PortLayout& layout) {
  return somethingAt(layout.fetchedCmake) ? layout.fetchedCmake : "cmake";
}

std::string tarProgram() {
  const std::string systemRoot = environmentText("SystemRoot");
  // An empty SystemRoot would leave "\System32\tar.exe", a path from the root of the current
  // drive, so it counts as no system tar.
  if (windowsHost() && !systemRoot.empty() && somethingAt(systemRoot + "\\System32\\tar.exe"))
    return systemRoot + "\\System32\\tar.exe";
  return "tar";
}

}  // namespace builder
