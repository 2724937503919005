#include <algorithm>
#include <filesystem>

#include "builder/internal.h"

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

}  // namespace builder
