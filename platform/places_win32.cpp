// Places on Windows: the profile folder, then every drive letter there is.
#include <windows.h>

#include <shlobj.h>

#include "platform/places.h"
#include "platform/utf16_win32.h"

namespace platform {

// Asks Windows for the profile folder and turns the drive bit mask into browser entries, each
// labelled with its root and, for disc and removable drives, its kind.
std::string homeFolder() {
  PWSTR path = nullptr;
  std::string home;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path) == S_OK) home = narrow(path);
  // Freed on failure too; a null pointer is ignored.
  CoTaskMemFree(path);
  return home;
}

std::vector<Place> browsePlaces() {
  std::vector<Place> places;
  if (const std::string home = homeFolder(); !home.empty()) places.push_back({"Home", home});
  const DWORD drives = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A, so a mask of 12 lists C and D.
    if (!(drives & (1u << i))) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    const UINT type = GetDriveTypeW(widen(root).c_str());
    const char* kind = type == DRIVE_CDROM ? " (disc drive)" : type == DRIVE_REMOVABLE ? " (removable)" : "";
    places.push_back({root + kind, root});
  }
  return places;
}

}  // namespace platform
