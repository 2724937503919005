#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "builder/internal.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace builder {

std::string readFile(const std::string& path) {
  // stdio rather than a stream: the streams throw, rather than fail, when a
  // folder opens but cannot be read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return {};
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

void removeTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!platform::isLink(path) && fs::is_directory(fs::symlink_status(path, ec))) {
    // Listed first, so that nothing is removed from a folder while it is read.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    for (const fs::path& entry : entries) removeTree(entry);
  }
  fs::remove(path, ec);
}

std::string appendPath(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

}  // namespace builder
