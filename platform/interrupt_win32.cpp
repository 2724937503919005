// Console control events arrive on a thread that the system starts for the
// handler, so the handler may take locks and wait. It stays installed until
// the program exits: a second Ctrl+C means the same stop as the first.
#include <windows.h>

#include "platform/interrupt.h"

namespace platform::detail {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      requestStop(StopReason::keys);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      requestStop(StopReason::hangUp);
      // The system ends the program as soon as this returns (or after a few
      // seconds): give the build that time to stop its tool and leave its
      // interruption marker. The program's own exit ends this wait sooner.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void receiveStopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace platform::detail
