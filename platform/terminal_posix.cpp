// A terminal on standard output: isatty, the window size, TERM.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/terminal.h"

namespace platform {

// The constructor probes once and keeps the two answers in this state, while columns and rows ask
// the kernel on each call and so follow a resize. write goes straight to the descriptor, past
// stdio's buffer, so pending printf text must be flushed first to keep its order. It does not
// consult the state and also serves a pipe or a file.
struct Terminal::State {
  bool present = false;
  bool escapes = false;
};

Terminal::Terminal() : state_(std::make_unique<State>()) {
  state_->present = isatty(STDOUT_FILENO) == 1;
  const char* term = std::getenv("TERM");
  state_->escapes = state_->present && term && *term && std::strcmp(term, "dumb") != 0;
}

// Defined here because unique_ptr needs the complete State to delete it.
Terminal::~Terminal() = default;

bool Terminal::present() const { return state_->present; }
bool Terminal::escapes() const { return state_->escapes; }

int Terminal::columns() const {
  winsize size{};
  // A terminal that was given no size reports 0 itself, which callers read as unknown too.
  if (!state_->present || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int Terminal::rows() const {
  winsize size{};
  if (!state_->present || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

std::error_code Terminal::write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      // A write may take only part: 4 of 10 bytes leaves 6 for the next round.
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A terminal that another program left non-blocking.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      // Readiness, a timeout after one second and a signal all lead back to the write.
      if (poll(&out, 1, 1000) < 0 && errno != EINTR) return std::error_code(errno, std::generic_category());
    } else {
      // A write of 0 bytes sets no errno, so it gets a fixed error instead of a stale one.
      return n < 0 ? std::error_code(errno, std::generic_category())
                   : std::make_error_code(std::errc::io_error);
    }
  }
  return {};
}

}  // namespace platform
