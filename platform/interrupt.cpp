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

std::mutex requestMutex;
std::condition_variable requestChanged;
bool requested = false;  // guarded by requestMutex

}  // namespace

void watchStopRequests() {
  static std::once_flag once;
  std::call_once(once, detail::receiveStopRequests);
}

void requestStop() {
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    requested = true;
  }
  requestChanged.notify_all();
}

bool stopRequested() {
  std::lock_guard<std::mutex> lock(requestMutex);
  return requested;
}

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
  bool closing = false;  // guarded by requestMutex
  std::thread handler;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  watchStopRequests();
  State& state = *state_;
  state.onInterrupt = std::move(onInterrupt);
  try {
    state.handler = std::thread([&state] {
      {
        std::unique_lock<std::mutex> lock(requestMutex);
        requestChanged.wait(lock, [&state] { return requested || state.closing; });
        if (!requested) return;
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
  {
    std::lock_guard<std::mutex> lock(requestMutex);
    state.closing = true;
  }
  requestChanged.notify_all();
  state.handler.join();
}

bool InterruptWatch::interrupted() const { return stopRequested(); }

}  // namespace platform
