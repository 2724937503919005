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
std::string cmakeCacheFile(const std::string& portDir) { return join(portDir, "build/CMakeCache.txt"); }
std::string vuCompiler(const std::string& portDir) { return join(portDir, "build/vorlRuntime/vu1_recomp"); }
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

std::string fetchedCmake(const std::string& portDir) {
  const bool windowsHost = std::string(platform::executableSuffix()) == ".exe";
  return join(toolchainsDir(portDir), windowsHost ? "cmake-3.31.6-windows-x86_64/bin/cmake.exe"
                                                  : "cmake-3.31.6-linux-x86_64/bin/cmake");
}

}  // namespace builder
