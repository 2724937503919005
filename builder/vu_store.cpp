// Where the game leaves its VU microprogram recordings, and which files count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "builder/internal.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isRecording(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  // A size that cannot be read does not disqualify: the compiler will judge.
  const std::uintmax_t size = entry.file_size(ec);
  if (!ec && size == 0) return false;
  const fs::path name = entry.path().filename();
  if (name.extension().string() != ".bin") return false;
  const std::string text = name.string();
  return startsWith(text, "vu1_learn_") || startsWith(text, "vu0_learn_");
}

}  // namespace

std::vector<std::string> playedFolders(const std::string& source) {
  std::vector<std::string> folders{join(source, "build/vorlRuntime/config/vu_learn"),
                                   join(source, "dist/windows/config/vu_learn"),
                                   join(source, "dist/linux/config/vu_learn")};
  struct PerUser {
    const char* variable;
    const char* suffix;
  };
  for (const PerUser& choice :
       {PerUser{"XDG_CONFIG_HOME", "/quarrow/vu_learn"}, PerUser{"APPDATA", "/quarrow/vu_learn"},
        PerUser{"HOME", "/.config/quarrow/vu_learn"}}) {
    const char* value = std::getenv(choice.variable);
    if (value && *value) {
      folders.push_back(std::string(value) + choice.suffix);
      break;
    }
  }
  return folders;
}

std::vector<std::string> recordingsIn(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec))) return found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (isRecording(*it)) found.push_back(it->path().string());
  std::sort(found.begin(), found.end());
  return found;
}

bool vuRecordingsPending(const std::string& source) {
  for (const std::string& folder : playedFolders(source))
    if (!recordingsIn(folder).empty()) return true;
  return false;
}

}  // namespace builder
