// Putting generated files into the port's runtime tree. A file whose bytes did
// not change is not rewritten, so its time stamp stays and the port's own
// build does not compile it again.
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "platform/files.h"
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

void installDirectory(const std::string& from, const std::string& to, const char* extension,
                      std::uint64_t& copied, std::uint64_t& left, CopyFailure* failure) {
  const fs::path target = platform::toPath(to);
  const fs::path wanted = platform::toPath(extension);
  std::error_code ec;
  fs::create_directories(target, ec);

  FileComparer comparer;
  for (fs::directory_iterator it(platform::toPath(from), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (!it->is_regular_file(entryError)) continue;
    const fs::path& source = it->path();
    if (source.extension().native() != wanted.native()) continue;
    const fs::path destination = target / source.filename();

    // A size difference decides without reading either file, and a size that
    // cannot be read (nothing there, say) matches nothing; two empty files
    // are the same without opening either.
    std::error_code sourceError, destinationError;
    const std::uintmax_t size = it->file_size(sourceError);
    bool identical =
        fs::file_size(destination, destinationError) == size && !sourceError && !destinationError;
    if (identical && size > 0) identical = comparer.same(destination, source);
    if (identical) {
      ++left;
      continue;
    }
    copyNoting(source, destination, failure);
    ++copied;
  }
}

void copyTree(const std::string& from, const std::string& to, CopyFailure* failure) {
  const fs::path source = platform::toPath(from);
  const fs::path target = platform::toPath(to);
  std::error_code ec;
  fs::create_directories(target, ec);
  for (fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path destination = target / it->path().lexically_relative(source);
    std::error_code entryError;
    if (it->is_directory(entryError)) {
      fs::create_directories(destination, entryError);
    } else if (it->is_regular_file(entryError)) {
      fs::create_directories(destination.parent_path(), entryError);
      copyNoting(it->path(), destination, failure);
    }
  }
}

}  // namespace builder
