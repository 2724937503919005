// The per-port lock: one vorl_build at a time on a port, and who holds it
// when another wants it.
#include "builder/port_lock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "builder/disk.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/lock.h"
#include "platform/process_id.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "pid 4242\nstarted 1714570000\n" -> the two numbers; 0 where one is missing.
void readNote(const std::string& note, long& pid, std::int64_t& started) {
  // Zeroed first, so a value whose line is missing or skipped reaches the caller as 0.
  pid = 0;
  started = 0;
  for (const std::string& line : splitLines(note)) {
    const std::size_t space = line.find(' ');
    // The limit leaves at most 18 digits after the space, which fit in 64 bits without overflow.
    // "pid 4242" has 8 characters with the space at 3, so 8 - 3 = 5 passes.
    if (space == std::string::npos || space + 1 == line.size() || line.size() - space > 19) continue;
    std::int64_t number = 0;
    bool digits = true;
    for (std::size_t i = space + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9')
        digits = false;
      else
        number = number * 10 + (line[i] - '0');
    }
    // One character that is not a digit drops the whole line: "pid -5" leaves pid at 0, not at 5.
    if (!digits) continue;
    if (line.compare(0, space, "pid") == 0) pid = static_cast<long>(number);
    if (line.compare(0, space, "started") == 0) started = number;
  }
}

// A start time alone does not count; the constructor goes on asking until a pid above 0 can be
// read.
bool namesItsHolder(const std::string& note) {
  long pid = 0;
  std::int64_t started = 0;
  readNote(note, pid, started);
  return pid > 0;
}

std::string busyLine(const std::string& note) {
  long pid = 0;
  std::int64_t started = 0;
  readNote(note, pid, started);
  std::string who;
  if (pid > 0) {
    who = " (process " + std::to_string(pid);
    // The start time is shown only beside a process number, and is left out when it is missing or
    // has no local text.
    const std::string when = started > 0 ? platform::localTimeText(started, secondsNow()) : std::string();
    if (!when.empty()) who += ", started " + when;
    who += ")";
  }
  return "another vorl_build is working on this port" + who + "; wait for it to finish, then try again";
}

// `what` must end in a space, since the folder follows it directly; the line for a full disk
// leaves it out.
std::string cannotWrite(const std::string& what, const std::string& folder, const std::error_code& error) {
  if (platform::meansDiskFull(error)) return fullDiskLine(folder, 0, "try again");
  return what + folder + " cannot be written (" + error.message() +
         "); let your account write to it, or move the port to a folder it can write to";
}

}  // namespace

PortLock::PortLock(const std::string& portDir) {
  const PortLayout layout(portDir);
  const fs::path buildDir = platform::toPath(layout.buildDir);
  std::error_code ec;
  // An existing folder also makes this return false, but with no error set, so only `ec` tells a
  // failure. One level is created: a missing port folder is reported, not made.
  if (!fs::create_directory(buildDir, ec) && ec) {
    problem_ = ec == std::errc::file_exists
                   ? "the build folder " + layout.buildDir +
                         " is not a folder; move what is there out of the way, then try again"
                   : cannotWrite("the port's folder ", portDir, ec);
    return;
  }
  // A link there goes, never its target; a folder is named.
  if (const std::error_code cleared = platform::clearForOwnFile(platform::toPath(layout.lockFile))) {
    problem_ = cleared == std::errc::is_a_directory
                   ? layout.lockFile +
                         " is a folder where vorl_build keeps its lock file; move it out of the way, "
                         "then try again"
                   : cannotWrite("the build folder ", layout.buildDir, cleared);
    return;
  }
  // The holder writes its note just after it takes the lock: one that is
  // found taken with no note yet is asked again for a moment, so that the
  // refusal names who holds it.
  for (int asked = 1;; ++asked) {
    lock_ = std::make_unique<platform::FileLock>(platform::toPath(layout.lockFile), true);
    // Taken and failed end the loop at once. A busy lock without a usable note is tried 25 times
    // with 24 sleeps of 20 ms, about half a second, and then reported without a process.
    if (lock_->outcome() != platform::FileLock::Outcome::busy || namesItsHolder(lock_->holderNote()) ||
        asked == 25)
      break;
    lock_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  switch (lock_->outcome()) {
    case platform::FileLock::Outcome::taken:
      outcome_ = Outcome::taken;
      // These two lines are the form readNote parses; change both together.
      lock_->leaveNote("pid " + std::to_string(platform::currentProcessId()) + "\nstarted " +
                       std::to_string(secondsNow()) + "\n");
      // Returns past the reset below, so that lock_ stays held as long as this object lives.
      return;
    case platform::FileLock::Outcome::busy:
      outcome_ = Outcome::busy;
      problem_ = busyLine(lock_->holderNote());
      break;
    case platform::FileLock::Outcome::failed:
      problem_ = cannotWrite("the build folder ", layout.buildDir, lock_->error());
      break;
  }
  // Only after problem_ is filled in, because the note and the error are read from lock_.
  lock_.reset();
}

PortLock::~PortLock() = default;

// Asks once, without the constructor's retries, so the line may lack the process. An empty answer
// means only "not busy": a probe that failed gives it too.
std::string PortLock::heldElsewhere(const std::string& portDir) {
  const platform::FileLock probe(platform::toPath(PortLayout(portDir).lockFile), false);
  return probe.outcome() == platform::FileLock::Outcome::busy ? busyLine(probe.holderNote()) : std::string();
}

}  // namespace builder
