// Where a player keeps disc images, as a folder browser offers them to start
// from: the home folder, then the drives (Windows) or the mounted removable
// media (Linux: /media/<user>/*, /run/media/<user>/*, /mnt/*).
#pragma once

#include <string>
#include <vector>

namespace platform {

struct Place {
  std::string label;
  std::string path;  // UTF-8
};

// The user's home folder; "" when the system names none.
std::string homeFolder();
// The home folder first, then the drives or media there are now.
std::vector<Place> browsePlaces();

}  // namespace platform
