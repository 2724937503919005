// The per-port lock: one vorl_build at a time on a port.
#pragma once

#include <memory>
#include <string>

namespace platform {
class FileLock;
}  // namespace platform

namespace builder {

// One vorl_build at a time on a port: an operating-system lock on a file in
// the build folder, which the system drops when its holder ends however it
// ends, so that a killed build never leaves it behind. Whatever changes the
// build folder (a build, an optimize, play's rebuild) holds it throughout;
// the build folder and the lock's file are made first, before anything else
// there is touched.
class PortLock {
 public:
  enum class Outcome {
    taken,   // held until this object goes
    busy,    // another process holds it
    failed,  // the build folder or the lock's file cannot be made
  };
  // Tries once, without waiting. The port folder must exist.
  explicit PortLock(const std::string& portDir);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  Outcome outcome() const { return outcome_; }
  // Busy or failed: one sentence for the player, which says what to do.
  const std::string& problem() const { return problem_; }

  // The busy sentence when another process holds the port's lock now; ""
  // otherwise. Makes and changes nothing.
  static std::string heldElsewhere(const std::string& portDir);

 private:
  std::unique_ptr<platform::FileLock> lock_;
  Outcome outcome_ = Outcome::failed;
  std::string problem_;
};

}  // namespace builder
