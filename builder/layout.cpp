// The one place that names the fixed paths of a port directory. Paths are
// joined with a slash and never normalised, so a port directory given with a
// trailing separator gives two in a row ("src//build"), used as they are.
#include <algorithm>
#include <filesystem>

#include "builder/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace builder {

std::string buildDir(const std::string& portDir) { return join(portDir, "build"); }
std::string learnDir(const std::string& portDir) { return join(portDir, "build/vu1_learn"); }
std::string programsDir(const std::string& portDir) { return join(portDir, "build/vu1"); }
std::string playedDir(const std::string& portDir) { return join(portDir, "build/vu_played"); }
std::string optimizePendingMarker(const std::string& portDir) {
  return join(portDir, "build/vu_played/.vorl-optimize-pending");
}
std::string vuSourceFile(const std::string& portDir) { return join(portDir, "build/.vorl-vu-source"); }

std::string builtRunner(const std::string& portDir) {
  return join(portDir, "build/vorlRuntime/ps2EntryRunner");
}
std::string builtGameDir(const std::string& portDir) { return join(portDir, "build/disc"); }
std::string windowsOutDir(const std::string& portDir) { return join(portDir, "dist/windows"); }

std::vector<std::string> portPlayedFolders(const std::string& portDir) {
  return {join(portDir, "build/vorlRuntime/config/vu_learn"), join(portDir, "dist/windows/config/vu_learn"),
          join(portDir, "dist/linux/config/vu_learn")};
}

std::string toolchainsDir(const std::string& portDir) {
  std::string parent = platform::toUtf8(platform::toPath(portDir).parent_path());
  std::replace(parent.begin(), parent.end(), '\\', '/');
  return join(parent, "toolchains");
}

std::string generatedFolder(const std::string& portDir) { return join(portDir, "build/generated"); }
std::string learnedMarker(const std::string& portDir) {
  return join(portDir, "build/vu1_learn/.vorl-learned");
}
std::string configCopy(const std::string& portDir) { return join(portDir, "build/kop_clean.toml"); }
std::string recompilerProgram(const std::string& portDir) {
  return join(portDir, "build/vorlRecomp/elfmill") + platform::executableSuffix();
}
std::string discToolProgram(const std::string& portDir) {
  return join(portDir, "build/vorlBuilder/vorl_iso") + platform::executableSuffix();
}
std::string vuCompilerProgram(const std::string& portDir) {
  return join(portDir, "build/vorlRuntime/vu1_recomp") + platform::executableSuffix();
}
std::string runnerProgram(const std::string& portDir) {
  return builtRunner(portDir) + platform::executableSuffix();
}
std::string runtimeIncludeFolder(const std::string& portDir) { return join(portDir, "vorlRuntime/include"); }
std::string runnerSourceFolder(const std::string& portDir) { return join(portDir, "vorlRuntime/src/runner"); }
std::string runtimeBuildFolder(const std::string& portDir) { return join(portDir, "build/vorlRuntime"); }
std::string interruptionMarker(const std::string& portDir) {
  return join(portDir, "build/.vorl-build-interrupted");
}
std::string compileMarker(const std::string& portDir) { return join(portDir, "build/.vorl-compiling"); }
std::string buildMarker(const std::string& portDir) { return join(portDir, "build/.vorl-built"); }
std::string sourceRevisionFile(const std::string& portDir) { return appendPath(portDir, "SOURCE_REVISION"); }
std::string extractionMarker(const std::string& discFolder) { return join(discFolder, ".vorl-extracted"); }
std::string cmakeCache(const std::string& portDir) { return join(portDir, "build/CMakeCache.txt"); }
std::string cmakeFilesFolder(const std::string& portDir) { return join(portDir, "build/CMakeFiles"); }

std::string portableFile(const std::string& portDir) {
  return join(portDir, "build/vorlRuntime/portable.txt");
}

bool windowsHost() { return std::string(platform::executableSuffix()) == ".exe"; }

std::string fetchedCmakeIn(bool forWindows) {
  return forWindows ? "cmake-3.31.6-windows-x86_64/bin/cmake.exe" : "cmake-3.31.6-linux-x86_64/bin/cmake";
}
std::string fetchedNinjaIn(bool forWindows) {
  return forWindows ? "ninja-1.12.1/ninja.exe" : "ninja-1.12.1/ninja";
}
std::string fetchedCmake(const std::string& portDir) {
  return join(toolchainsDir(portDir), fetchedCmakeIn(windowsHost()));
}
std::string fetchedNinja(const std::string& portDir) {
  return join(toolchainsDir(portDir), fetchedNinjaIn(windowsHost()));
}

}  // namespace builder
