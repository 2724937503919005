// While a game started from the console runs, the terminal's interrupt keys
// are the game's: like system(), vorl_build ignores them (POSIX: SIGINT and
// SIGQUIT; Windows: Ctrl+C and Ctrl+Break) until the game has ended, and then
// returns the game's own status.
#pragma once

#include <memory>

namespace platform {

class InterruptsLeftToChild {
 public:
  InterruptsLeftToChild();
  ~InterruptsLeftToChild();
  InterruptsLeftToChild(const InterruptsLeftToChild&) = delete;
  InterruptsLeftToChild& operator=(const InterruptsLeftToChild&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace platform
