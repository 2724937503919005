#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/links.h"

namespace platform {

namespace fs = std::filesystem;

bool isLink(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

fs::path resolvedPath(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? fs::path() : resolved;
}

bool removeBelow(const fs::path& root, const fs::path& relative) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == ".." || part == "/") return false;
    parts.push_back(part.native());
  }
  if (parts.empty()) return false;
  // Each folder is opened from the one before without following a link, and
  // the last element is unlinked from its folder's descriptor: a link there
  // goes itself.
  Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; folder.valid() && i + 1 < parts.size(); ++i)
    folder.reset(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return false;
  const char* last = parts.back().c_str();
  if (::unlinkat(folder.get(), last, 0) == 0) return true;
  // Linux says EISDIR for a folder, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  return ::unlinkat(folder.get(), last, AT_REMOVEDIR) == 0;
}

}  // namespace platform
