// A handler of our own, rather than SetConsoleCtrlHandler(NULL, TRUE): that
// flag is inherited, and would take the keys from the game too.
#include <windows.h>

#include "platform/foreground.h"

namespace platform {

namespace {

BOOL WINAPI keepRunning(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

struct InterruptsLeftToChild::Saved {
  bool installed = false;
};

InterruptsLeftToChild::InterruptsLeftToChild() : saved_(std::make_unique<Saved>()) {
  saved_->installed = SetConsoleCtrlHandler(keepRunning, TRUE) != 0;
}

InterruptsLeftToChild::~InterruptsLeftToChild() {
  if (saved_->installed) SetConsoleCtrlHandler(keepRunning, FALSE);
}

}  // namespace platform
