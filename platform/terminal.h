// Standard output when a person reads it: a terminal on POSIX, a console
// window on Windows.
#pragma once

#include <memory>
#include <string_view>
#include <system_error>

namespace platform {

// Probes standard output once. On Windows, while the object lives, the
// console takes escape sequences (where it can) and UTF-8 output; both are
// put back as they were when it goes.
class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Standard output is a terminal (a console).
  bool present() const;
  // It understands colour and cursor movement (ANSI / VT escape sequences).
  bool escapes() const;
  // Its size now, in character cells; 0 when unknown.
  int columns() const;
  int rows() const;
  // Writes UTF-8 text to standard output, all of it, or says why it could
  // not (a Windows standard output that is no console: invalid_handle).
  std::error_code write(std::string_view text) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
