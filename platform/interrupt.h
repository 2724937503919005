// The user's request to stop the program: Ctrl+C, Ctrl+Break or closing the
// console window; SIGINT, SIGTERM and SIGHUP on POSIX; and a launcher that
// went away (its end of the output pipe closed).
//
// Tools run in jobs of their own, so the request that ends vorl_build would not
// reach them (on POSIX they are in another process group than the terminal's).
// Once watchStopRequests has run, a request never ends the program by itself,
// however many arrive and whenever they arrive until the program exits: they
// all mean one stop, which the InterruptWatch that lives (or the next one
// made) handles on a thread of its own, where it can stop the running tool
// with calls that take locks (never safe from a signal handler).
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Takes the stop requests over for the rest of the program's life, and makes
// a write to a closed pipe fail with an error instead of ending the program
// (POSIX: SIGPIPE ignored). Call it first thing in main, before any other
// thread starts: on POSIX the signals are blocked in the calling thread, and
// threads started later inherit that. Calling it again does nothing.
void watchStopRequests();

// What asked for the stop, for the line that tells the player.
enum class StopReason {
  none,
  keys,          // Ctrl+C or Ctrl+Break (SIGINT)
  signal,        // another program's stop signal (SIGTERM)
  hangUp,        // the terminal or console window was closed (SIGHUP, CTRL_CLOSE_EVENT)
  outputClosed,  // the program reading standard output closed its end
};

// Counts as the user's stop request; for when the launcher is gone.
void requestStop(StopReason reason);

// Whether a stop was requested since the program started.
bool stopRequested();
// The reason of the first request: the one that stopped the run. none when
// no request came.
StopReason stopReason();

class InterruptWatch {
 public:
  // onInterrupt runs once, on a thread of its own, when a stop is requested
  // while the watch lives or was requested before it was made; the destructor
  // waits for it to return. Starts watchStopRequests if nothing has.
  explicit InterruptWatch(std::function<void()> onInterrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

namespace detail {
// The back end's part of watchStopRequests, run once.
void receiveStopRequests();
}  // namespace detail

}  // namespace platform
