// Putting generated files into the port's runtime tree. A file whose bytes did
// not change is not rewritten, so its time stamp stays and the port's own
// build does not compile it again.
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

void copyNoting(const fs::path& from, const fs::path& to, CopyFailure* failure) {
  const std::error_code error = copyOver(from, to);
  if (error && failure != nullptr && !failure->error) *failure = {platform::toUtf8(to), error};
}

}  // namespace

std::error_code copyOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Not flushed: the next install compares every file again, so one that a
  // power cut emptied is copied anew.
  return platform::copyReplacing(from, to, false);
}

namespace {

bool hasExtension(const std::string& name, const std::string& extension) {
  // A name that is all extension (".h") has none, as a path reads it.
  return name.size() > extension.size() && endsWith(name, extension);
}

}  // namespace

void installDirectory(const std::string& from, const std::string& to, const char* extension,
                      std::uint64_t& copied, std::uint64_t& left, CopyFailure* failure) {
  std::error_code ec;
  fs::create_directories(platform::toPath(to), ec);
  // Compared and opened relative to the two folders held open: an unchanged
  // install of thousands of files then walks neither long path again.
  const platform::Folder source(from), target(to);
  std::vector<platform::FolderEntry> entries;
  source.list(entries);

  FileComparer comparer;
  for (const platform::FolderEntry& entry : entries) {
    if (!isRegularFile(entry) || !hasExtension(entry.name, extension)) continue;
    if (comparer.unchanged(source, target, entry.name)) {
      ++left;
      continue;
    }
    copyNoting(platform::toPath(join(from, entry.name)), platform::toPath(join(to, entry.name)), failure);
    ++copied;
  }
}

void copyTree(const std::string& from, const std::string& to, CopyFailure* failure) {
  std::error_code ec;
  fs::create_directories(platform::toPath(to), ec);
  platform::walkFolder(from, [&](const std::string& relative, const platform::FolderEntry& entry) {
    const fs::path destination = platform::toPath(join(to, relative));
    std::error_code entryError;
    if (entry.kind == platform::EntryKind::folder) {
      fs::create_directories(destination, entryError);
    } else if (entry.kind == platform::EntryKind::file) {
      fs::create_directories(destination.parent_path(), entryError);
      copyNoting(platform::toPath(join(from, relative)), destination, failure);
    }
    return true;
  });
}

}  // namespace builder
