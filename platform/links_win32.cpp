#include <windows.h>

#include <filesystem>

#include "platform/platform.h"

namespace platform {

// Only reparse points that stand for another name (symbolic links, junctions)
// count: cloud placeholders and deduplicated files are reparse points too, yet
// they are the files and folders themselves.
bool isLink(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(found.dwReserved0);
}

}  // namespace platform
