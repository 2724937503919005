#include <algorithm>
#include <filesystem>

#include "builder/internal.h"
#include "platform/platform.h"

namespace builder {

std::string builtRunner(const std::string& portDir) {
  return join(portDir, "build/vorlRuntime/ps2EntryRunner");
}
std::string builtGameDir(const std::string& portDir) { return join(portDir, "build/disc"); }
std::string windowsOutDir(const std::string& portDir) { return join(portDir, "dist/windows"); }
std::string playedDir(const std::string& portDir) { return join(portDir, "build/vu_played"); }
std::string vuSourceFile(const std::string& portDir) { return join(portDir, "build/.vorl-vu-source"); }

std::string toolchainsDir(const std::string& portDir) {
  std::string parent = std::filesystem::path(portDir).parent_path().string();
  std::replace(parent.begin(), parent.end(), '\\', '/');
  return join(parent, "toolchains");
}

std::string buildFolder(const std::string& portDir) { return join(portDir, "build"); }
std::string generatedFolder(const std::string& portDir) { return join(portDir, "build/generated"); }
std::string learnFolder(const std::string& portDir) { return join(portDir, "build/vu1_learn"); }
std::string learnedMarker(const std::string& portDir) {
  return join(portDir, "build/vu1_learn/.vorl-learned");
}
std::string programsFolder(const std::string& portDir) { return join(portDir, "build/vu1"); }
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
std::string runtimeBuildFolder(const std::string& portDir) { return join(portDir, "build/vorlRuntime"); }
std::string interruptionMarker(const std::string& portDir) {
  return join(portDir, "build/.vorl-build-interrupted");
}
std::string buildMarker(const std::string& portDir) { return join(portDir, "build/.vorl-built"); }
std::string sourceRevisionFile(const std::string& portDir) { return appendPath(portDir, "SOURCE_REVISION"); }
std::string extractionMarker(const std::string& discFolder) { return join(discFolder, ".vorl-extracted"); }
std::string cmakeCache(const std::string& portDir) { return join(portDir, "build/CMakeCache.txt"); }
std::string cmakeFilesFolder(const std::string& portDir) { return join(portDir, "build/CMakeFiles"); }

}  // namespace builder
