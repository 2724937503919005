/*
 * Replaces, copies, removes and creates files, and reports free space. replaceFile and
 * copyReplacing differ in the fill step they hand to replaceThrough, which writes a neighbour file
 * and renames it over the target; detail::NewFile and detail::renameOver do the system's part.
 * writePrivateFile instead creates its file under the final name, after clearForOwnFile has made
 * way. A list of folders shared under a mutex lets replaceThrough and freeSpace act as if a disk
 * were full.
 */
#include "platform/files.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files_internal.h"
#include "platform/folders.h"
#include "platform/links.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::mutex simulatedMutex;
std::vector<fs::path> simulatedFolders;  // guarded by simulatedMutex

fs::path comparable(const fs::path& path) { return comparablePath(toUtf8(path)); }

// Tells by path elements, not by text: with /a/b listed, /a/b/c gives "c" and is inside, /a/b
// itself gives "." and is inside, /a/bc gives "../bc" and is not. An empty result means the paths
// share no root.
bool onSimulatedFullDisk(const fs::path& path) {
  const fs::path here = comparable(path);
  const std::lock_guard<std::mutex> lock(simulatedMutex);
  for (const fs::path& folder : simulatedFolders) {
    const fs::path relative = here.lexically_relative(folder);
    if (!relative.empty() && *relative.begin() != "..") return true;
  }
  return false;
}

const std::error_code diskFull = std::make_error_code(std::errc::no_space_on_device);

// A new file beside `path` that `fill` writes, then (durable) flushed, then
// renamed over `path`.
template <typename Fill>
std::error_code replaceThrough(const fs::path& path, bool durable, const std::function<void()>& beforeRename,
                               Fill fill) {
  if (onSimulatedFullDisk(path)) return diskFull;
  // Formed as text, so that a name that grows past the Windows limit takes
  // the long form.
  const fs::path fresh = toPath(toUtf8(path) + ".tmp");
  std::error_code ignored;
  // A crash's leftover, or a link that would be written through.
  fs::remove(fresh, ignored);
  std::error_code error;
  {
    // The block closes the file on failure too, before the removal below, which Windows can refuse
    // for an open file.
    detail::NewFile file(fresh);
    if (file.error()) return file.error();
    // The order matters: close may be the first step to report a failed write, so the rename waits
    // for it. An error set by fill itself, such as a failed read, is kept over the file's own.
    const bool written = fill(file, error) && (!durable || file.flush()) && file.close();
    if (!written && !error) error = file.error();
  }
  if (!error && beforeRename) beforeRename();
  if (!error) error = detail::renameOver(fresh, path);
  if (error) {
    fs::remove(fresh, ignored);
    return error;
  }
  // A bare name such as "list" has no parent path; its folder is the current one.
  if (durable) flushFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return {};
}

}  // namespace

std::error_code replaceFile(const fs::path& path, std::string_view bytes,
                            const std::function<void()>& beforeRename) {
  return replaceThrough(path, true, beforeRename, [bytes](detail::NewFile& file, std::error_code&) {
    return file.write(bytes.data(), bytes.size());
  });
}

std::error_code copyReplacing(const fs::path& from, const fs::path& to, bool durable) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    // The stream does not say why it failed to open, so the file's status has to supply a reason.
    std::error_code ec;
    const fs::file_status status = fs::status(from, ec);
    if (ec) return ec;
    return std::make_error_code(fs::is_directory(status) ? std::errc::is_a_directory
                                                         : std::errc::permission_denied);
  }
  return replaceThrough(to, durable, {}, [&in](detail::NewFile& file, std::error_code& error) {
    constexpr std::size_t block = 256 * 1024;
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(block);
    for (;;) {
      in.read(buffer.get(), static_cast<std::streamsize>(block));
      // Asked before the count, since a failed read would otherwise pass for the end and a
      // shortened copy would be renamed into place.
      if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return false;
      }
      const auto got = static_cast<std::size_t>(in.gcount());
      // A short last block still counts: 600 KiB arrives as 256, 256 and 88, and the next read
      // gives 0.
      if (got == 0) return true;
      if (!file.write(buffer.get(), got)) return false;
    }
  });
}

std::error_code removeDurably(const fs::path& path) {
  std::error_code ec;
  // remove returns false when nothing was there, so the folder is flushed only after a real
  // removal.
  if (fs::remove(path, ec)) flushFolder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
  return ec;
}

std::error_code clearForOwnFile(const fs::path& path) {
  std::error_code ec;
  // The Windows runtime's status follows links, so a link is asked about first.
  const bool link = isLink(path);
  if (!link) {
    const fs::file_status status = fs::symlink_status(path, ec);
    // A missing file may come back as an error too; here it means the way is clear.
    if (ec) return status.type() == fs::file_type::not_found ? std::error_code() : ec;
    if (fs::is_regular_file(status)) return {};
    if (fs::is_directory(status)) return std::make_error_code(std::errc::is_a_directory);
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (removeBelow(folder, path.filename())) return {};
  return std::make_error_code(std::errc::operation_not_permitted);
}

std::error_code writePrivateFile(const fs::path& path, std::string_view bytes) {
  if (const std::error_code cleared = clearForOwnFile(path)) return cleared;
  std::error_code ec;
  // A regular file passes the clearing above, but NewFile refuses a name in use. If this removal
  // fails, creating the file reports it.
  fs::remove(path, ec);
  detail::NewFile file(path, true);
  if (!file.error() && file.write(bytes.data(), bytes.size())) file.close();
  return file.error();
}

std::optional<std::uintmax_t> freeSpace(const fs::path& path) {
  if (onSimulatedFullDisk(path)) return 0;
  std::error_code ec;
  // Made absolute so that the climb to an existing parent ends at the root: for /data/new/out with
  // only /data there, /data is asked.
  fs::path at = toPath(absolutePath(toUtf8(path)));
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  const fs::space_info space = fs::space(at, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

bool meansDiskFull(const std::error_code& error) {
  return error && (error == std::errc::no_space_on_device || detail::backendDiskFull(error));
}

// Keeps the absolute form, so the destructor finds the same entry even if the current folder has
// changed since.
SimulatedFullDisk::SimulatedFullDisk(const fs::path& folder) : folder_(comparable(folder)) {
  const std::lock_guard<std::mutex> lock(simulatedMutex);
  simulatedFolders.push_back(folder_);
}

SimulatedFullDisk::~SimulatedFullDisk() {
  const std::lock_guard<std::mutex> lock(simulatedMutex);
  const auto at = std::find(simulatedFolders.begin(), simulatedFolders.end(), folder_);
  // Takes out one entry, so a second object for the same folder stays in force.
  if (at != simulatedFolders.end()) simulatedFolders.erase(at);
}

}  // namespace platform
