// The dispositions are set back when the game has ended; children start with
// the default ones whatever we ignore (see runAndWait), so the game still
// receives the keys.
#include <signal.h>

#include "platform/foreground.h"

namespace platform {

struct InterruptsLeftToChild::Saved {
  struct sigaction interrupt {};
  struct sigaction quit {};
  bool interruptSaved = false;
  bool quitSaved = false;
};

InterruptsLeftToChild::InterruptsLeftToChild() : saved_(std::make_unique<Saved>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  saved_->interruptSaved = sigaction(SIGINT, &ignore, &saved_->interrupt) == 0;
  saved_->quitSaved = sigaction(SIGQUIT, &ignore, &saved_->quit) == 0;
}

InterruptsLeftToChild::~InterruptsLeftToChild() {
  if (saved_->interruptSaved) sigaction(SIGINT, &saved_->interrupt, nullptr);
  if (saved_->quitSaved) sigaction(SIGQUIT, &saved_->quit, nullptr);
}

}  // namespace platform
