// Where the game leaves its VU microprogram recordings, and which files count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "builder/internal.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// `name` is the entry's file name as UTF-8.
bool isRecording(const fs::directory_entry& entry, const std::string& name) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  // A size that cannot be read does not disqualify: the compiler will judge.
  const std::uintmax_t size = entry.file_size(ec);
  if (!ec && size == 0) return false;
  // Given either prefix, ending in ".bin" is having the extension ".bin".
  return endsWith(name, ".bin") && (startsWith(name, "vu1_learn_") || startsWith(name, "vu0_learn_"));
}

}  // namespace

std::vector<std::string> playedFolders(const std::string& portDir) {
  std::vector<std::string> folders = PortLayout(portDir).portPlayedDirs;
  struct PerUser {
    const char* variable;
    const char* suffix;
  };
  for (const PerUser& choice :
       {PerUser{"XDG_CONFIG_HOME", "/quarrow/vu_learn"}, PerUser{"APPDATA", "/quarrow/vu_learn"},
        PerUser{"HOME", "/.config/quarrow/vu_learn"}}) {
    const std::string value = platform::environmentVariable(choice.variable).value_or("");
    if (!value.empty()) {
      folders.push_back(value + choice.suffix);
      break;
    }
  }
  return folders;
}

std::vector<std::string> recordingsIn(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  const fs::path path = platform::toPath(folder);
  if (!fs::is_directory(fs::status(path, ec))) return found;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // A name that cannot be written as UTF-8 would name another file: skipped,
    // like any other entry that is no recording.
    std::string name, full;
    if (platform::toUtf8Exact(it->path().filename(), name) && platform::toUtf8Exact(it->path(), full) &&
        isRecording(*it, name))
      found.push_back(full);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool vuRecordingsPending(const std::string& portDir) {
  // An optimize that was cut short left its work pending.
  if (somethingAt(PortLayout(portDir).optimizePending)) return true;
  for (const std::string& folder : playedFolders(portDir))
    if (!recordingsIn(folder).empty()) return true;
  return false;
}

std::size_t vuRecordingsWaiting(const std::string& portDir) {
  std::size_t count = 0;
  for (const std::string& folder : playedFolders(portDir)) count += recordingsIn(folder).size();
  return count;
}

}  // namespace builder
