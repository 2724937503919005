#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/descriptor_posix.h"
#include "platform/files.h"
#include "platform/files_internal.h"

namespace fs = std::filesystem;

namespace platform {

namespace detail {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

NewFile::NewFile(const fs::path& path, bool ownerOnly)
    : handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666)) {
  if (handle_ < 0) error_ = lastError();
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(static_cast<int>(handle_), data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      error_ = lastError();
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool NewFile::flush() {
  if (::fsync(static_cast<int>(handle_)) == 0) return true;
  error_ = lastError();
  return false;
}

bool NewFile::close() {
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  // A network file system may report a failed write only here.
  if (::close(fd) == 0) return true;
  error_ = lastError();
  return false;
}

std::error_code renameOver(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return lastError();
}

bool backendDiskFull(const std::error_code& error) {
  return (error.category() == std::generic_category() || error.category() == std::system_category()) &&
         (error.value() == ENOSPC || error.value() == EDQUOT);
}

}  // namespace detail

void flushFolder(const fs::path& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems flush no folders (EINVAL): their renames last as they can.
  if (fd.valid()) ::fsync(fd.get());
}

void flushWrittenBelow(const fs::path& folder, fs::file_time_type /*since*/) {
#if defined(__linux__)
  // One call for the whole file system: cheaper than a flush per object of a
  // compile, and it reaches what the tools wrote.
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && ::syncfs(fd.get()) == 0) return;
#else
  (void)folder;
#endif
  ::sync();
}

}  // namespace platform
