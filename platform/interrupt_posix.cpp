// A thread that waits for the stop signals with sigwait: the handler is
// ordinary code on an ordinary thread, free to take locks.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/interrupt.h"

namespace platform {

struct InterruptWatch::State {
  std::function<void()> onInterrupt;
  sigset_t signals{};
  sigset_t previousMask{};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> closing{false};
  std::thread waiter;
};

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.onInterrupt = std::move(onInterrupt);
  sigemptyset(&state.signals);
  sigaddset(&state.signals, SIGINT);
  sigaddset(&state.signals, SIGTERM);
  sigaddset(&state.signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &state.signals, &state.previousMask);
  try {
    state.waiter = std::thread([&state] {
      for (;;) {
        int signal = 0;
        if (sigwait(&state.signals, &signal) != 0) continue;
        if (state.closing.load()) return;
        if (!state.interrupted.exchange(true) && state.onInterrupt) state.onInterrupt();
        if (state.closing.load()) return;
      }
    });
  } catch (const std::system_error&) {
    // Without the thread the signals keep their default meaning.
    pthread_sigmask(SIG_SETMASK, &state.previousMask, nullptr);
  }
}

InterruptWatch::~InterruptWatch() {
  State& state = *state_;
  if (!state.waiter.joinable()) return;
  state.closing.store(true);
  // Wakes the waiter if it is still in sigwait; a handler that is running
  // sees `closing` when it returns.
  pthread_kill(state.waiter.native_handle(), SIGHUP);
  state.waiter.join();
  // A request that arrives from here on ends the program as usual.
  pthread_sigmask(SIG_SETMASK, &state.previousMask, nullptr);
}

bool InterruptWatch::interrupted() const { return state_->interrupted.load(); }

}  // namespace platform
