#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace platform {

bool isLink(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace platform
