// The disk a build fills, and the one lock that keeps two builds of a port
// from filling one build folder at once.
#include "builder/disk.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/lock.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

constexpr std::uint64_t megabyte = 1000 * 1000;
constexpr std::uint64_t gigabyte = 1000 * megabyte;

const char* const fullDiskStart = "the disk holding ";
const char* const fullDiskMiddle = " is full: free ";

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "pid 4242\nstarted 1714570000\n" -> the two numbers; 0 where one is missing.
void readNote(const std::string& note, long& pid, std::int64_t& started) {
  pid = 0;
  started = 0;
  for (const std::string& line : splitLines(note)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 == line.size() || line.size() - space > 19) continue;
    std::int64_t number = 0;
    bool digits = true;
    for (std::size_t i = space + 1; i < line.size(); ++i) {
      if (line[i] < '0' || line[i] > '9')
        digits = false;
      else
        number = number * 10 + (line[i] - '0');
    }
    if (!digits) continue;
    if (line.compare(0, space, "pid") == 0) pid = static_cast<long>(number);
    if (line.compare(0, space, "started") == 0) started = number;
  }
}

std::string busyLine(const std::string& note) {
  long pid = 0;
  std::int64_t started = 0;
  readNote(note, pid, started);
  std::string who;
  if (pid > 0) {
    who = " (process " + std::to_string(pid);
    const std::string when = started > 0 ? platform::localTimeText(started, secondsNow()) : std::string();
    if (!when.empty()) who += ", started " + when;
    who += ")";
  }
  return "another vorl_build is working on this port" + who + "; wait for it to finish, then try again";
}

std::string cannotWrite(const std::string& what, const std::string& folder, const std::error_code& error) {
  if (platform::meansDiskFull(error)) return fullDiskLine(folder, 0, "try again");
  return what + folder + " cannot be written (" + error.message() +
         "); let your account write to it, or move the port to a folder it can write to";
}

}  // namespace

std::uint64_t spaceNeeded(const std::string& image, const Recipe& recipe) {
  std::error_code ec;
  const fs::path path = platform::toPath(image);
  std::uint64_t size = 0;
  if (fs::is_regular_file(path, ec)) {
    size = fs::file_size(path, ec);
    if (ec) size = 0;
  }
  return 2 * size + recipe.spaceEstimate;
}

bool saysDiskFull(const std::string& line) {
  const auto sameLetter = [](char a, char b) {
    return a == b || (a >= 'A' && a <= 'Z' && a - 'A' + 'a' == b);
  };
  for (const std::string_view phrase : {"no space left on device", "not enough space on the disk",
                                        "no space on device", "disk quota exceeded", "enospc"})
    if (std::search(line.begin(), line.end(), phrase.begin(), phrase.end(), sameLetter) != line.end())
      return true;
  return false;
}

std::string fullDiskAmong(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::optional<std::uintmax_t> free = platform::freeSpace(platform::toPath(folder));
    if (free && *free < fullDiskBelow) return folder;
  }
  return {};
}

std::string fullFolderAfterFailure(const std::vector<std::string>& written, bool saidFull) {
  std::string folder = fullDiskAmong(written);
  if (!folder.empty() || !saidFull) return folder;
  std::error_code ec;
  const fs::path temporary = fs::temp_directory_path(ec);
  if (!ec) folder = fullDiskAmong({platform::toUtf8(temporary)});
  return folder.empty() && !written.empty() ? written.front() : folder;
}

std::uint64_t bytesBelow(const std::string& folder) {
  std::uint64_t total = 0;
  platform::walkFolder(
      folder, [&total, &folder](const std::string& relative, const platform::FolderEntry& entry) {
        if (entry.kind == platform::EntryKind::file) {
          std::error_code ec;
          const std::uintmax_t size = fs::file_size(platform::toPath(join(folder, relative)), ec);
          if (!ec) total += size;
        }
        return true;
      });
  return total;
}

std::string sizeText(std::uint64_t bytes, bool roundUp) {
  const std::uint64_t unit = bytes >= gigabyte ? gigabyte : megabyte;
  std::uint64_t count = roundUp ? (bytes + unit - 1) / unit : bytes / unit;
  if (roundUp && count == 0) count = 1;
  return std::to_string(count) + (unit == gigabyte ? " GB" : " MB");
}

std::string fullDiskLine(const std::string& folder, std::uint64_t toFree, const std::string& then) {
  return fullDiskStart + folder + fullDiskMiddle +
         (toFree > 0 ? "at least " + sizeText(toFree, true) : std::string("some space on it")) + ", then " +
         then;
}

bool isFullDiskLine(const std::string& line) {
  return startsWith(line, fullDiskStart) && line.find(fullDiskMiddle) != std::string::npos;
}

std::string spaceWarning(const std::string& portDir, const std::string& image, const Recipe& recipe) {
  const std::uint64_t needed = spaceNeeded(image, recipe);
  const std::optional<std::uintmax_t> free = platform::freeSpace(platform::toPath(portDir));
  if (needed == 0 || !free) return {};
  // What an earlier, unfinished build left counts towards it.
  const std::uint64_t there = bytesBelow(PortLayout(portDir).buildDir);
  if (*free + there >= needed) return {};
  return "the disk holding " + portDir + " has " + sizeText(*free, false) +
         " free, and building this game likely needs about " + sizeText(needed - there, true) +
         "; free some space first, or the build may stop when the disk is full";
}

PortLock::PortLock(const std::string& portDir) {
  const PortLayout layout(portDir);
  const fs::path buildDir = platform::toPath(layout.buildDir);
  std::error_code ec;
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
  lock_ = std::make_unique<platform::FileLock>(platform::toPath(layout.lockFile), true);
  switch (lock_->outcome()) {
    case platform::FileLock::Outcome::taken:
      outcome_ = Outcome::taken;
      lock_->leaveNote("pid " + std::to_string(platform::currentProcessId()) + "\nstarted " +
                       std::to_string(secondsNow()) + "\n");
      return;
    case platform::FileLock::Outcome::busy:
      outcome_ = Outcome::busy;
      problem_ = busyLine(lock_->holderNote());
      break;
    case platform::FileLock::Outcome::failed:
      problem_ = cannotWrite("the build folder ", layout.buildDir, lock_->error());
      break;
  }
  lock_.reset();
}

PortLock::~PortLock() = default;

std::string PortLock::heldElsewhere(const std::string& portDir) {
  const platform::FileLock probe(platform::toPath(PortLayout(portDir).lockFile), false);
  return probe.outcome() == platform::FileLock::Outcome::busy ? busyLine(probe.holderNote()) : std::string();
}

}  // namespace builder
