// The machine's optical drives, where a player's discs are read from.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Names of the optical drives: "E:" style on Windows, device paths on Linux.
std::vector<std::string> opticalDrives();

}  // namespace platform
