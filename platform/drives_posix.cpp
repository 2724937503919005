// Optical drives on POSIX: the SCSI optical block devices of Linux, by their
// device path. Other systems name no such devices and report none.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/drives.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// "sr" followed by digits only: sr0, sr12.
bool isOpticalName(const std::string& name) {
  return name.size() > 2 && name.compare(0, 2, "sr") == 0 &&
         name.find_first_not_of("0123456789", 2) == std::string::npos;
}

}  // namespace

std::vector<std::string> opticalDrives() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (isOpticalName(name) && it->is_block_file(typeError)) names.push_back(name);
  }
  // sr2 before sr10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> drives;
  for (const std::string& name : names) drives.push_back("/dev/" + name);
  return drives;
}

}  // namespace platform
