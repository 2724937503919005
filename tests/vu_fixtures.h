// Pieces that the VU recording and optimize tests share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "support.h"

namespace vu_fixtures {

// Sets (or, given nullptr, removes) an environment variable for the life of
// the object. On Windows an empty value removes the variable too, which is how
// the system itself treats one.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = std::string(old);
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_.c_str(), value ? value : "");
#else
    if (value)
      setenv(name_.c_str(), value, 1);
    else
      unsetenv(name_.c_str());
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

// Every entry below `root`, by relative path: a file's bytes, or "<dir>".
// Empty when nothing is there.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return entries;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root, ec).generic_string();
    entries[relative] = it->is_directory(ec) ? "<dir>" : testing_support::readTextFile(it->path().string());
  }
  return entries;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The path as a directory listing of `folder` names `name`.
inline std::string listed(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// A path as a tool_helper script may hold it: backslashes there are escapes.
inline std::string forScript(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace vu_fixtures
