// Disc drives and image files to offer the user as the disc to read.
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "builder/discs.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "platform/drives.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool isImageName(const fs::path& name) {
  // extension() already gives nothing for a name like ".iso" whose only dot
  // starts it.
  const std::string extension = lowerAscii(platform::toUtf8(name.extension()));
  if (extension.size() != 4) return false;
  constexpr std::array<const char*, 4> kinds{".iso", ".bin", ".cue", ".chd"};
  return std::find(kinds.begin(), kinds.end(), extension) != kinds.end();
}

// The image files directly inside `folder`, in path order (upper case before
// lower case); nothing when it is not a readable folder.
std::vector<fs::path> imagesIn(const fs::path& folder) {
  std::vector<fs::path> images;
  const std::string text = platform::toUtf8(folder);
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(text, entries);
  // Names that cannot be written as UTF-8 are not listed: the path offered
  // for one could not open it.
  for (const platform::FolderEntry& entry : entries)
    if (isRegularFile(entry) && isImageName(platform::toPath(entry.name)))
      images.push_back(platform::toPath(appendPath(text, entry.name)));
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
