// Optical drives on Windows: every letter from D to Z whose root the system
// reports as a CD or DVD drive, with or without a disc in it.
#include <windows.h>

#include "platform/drives.h"

namespace platform {

std::vector<std::string> opticalDrives() {
  std::vector<std::string> drives;
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_CDROM) drives.push_back(std::string(1, letter) + ":");
  }
  return drives;
}

}  // namespace platform
