#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/handle_win32.h"
#include "platform/links.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace fs = std::filesystem;

// Only reparse points that stand for another name (symbolic links, junctions)
// count: cloud placeholders and deduplicated files are reparse points too, yet
// they are the files and folders themselves.
bool isLink(const fs::path& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(found.dwReserved0);
}

// The runtime's canonical() resolves no links here; the system knows where an
// opened file really is.
fs::path resolvedPath(const fs::path& path) {
  const Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  const DWORD size = GetFinalPathNameByHandleW(file.get(), nullptr, 0, flags);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file.get(), name.data(), size, flags);
  if (length == 0 || length >= size) return {};
  name.resize(length);
  // The ordinary form compares with paths built the ordinary way.
  return fs::path(ordinaryPath(name));
}

// No descriptor-relative calls here: each folder on the way is checked, then
// the path removed (a link itself, never what it leads to).
bool removeBelow(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  bool any = false;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (part->empty()) continue;
    if (*part == L"." || *part == L".." || part->has_root_name() || part->has_root_directory()) return false;
    if (any && isLink(at)) return false;
    at /= *part;
    any = true;
  }
  std::error_code ec;
  return any && fs::remove(at, ec);
}

}  // namespace platform
