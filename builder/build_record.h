// The build record and the up-to-date rule: what the last complete build
// left in the build folder, and whether the game there is current.
#pragma once

#include <string>

namespace builder {

// What the last complete build recorded in the build marker.
struct BuildRecord {
  std::string image;
  std::string gameId;
  std::string revision;  // SOURCE_REVISION's first line then
};
BuildRecord readBuildRecord(const std::string& portDir);
// A file play can start as the game: a regular file (not a folder, not a
// link), at least 1 MiB, that the system lets us execute.
bool usableRunner(const std::string& path);
// A usable runner is there and was built from this revision of the port.
bool gameUpToDate(const std::string& portDir);
// The game the last build made, else the one the extracted disc's boot file
// names: what a rebuild of an outdated game builds.
std::string rebuildGameId(const std::string& portDir);

}  // namespace builder
