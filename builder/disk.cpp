/*
 * Judges disk space before a build and explains a failure after it. Beforehand, the estimated need
 * is set against the free space plus what the build folder already holds, which gives a warning or
 * nothing. After a failure, tool output is searched for the system's full-disk phrases, and the
 * written folders are measured to find which disk to name. The resulting message is built from two
 * fixed pieces of text, by which it can be recognised again later.
 */
#include "builder/disk.h"
// The disk a build fills: how a full one is told, and what it takes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/recipe.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

constexpr std::uint64_t megabyte = 1000 * 1000;
constexpr std::uint64_t gigabyte = 1000 * megabyte;

// fullDiskLine writes these and isFullDiskLine looks for them, so both must keep using the same
// text.
const char* const fullDiskStart = "the disk holding ";
const char* const fullDiskMiddle = " is full: free ";

}  // namespace

// Twice the image plus the recipe's estimate: a 4 GB image with an estimate of 10 GB gives 18 GB.
// A source that is no regular file, such as a drive, counts as size 0.
std::uint64_t spaceNeeded(const std::string& image, const Recipe& recipe) {
  std::error_code ec;
  const fs::path path = platform::toPath(image);
  std::uint64_t size = 0;
  if (fs::is_regular_file(path, ec)) {
    size = fs::file_size(path, ec);
    // On failure file_size returns the largest value, which would wrap when doubled.
    if (ec) size = 0;
  }
  return 2 * size + recipe.spaceEstimate;
}

bool saysDiskFull(const std::string& line) {
  // Only the line's letter is lowered, so the phrases below must be in lower case.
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

// A measured shortage wins. Only when a tool reported a full disk is the temporary folder tried,
// then the first written folder named as a guess.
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

// Rounding up turns 1,200,000,000 bytes into "2 GB", rounding down into "1 GB".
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
  // Past this line `there` is below `needed`, so the subtraction cannot wrap. With 30 GB needed,
  // 10 there and 15 free, the warning asks for 20.
  if (*free + there >= needed) return {};
  return "the disk holding " + portDir + " has " + sizeText(*free, false) +
         " free, and building this game likely needs about " + sizeText(needed - there, true) +
         "; free some space first, or the build may stop when the disk is full";
}

}  // namespace builder
