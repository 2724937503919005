// Stopping a running operation or tool: the token a front end owns and hands
// to a build or a tool run.
#pragma once

#include <mutex>
#include <vector>

namespace platform {
class Process;
}  // namespace platform

namespace builder {

// What stopped an operation, as the line that ends it tells the player.
enum class StopCause {
  unknown,        // keepGoing said stop, or the owner did not say why
  keys,           // Ctrl+C (or Ctrl+Break) in the terminal
  signal,         // another program's stop signal (SIGTERM)
  consoleClosed,  // the terminal or console window was closed
  outputClosed,   // the program reading the output closed it
  launcher,       // the launcher's Stop
};

// A stop that its owner hands to a build (Callbacks::stopToken) or a tool
// run. stop() ends the tool running under the token, with everything it
// started, at once, and refuses every start after it: such a tool, refused or
// ended, reads as 1. Safe from any thread and any number of times, though not
// from a signal handler (it takes a lock). The first stop's cause is kept.
class StopToken {
 public:
  StopToken() = default;
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  void stop(StopCause cause = StopCause::unknown);
  bool stopped() const;
  StopCause cause() const;

 private:
  // The runner's registration of one started tool (runner.cpp).
  friend class StopTokenEntry;

  mutable std::mutex mutex_;
  bool stopped_ = false;                     // guarded by mutex_
  StopCause cause_ = StopCause::unknown;     // guarded by mutex_
  std::vector<platform::Process*> running_;  // guarded by mutex_
};

}  // namespace builder
