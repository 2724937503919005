/*
 * Lists, walks and removes folders relative to open descriptors. openFolderPath turns a path into
 * a descriptor; from there listAt, walkAt and removeAt reach each name through the folder that
 * holds it. walkAt calls itself, and removeAt and clearAt call each other, so every level of depth
 * keeps a descriptor open until its subtree is done. Failures travel through errno, which
 * lastError has to read before another call changes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/descriptor_posix.h"
#include "platform/folders.h"

namespace platform {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

EntryKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  return EntryKind::other;
}

// O_DIRECTORY makes opening anything but a folder fail with ENOTDIR, which walkAt relies on;
// O_CLOEXEC keeps the descriptor out of programs started by exec.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// open() of a folder, element by element where the path is beyond PATH_MAX:
// each step is short, so only the system's limit on links stops it.
int openFolderPath(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), folderFlags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  Fd at(::open(path[0] == '/' ? "/" : ".", folderFlags));
  for (std::size_t start = 0; at.valid() && start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // The next folder is opened from the current one before reset replaces it. Empty elements are
    // skipped: "/a//b" starts at "/" and opens a, then b.
    if (end > start) at.reset(::openat(at.get(), path.substr(start, end - start).c_str(), folderFlags));
    start = end + 1;
  }
  return at.valid() ? at.release() : -1;
}

// A listing of the open folder `fd` from its start; fd stays open and keeps
// its own position.
std::error_code listAt(int fd, std::vector<FolderEntry>& entries) {
  // Opening "." gives a descriptor with its own read position; one made by dup would share it with
  // fd.
  Fd own(::openat(fd, ".", folderFlags));
  if (!own.valid()) return lastError();
  DIR* opened = ::fdopendir(own.get());
  if (opened == nullptr) return lastError();
  // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it, so own must
  // let go; until then own closes it on failure.
  own.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
  for (;;) {
    // readdir returns null both at the end and on an error, and sets errno only for the error, so
    // it is cleared before each call.
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (found == nullptr) {
      if (errno != 0) return lastError();
      return {};
    }
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{name, EntryKind::other, false};
    struct stat status {};
    switch (found->d_type) {
      case DT_REG:
        entry.kind = EntryKind::file;
        break;
      case DT_DIR:
        entry.kind = EntryKind::folder;
        break;
      case DT_LNK:
        entry.link = true;
        break;
      case DT_UNKNOWN:
        // Gone since it was listed: no entry at all.
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry.link = S_ISLNK(status.st_mode);
        entry.kind = kindOf(status.st_mode);
        break;
      default:
        break;
    }
    // Flags of 0 follow the link, so the kind is the target's; a dangling link fails here and
    // becomes missing.
    if (entry.link)
      entry.kind = ::fstatat(fd, name.c_str(), &status, 0) == 0 ? kindOf(status.st_mode) : EntryKind::missing;
    entries.push_back(std::move(entry));
  }
}

std::error_code removeAt(int fd, const std::string& name);

// Everything in the open folder; the first failure is returned, the rest
// still goes.
std::error_code clearAt(int fd) {
  // Listed first, so that nothing is removed from a folder while it is read.
  std::vector<FolderEntry> entries;
  // A partial listing is worked through too, since listAt leaves in entries what it read before an
  // error.
  std::error_code first = listAt(fd, entries);
  for (const FolderEntry& entry : entries) {
    const std::error_code error = removeAt(fd, entry.name);
    if (!first) first = error;
  }
  return first;
}

std::error_code removeAt(int fd, const std::string& name) {
  if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux says EISDIR for a folder, POSIX allows EPERM.
  if (errno != EISDIR && errno != EPERM) return lastError();
  // Kept because the open below overwrites errno: a file that may not be unlinked can give EPERM
  // here, then ENOTDIR when opened as a folder, and EPERM is the reason to report.
  const std::error_code refused = lastError();
  // Opened without following: a folder swapped for a link meanwhile is no
  // way into anything.
  const Fd folder(::openat(fd, name.c_str(), folderFlags | O_NOFOLLOW));
  if (!folder.valid()) return errno == ENOENT ? std::error_code() : refused;
  const std::error_code cleared = clearAt(folder.get());
  // If the folder goes after all, an error from its contents no longer counts. If it stays, that
  // error is the cause, and ENOTEMPTY would only be its result.
  if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return cleared ? cleared : lastError();
}

std::error_code walkAt(int fd, const std::string& prefix, const WalkVisit& visit) {
  std::vector<FolderEntry> entries;
  if (const std::error_code error = listAt(fd, entries)) return error;
  for (const FolderEntry& entry : entries) {
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (!visit(relative, entry) || entry.link || entry.kind != EntryKind::folder) continue;
    const Fd folder(::openat(fd, entry.name.c_str(), folderFlags | O_NOFOLLOW));
    if (!folder.valid()) {
      // Swapped for a link or a file since the listing: not a folder to enter.
      if (errno == ELOOP || errno == ENOTDIR || errno == EACCES) continue;
      return lastError();
    }
    if (const std::error_code error = walkAt(folder.get(), relative, visit)) return error;
  }
  return {};
}

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool ReadOnlyFile::valid() const { return handle_ >= 0; }

std::ptrdiff_t ReadOnlyFile::read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), data, size);
    // A signal that arrives before any data gives EINTR, which is no failure of the file, so the
    // read is tried again.
    if (got >= 0 || errno != EINTR) return got;
  }
}

Folder::Folder(const std::string& path) : path_(path), handle_(openFolderPath(path)) {
  if (handle_ < 0) error_ = lastError();
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::error_code Folder::list(std::vector<FolderEntry>& entries) const {
  if (error_) return error_;
  return listAt(static_cast<int>(handle_), entries);
}

std::optional<std::uint64_t> Folder::fileSize(const std::string& name) const {
  struct stat status {};
  if (error_ || ::fstatat(static_cast<int>(handle_), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

ReadOnlyFile Folder::openFile(const std::string& name) const {
  ReadOnlyFile file;
  // A link is followed here, while fileSize gives nothing for one. A failed open leaves handle_
  // negative, which valid() shows.
  if (!error_) file.handle_ = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_CLOEXEC);
  return file;
}

std::error_code Folder::removeTree(const std::string& name) const {
  if (error_) return error_;
  return removeAt(static_cast<int>(handle_), name);
}

std::error_code listFolder(const std::string& path, std::vector<FolderEntry>& entries) {
  return Folder(path).list(entries);
}

std::error_code walkFolder(const std::string& root, const WalkVisit& visit) {
  const Fd folder(openFolderPath(root));
  if (!folder.valid()) return lastError();
  return walkAt(folder.get(), "", visit);
}

std::error_code removeTree(const std::string& path) {
  // Trailing slashes go first, because a link's name with a slash after it would resolve to the
  // target.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  // "/tmp/x//" splits into "/tmp" and "x", "/x" into "/" and "x", and plain "x" into "." and "x".
  // "/" leaves an empty name, which is refused below.
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/")
    return std::make_error_code(std::errc::invalid_argument);
  const Folder folder(parent);
  // Nothing there, not even the folder that would hold it.
  if (folder.error() == std::errc::no_such_file_or_directory || folder.error() == std::errc::not_a_directory)
    return {};
  return folder.removeTree(name);
}

std::string absolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return path;
  fs::path full(path);
  if (!full.is_absolute()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return path;
    full = here / full;
  }
  // Folding works on the text alone, so "a/../b" loses a even where a is a link. With /home as the
  // current folder, "a/." becomes "/home/a/" and then "/home/a", while "a/" keeps its slash.
  std::string normal = full.lexically_normal().native();
  // "a/." names a itself, as on Windows.
  if (normal.size() > 1 && normal.back() == '/' && path.back() != '/') normal.pop_back();
  return normal;
}

std::filesystem::path comparablePath(const std::string& path) { return absolutePath(path); }

}  // namespace platform
