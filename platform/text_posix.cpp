// Bytes are bytes: paths and text pass unchanged.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text.h"

extern char** environ;

namespace platform {

std::filesystem::path toPath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string toUtf8(const std::filesystem::path& path) { return path.native(); }

// Never fails here: the native bytes are the exact name.
bool toUtf8Exact(const std::filesystem::path& path, std::string& out) {
  out = path.native();
  return true;
}

std::string longPathAdvice(const std::string&) { return {}; }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  // A null argument becomes an empty string, so the later ones keep their index.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A variable set to nothing gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  // The array ends with a null entry, and environ itself can be null after clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

File openFile(const std::string& path, const char* mode) {
  // When fopen fails the File holds null, and unique_ptr then skips fclose; callers test the
  // pointer.
  return File(std::fopen(path.c_str(), mode), &std::fclose);
}

}  // namespace platform
