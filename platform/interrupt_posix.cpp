// A thread that takes the stop signals with sigwait for the rest of the
// program's life: they stay blocked in every thread, so neither a second
// signal nor one that arrives while the program exits can end it by itself.
#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "platform/interrupt.h"

namespace platform::detail {

void receiveStopRequests() {
  // A launcher that closes its end of the output pipe must not kill the
  // program mid-stage; the failed write tells the program instead. Children
  // get every disposition reset, so tools still see SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  try {
    std::thread([signals] {
      for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        requestStop(signal == SIGINT    ? StopReason::keys
                    : signal == SIGTERM ? StopReason::signal
                                        : StopReason::hangUp);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals keep their default meaning.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

}  // namespace platform::detail
