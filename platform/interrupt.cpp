// One stop for the whole run: the back end turns signals or console events
// into requestStop, and each InterruptWatch hands the request to its handler
// on a thread of its own.
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"

namespace platform {

namespace {

// Never destroyed: the signal thread may still post a request while the
// program's static objects are torn down at exit.
struct Requests {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;                // guarded by mutex
  StopReason reason = StopReason::none;  // guarded by mutex
};

Requests& requests() {
  static Requests* const all = new Requests;
  return *all;
}

}  // namespace

void watchStopRequests() {
  static std::once_flag once;
  std::call_once(once, detail::receiveStopRequests);
}

void requestStop(StopReason reason) {
  Requests& r = requests();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // A second Ctrl+C, or the SIGHUP a terminal sends after it, changes
    // nothing of what stopped the run.
    if (!r.requested) r.reason = reason;
    r.requested = true;
  }
  r.changed.notify_all();
}

bool stopRequested() {
  Requests& r = requests();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.requested;
}

StopReason stopReason() {
  Requests& r = requests();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.reason;
}

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
  bool closing = false;  // guarded by requests().mutex
  std::thread handler;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  watchStopRequests();
  State& state = *state_;
  state.onInterrupt = std::move(onInterrupt);
  try {
    state.handler = std::thread([&state] {
      Requests& r = requests();
      {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait(lock, [&] { return r.requested || state.closing; });
        if (!r.requested) return;
      }
      if (state.onInterrupt) state.onInterrupt();
    });
  } catch (const std::system_error&) {
    // Without the thread a request still counts (interrupted() says so); only
    // the running tool is not ended early.
  }
}

InterruptWatch::~InterruptWatch() {
  State& state = *state_;
  if (!state.handler.joinable()) return;
  Requests& r = requests();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    state.closing = true;
  }
  r.changed.notify_all();
  state.handler.join();
}

bool InterruptWatch::interrupted() const { return stopRequested(); }

}  // namespace platform
