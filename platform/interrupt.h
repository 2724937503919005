// The user's request to stop the program: Ctrl+C, Ctrl+Break or closing the
// console window; SIGINT, SIGTERM and SIGHUP on POSIX.
//
// Tools run in jobs of their own, so the request that ends vorl_build would not
// reach them (on POSIX they are in another process group than the terminal's).
// While an InterruptWatch lives, such a request no longer ends the program:
// the handler runs instead, once, on a thread of its own, where it can stop the
// running tool through builder::stop (which takes a lock, so never from a
// signal handler).
#pragma once

#include <functional>
#include <memory>

namespace platform {

class InterruptWatch {
 public:
  // Make it before any other thread starts: on POSIX the signals are blocked
  // in this thread, and threads started later inherit that.
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
