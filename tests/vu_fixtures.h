// Pieces that the VU recording and optimize tests share.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "platform/text.h"
#include "support.h"

namespace vu_fixtures {

// Every entry below `root`, by relative path with forward slashes: a file's
// bytes, or "<dir>". Empty when nothing is there.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code ec;
  const fs::path top = platform::toPath(root);
  if (!fs::is_directory(top, ec)) return entries;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    std::string relative = platform::toUtf8(fs::relative(it->path(), top, ec));
    for (char& c : relative)
      if (c == '\\') c = '/';
    entries[relative] =
        it->is_directory(ec) ? "<dir>" : testing_support::readTextFile(platform::toUtf8(it->path()));
  }
  return entries;
}

// The path as a directory listing of `folder` names `name`.
inline std::string listed(const std::string& folder, const std::string& name) {
  return platform::toUtf8(platform::toPath(folder) / platform::toPath(name));
}

}  // namespace vu_fixtures
