// Putting generated files into the port's runtime tree. A file whose bytes did
// not change is not rewritten, so its time stamp stays and the port's own
// build does not compile it again.
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

void copyOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) return;
  // The Windows build's copy_file takes any two files of one drive for the
  // same file and refuses to overwrite. Only a file gives way, and the
  // source stays, so nothing is lost if the second copy fails too.
  if (!fs::is_regular_file(fs::symlink_status(to, ec)) || !fs::remove(to, ec)) return;
  fs::copy_file(from, to, ec);
}

void installDirectory(const std::string& from, const std::string& to, const char* extension,
                      std::uint64_t& copied, std::uint64_t& left) {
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
    copyOver(source, destination);
    ++copied;
  }
}

void copyTree(const std::string& from, const std::string& to) {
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
      copyOver(it->path(), destination);
    }
  }
}

}  // namespace builder
