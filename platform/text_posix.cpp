// Bytes are bytes: paths and text pass unchanged.
#include "platform/text.h"

namespace platform {

std::filesystem::path toPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string toUtf8(const std::filesystem::path& path) { return path.native(); }

bool toUtf8Exact(const std::filesystem::path& path, std::string& out) {
  out = path.native();
  return true;
}

}  // namespace platform
