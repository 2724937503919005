#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace builder {

std::string readFile(const std::string& path) {
  std::ifstream in(platform::toPath(path), std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[65536];
  // A read error (a folder opens on POSIX, then cannot be read) leaves the
  // stream bad rather than throwing: read() catches it.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return {};
  return text;
}

bool writeFile(const std::string& path, const std::string& text) { return !writeDurably(path, text); }

std::error_code writeDurably(const std::string& path, const std::string& text) {
  return platform::replaceFile(platform::toPath(path), text);
}

void removeDurably(const std::string& path) { platform::removeDurably(platform::toPath(path)); }

std::string trim(const std::string& text) {
  constexpr const char* blanks = " \t\n\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::string& first, const std::string& second) { return first + "/" + second; }

bool somethingAt(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool somethingAt(const std::string& path) { return somethingAt(platform::toPath(path)); }

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(platform::toPath(path), ec);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(platform::toPath(path), ec);
}

void makeFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(platform::toPath(path), ec);
}

void emptyFolder(const std::string& folder) {
  removeTree(folder);
  makeFolders(folder);
}

bool isRegularFile(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec);
}

std::vector<std::string> folderEntries(const std::string& folder, const EntryFilter& keep) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name;
    if (platform::toUtf8Exact(it->path().filename(), name) && keep(*it, name)) found.push_back(name);
  }
  return found;
}

bool atOrInside(const std::filesystem::path& item, const std::filesystem::path& folder) {
  auto i = item.begin();
  for (const std::filesystem::path& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    while (i != item.end() && i->empty()) ++i;
    if (i == item.end() || *i != part) return false;
    ++i;
  }
  return true;
}

namespace {

constexpr std::size_t comparerBlock = 256 * 1024;

// A whole block unless the file ends first; -1 on a read error.
std::streamsize fill(std::ifstream& in, const std::unique_ptr<char[]>& buffer) {
  in.read(buffer.get(), static_cast<std::streamsize>(comparerBlock));
  if (in.bad()) return -1;
  return in.gcount();
}

}  // namespace

FileComparer::FileComparer()
    : first_(std::make_unique_for_overwrite<char[]>(comparerBlock)),
      second_(std::make_unique_for_overwrite<char[]>(comparerBlock)) {}

bool FileComparer::same(const std::filesystem::path& first, const std::filesystem::path& second) {
  std::ifstream inFirst(first, std::ios::binary);
  std::ifstream inSecond(second, std::ios::binary);
  if (!inFirst || !inSecond) return false;
  for (;;) {
    const std::streamsize gotFirst = fill(inFirst, first_);
    const std::streamsize gotSecond = fill(inSecond, second_);
    if (gotFirst < 0 || gotSecond < 0 || gotFirst != gotSecond) return false;
    if (gotFirst == 0) return true;
    if (std::memcmp(first_.get(), second_.get(), static_cast<std::size_t>(gotFirst)) != 0) return false;
  }
}

namespace {

// The entries of a folder, then the folder. Each entry's kind comes from the
// listing itself where the system gives it, so that a generated folder of
// thousands of files costs one call a file.
void removeFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Listed first, so that nothing is removed from a folder while it is read.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  for (const fs::directory_entry& entry : entries) {
    std::error_code entryError;
    // Whether a folder is a link is asked just before it is entered, not
    // taken from the listing, which may be old by then: a folder swapped for
    // a link must not be followed.
    if (entry.is_directory(entryError) && !platform::isLink(entry.path()))
      removeFolder(entry.path());
    else
      fs::remove(entry.path(), entryError);
  }
  fs::remove(folder, ec);
}

}  // namespace

void removeTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!platform::isLink(path) && fs::is_directory(fs::symlink_status(path, ec)))
    removeFolder(path);
  else
    fs::remove(path, ec);
}

void removeTree(const std::string& path) { removeTree(platform::toPath(path)); }

std::string appendPath(const std::string& folder, const std::string& name) {
  return platform::toUtf8(platform::toPath(folder) / platform::toPath(name));
}

}  // namespace builder
