#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptor_posix.h"
#include "platform/lock.h"

namespace platform {

// flock, not fcntl: an fcntl lock goes as soon as this process closes any
// descriptor of the file, whoever opened it. The descriptor closes on exec, so
// no tool the holder starts keeps the lock once the holder has ended.
struct FileLock::State {
  Fd fd;
};

namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[512];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
    if (text.size() > 4096) return text;
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, bool create) : state_(std::make_unique<State>()) {
  // Never through a link, and never into a FIFO or device (whose open could block).
  state_->fd.reset(::open(
      path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0666));
  if (!state_->fd.valid()) {
    error_ = {errno, std::generic_category()};
    return;
  }
  struct stat info {};
  if (::fstat(state_->fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    state_->fd.reset();
    return;
  }
  int result;
  do result = ::flock(state_->fd.get(), LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result == 0) {
    outcome_ = Outcome::taken;
  } else if (errno == EWOULDBLOCK) {
    outcome_ = Outcome::busy;
    note_ = readAll(state_->fd.get());
    state_->fd.reset();
  } else {
    error_ = {errno, std::generic_category()};
    state_->fd.reset();
  }
}

FileLock::~FileLock() = default;

std::error_code FileLock::leaveNote(std::string_view note) {
  if (outcome_ != Outcome::taken) return std::make_error_code(std::errc::no_lock_available);
  const int fd = state_->fd.get();
  // Written first and cut after, so that a reader never finds it empty.
  std::size_t done = 0;
  while (done < note.size()) {
    const ssize_t wrote = ::pwrite(fd, note.data() + done, note.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::error_code(errno, std::generic_category());
    if (wrote == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(wrote);
  }
  if (::ftruncate(fd, static_cast<off_t>(note.size())) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace platform
