// Disc drives and image files to offer the user as the disc to read.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "builder/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool isImageName(const fs::path& name) {
  // extension() already gives nothing for a name like ".iso" whose only dot
  // starts it.
  std::string extension = platform::toUtf8(name.extension());
  if (extension.size() != 4) return false;
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::array<const char*, 4> kinds{".iso", ".bin", ".cue", ".chd"};
  return std::find(kinds.begin(), kinds.end(), extension) != kinds.end();
}

// The image files directly inside `folder`, in path order (upper case before
// lower case); nothing when it is not a readable folder.
std::vector<fs::path> imagesIn(const fs::path& folder) {
  std::vector<fs::path> images;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return images;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    std::string name;
    // A name that cannot be written as UTF-8 could not be opened by the path
    // offered for it.
    if (isImageName(it->path().filename()) && it->is_regular_file(typeError) &&
        platform::toUtf8Exact(it->path(), name))
      images.push_back(it->path());
  }
  std::sort(images.begin(), images.end());
  return images;
}

}  // namespace

std::vector<Source> findSources(const std::string& folder, const DriveProbe& probe) {
  std::vector<Source> sources;
  if (probe) {
    for (const std::string& drive : probe())
      sources.push_back(Source{drive, drive + "  (disc drive)", false});
  }
  const fs::path root = platform::toPath(folder);
  for (const fs::path& searched : {root / "discs", root}) {
    for (const fs::path& image : imagesIn(searched))
      sources.push_back(Source{platform::toUtf8(image), platform::toUtf8(image.filename()), false});
  }
  return sources;
}

std::vector<Source> findSources(const std::string& folder) {
  return findSources(folder, platform::opticalDrives);
}

}  // namespace builder
