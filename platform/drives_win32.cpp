// Optical drives on Windows: every letter from D to Z whose root the system
// reports as a CD or DVD drive, with or without a disc in it.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

std::vector<std::string> opticalDrives() {
  std::vector<std::string> drives;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    if (GetDriveTypeA(root.c_str()) == DRIVE_CDROM) drives.push_back(std::string(1, letter) + ":");
  }
  return drives;
}

}  // namespace platform
