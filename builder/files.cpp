#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "builder/internal.h"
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

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(platform::toPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

std::string trim(const std::string& text) {
  constexpr const char* blanks = " \t\n\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string join(const std::string& first, const std::string& second) { return first + "/" + second; }

bool somethingAt(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

bool somethingAt(const std::string& path) { return somethingAt(platform::toPath(path)); }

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
