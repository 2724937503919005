/*
 * Turns standard stream and filesystem calls, and those of the platform layer, into small helpers
 * where a failure mostly shows as an empty, false or missing result instead of an exception. Text
 * paths pass through platform::toPath before they reach the standard library. The free functions
 * keep no state between calls. FileComparer works in two steps: unchanged settles what the sizes
 * alone can decide, then same reads both files into the comparer's two buffers. Every comparison
 * overwrites those buffers, so one comparer must not run two comparisons at once.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "platform/files.h"
#include "platform/links.h"
#include "platform/text.h"

namespace builder {

std::string readFile(const std::string& path) {
  // Asked before the stream is made, since opening a pipe that has no writer can already block.
  if (waitsWhenRead(path)) return {};
  std::ifstream in(platform::toPath(path), std::ios::binary);
  if (!in) return {};
  std::string text;
  // The last block is usually short: read() then reports failure while gcount() still counts its
  // bytes. A file of 70000 bytes arrives as 65536 and 4464, and the next read counts 0 and ends
  // the loop.
  char buffer[65536];
  // A read error (a folder opens on POSIX, then cannot be read) leaves the
  // stream bad rather than throwing: read() catches it.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  // Text gathered before the error is dropped, so a caller gets the whole file or "", and cannot
  // tell a failure from an empty file.
  if (in.bad()) return {};
  return text;
}

// An error_code is true when it holds an error, hence the negation.
bool writeFile(const std::string& path, const std::string& text) { return !writeDurably(path, text); }

std::error_code writeDurably(const std::string& path, const std::string& text) {
  return platform::replaceFile(platform::toPath(path), text);
}

void removeDurably(const std::string& path) { platform::removeDurably(platform::toPath(path)); }

std::string trim(const std::string& text) {
  constexpr const char* blanks = " \t\n\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // Cannot be npos here, as a non-blank was found above. For " ab\n" first is 1 and last is 2,
  // which gives a length of 2.
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed. Without a final one, start ends at size + 1, which the loop's `<`
    // also stops at. "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a". A carriage return stays
    // in its line.
    start = end + 1;
  }
  return lines;
}

std::string join(const std::string& first, const std::string& second) { return first + "/" + second; }

bool somethingAt(const std::filesystem::path& path) {
  std::error_code ec;
  // status follows links, so a link whose target is gone counts as missing.
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool somethingAt(const std::string& path) { return somethingAt(platform::toPath(path)); }

bool waitsWhenRead(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(platform::toPath(path), ec).type();
  return type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::character ||
         type == std::filesystem::file_type::socket;
}

bool isFileOrFolder(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(platform::toPath(path), ec);
  return std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status);
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(platform::toPath(path), ec);
}

// With position 0, rfind tries the start alone and does not search the rest of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string grouped(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an inserted comma never shifts a place still to come: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string environmentText(const char* name) { return platform::environmentVariable(name).value_or(""); }

bool endsWith(const std::string& text, const std::string& suffix) {
  // The length test must come first: with a longer suffix the unsigned subtraction below would
  // wrap round.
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

bool isRegularFile(const platform::FolderEntry& entry) { return entry.kind == platform::EntryKind::file; }

std::vector<std::string> folderEntries(const std::string& folder, const EntryFilter& keep) {
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(folder, entries);
  std::vector<std::string> found;
  // The filter sees the entry whole; its name is moved out only after that.
  for (platform::FolderEntry& entry : entries)
    if (keep(entry)) found.push_back(std::move(entry.name));
  return found;
}

std::filesystem::path pathBelow(const std::string& folder, const std::string& relative) {
  std::filesystem::path below = platform::toPath(relative);
  // Formed as text again, so that a path that grows past the Windows limit
  // takes the long form.
  return platform::toPath(platform::toUtf8(platform::toPath(folder) / below.make_preferred()));
}

// Drops elements from the end until the remainder resolves, then puts them back. If /a/link leads
// to /b and holds no x, /a/link/x/y fails twice, /a/link gives /b, and the result is /b/x/y.
std::filesystem::path resolvedWeakly(const std::filesystem::path& path) {
  std::filesystem::path at = path, rest;
  for (;;) {
    const std::filesystem::path resolved = platform::resolvedPath(at);
    if (!resolved.empty()) return (rest.empty() ? resolved : resolved / rest).lexically_normal();
    // A root is its own parent, so without this stop the loop would never end.
    if (!at.has_relative_path()) return {};
    // Joining an empty rest would leave a trailing separator on the path.
    rest = rest.empty() ? at.filename() : at.filename() / rest;
    at = at.parent_path();
  }
}

// Compares whole elements, so /a/bc is not inside /a/b. Links and ".." are taken as written;
// resolve both paths beforehand where that matters.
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

// The size of both buffers of a comparer, and so the most that one read may ask for.
constexpr std::size_t comparerBlock = 256 * 1024;

// A whole block unless the file ends first; -1 on a read error.
std::streamsize fill(std::ifstream& in, const std::unique_ptr<char[]>& buffer) {
  in.read(buffer.get(), static_cast<std::streamsize>(comparerBlock));
  if (in.bad()) return -1;
  return in.gcount();
}

// Exactly `size` bytes; false where the file ends first or cannot be read.
bool fillExactly(platform::ReadOnlyFile& in, char* buffer, std::size_t size) {
  // One read may deliver fewer bytes than asked for without being at the end, so it goes on until
  // the block is full.
  for (std::size_t got = 0; got < size;) {
    const std::ptrdiff_t more = in.read(buffer + got, size - got);
    if (more <= 0) return false;
    got += static_cast<std::size_t>(more);
  }
  return true;
}

bool sameBytes(std::ifstream& first, std::ifstream& second, const std::unique_ptr<char[]>& firstBuffer,
               const std::unique_ptr<char[]>& secondBuffer) {
  for (;;) {
    const auto gotFirst = fill(first, firstBuffer);
    const auto gotSecond = fill(second, secondBuffer);
    // fill falls short only at the end of a file, so unequal counts mean unequal lengths.
    if (gotFirst < 0 || gotSecond < 0 || gotFirst != gotSecond) return false;
    // Both ended together. Two equal files of 300000 bytes give 262144, 37856 and then 0.
    if (gotFirst == 0) return true;
    if (std::memcmp(firstBuffer.get(), secondBuffer.get(), static_cast<std::size_t>(gotFirst)) != 0)
      return false;
  }
}

}  // namespace

FileComparer::FileComparer()
    : first_(std::make_unique_for_overwrite<char[]>(comparerBlock)),
      second_(std::make_unique_for_overwrite<char[]>(comparerBlock)) {}

bool FileComparer::same(const std::filesystem::path& first, const std::filesystem::path& second) {
  std::ifstream inFirst(first, std::ios::binary);
  std::ifstream inSecond(second, std::ios::binary);
  if (!inFirst || !inSecond) return false;
  return sameBytes(inFirst, inSecond, first_, second_);
}

bool FileComparer::unchanged(const std::filesystem::path& first, const std::filesystem::path& second) {
  std::error_code firstError, secondError;
  const std::uintmax_t size = std::filesystem::file_size(first, firstError);
  // secondError is looked at only after the call that sets it; the order of these tests matters.
  if (firstError || std::filesystem::file_size(second, secondError) != size || secondError) return false;
  return size == 0 || same(first, second);
}

bool FileComparer::unchanged(const platform::Folder& first, const platform::Folder& second,
                             const std::string& name) {
  const std::optional<std::uint64_t> size = first.fileSize(name);
  // An empty optional differs from any size, so this also covers a second size that cannot be
  // read.
  if (!size || second.fileSize(name) != size) return false;
  return *size == 0 || same(first.openFile(name), second.openFile(name), *size);
}

bool FileComparer::same(platform::ReadOnlyFile first, platform::ReadOnlyFile second, std::uint64_t size) {
  if (!first.valid() || !second.valid()) return false;
  while (size > 0) {
    // Compared as 64-bit before narrowing, so a size beyond std::size_t is not cut. 600000 bytes
    // go as 262144, 262144 and 75712.
    const std::size_t block = size < comparerBlock ? static_cast<std::size_t>(size) : comparerBlock;
    if (!fillExactly(first, first_.get(), block) || !fillExactly(second, second_.get(), block) ||
        std::memcmp(first_.get(), second_.get(), block) != 0)
      return false;
    size -= block;
  }
  return true;
}

void removeTree(const std::filesystem::path& path) { platform::removeTree(platform::toUtf8(path)); }

void removeTree(const std::string& path) { platform::removeTree(path); }

// Adds a separator only where one is lacking: "a/" and "b" give "a/b", where join gives "a//b".
std::string appendPath(const std::string& folder, const std::string& name) {
  return platform::toUtf8(platform::toPath(folder) / platform::toPath(name));
}

}  // namespace builder
