// Listing, walking and removing folders, and the other calls the build makes
// on a path, through the system's own calls: the Windows runtime's listing
// lists the current folder in place of one whose path reaches MAX_PATH, and
// its remove_all follows junctions. Windows works on the extended-length
// form ("\\?\C:\..."), which any length takes whatever the long paths
// setting; POSIX works relative to an open folder (openat, fstatat,
// unlinkat), so that no call walks a long path again and none is limited by
// PATH_MAX. Paths are UTF-8 text, names are single elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

enum class EntryKind { file, folder, other, missing };

struct FolderEntry {
  std::string name;
  // What the entry is or, for a link, what it leads to (missing: nothing).
  EntryKind kind = EntryKind::missing;
  // A symbolic link; on Windows a junction or another name-standing reparse
  // point too.
  bool link = false;
};

// A file open for reading, closed with the object.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool valid() const;
  // Up to `size` bytes; 0 at the end, -1 on an error.
  std::ptrdiff_t read(char* data, std::size_t size);

 private:
  friend class Folder;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

// A folder held open (POSIX: its descriptor; Windows: its extended-length
// path), so that names below it are reached without walking its path again.
class Folder {
 public:
  explicit Folder(const std::string& path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Why the folder could not be opened; empty when it was.
  const std::error_code& error() const { return error_; }
  // The folder's own path as given.
  const std::string& path() const { return path_; }

  // Every entry but "." and ".."; names that cannot be given exactly as
  // UTF-8 (Windows) are left out, as they would name another file. An error
  // where the listing did not reach its end.
  std::error_code list(std::vector<FolderEntry>& entries) const;
  // The size of the regular file `name`; nothing for a link, a folder or
  // nothing there.
  std::optional<std::uint64_t> fileSize(const std::string& name) const;
  ReadOnlyFile openFile(const std::string& name) const;
  // Removes `name` and, for a folder, everything below it; a link goes
  // itself. Nothing there is no error.
  std::error_code removeTree(const std::string& name) const;

 private:
  std::string path_;
  std::intptr_t handle_ = -1;       // POSIX: the folder's descriptor
  std::filesystem::path extended_;  // Windows: the extended-length form
  std::error_code error_;
};

// Folder(path).list(entries).
std::error_code listFolder(const std::string& path, std::vector<FolderEntry>& entries);

// Each entry below `root`, a folder before what it holds, with its path
// relative to root ("/" between elements). A link is shown and never entered;
// a folder is entered when `visit` returns true for it, and passed over when
// this user may not read it. Any other folder that cannot be read to its end
// ends the walk there with the reason.
using WalkVisit = std::function<bool(const std::string& relative, const FolderEntry& entry)>;
std::error_code walkFolder(const std::string& root, const WalkVisit& visit);

// Removes what is at `path` and, for a folder, everything below it, never
// through a link: a link (`path` itself too) goes, what it leads to stays.
// Nothing there is no error.
std::error_code removeTree(const std::string& path);

// The path made absolute against the current folder, with "." and ".."
// folded, without asking the disk.
std::string absolutePath(const std::string& path);
// absolutePath as a path to compare element by element with another such
// path, never to open: always in the ordinary form, which on Windows may be
// too long to open.
std::filesystem::path comparablePath(const std::string& path);

}  // namespace platform
