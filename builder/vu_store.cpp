// Where the game leaves its VU microprogram recordings, and which files count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/vu.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool isRecording(const platform::Folder& folder, const platform::FolderEntry& entry) {
  const std::string& name = entry.name;
  // Given either prefix, ending in ".bin" is having the extension ".bin".
  if (!isRegularFile(entry) || !endsWith(name, ".bin") ||
      !(startsWith(name, "vu1_learn_") || startsWith(name, "vu0_learn_")))
    return false;
  // A size that cannot be read (through a link) does not disqualify: the
  // compiler will judge.
  return folder.fileSize(name) != std::uint64_t{0};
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
  const platform::Folder open(folder);
  std::vector<platform::FolderEntry> entries;
  // A name that cannot be written as UTF-8 would name another file: it is
  // not listed, like any other entry that is no recording.
  open.list(entries);
  for (const platform::FolderEntry& entry : entries)
    if (isRecording(open, entry)) found.push_back(appendPath(folder, entry.name));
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
