// An exclusive lock that the system drops when its holder ends, however it
// ends (flock on POSIX, LockFileEx on Windows): a killed program never leaves
// a stale lock behind. The lock's file stays; its text is the holder's note to
// whoever finds the lock taken.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class FileLock {
 public:
  enum class Outcome {
    taken,   // this object holds it until it goes
    busy,    // another holds it; holderNote() is what that one wrote
    failed,  // error() says why (the file could not be opened or made)
  };
  // Tries once, without waiting. `create`: makes the file when missing;
  // otherwise a missing file fails (no one can hold it then).
  FileLock(const std::filesystem::path& path, bool create);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Outcome outcome() const { return outcome_; }
  const std::error_code& error() const { return error_; }
  const std::string& holderNote() const { return note_; }

  // Taken only: replaces the file's text, for whoever finds the lock taken.
  // A lock not taken here is no_lock_available.
  std::error_code leaveNote(std::string_view note);

  struct State;

 private:
  std::unique_ptr<State> state_;
  Outcome outcome_ = Outcome::failed;
  std::error_code error_;
  std::string note_;
};

}  // namespace platform
