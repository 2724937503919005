// What a shortcut's removal is on every system: its one file goes.
#include <filesystem>

#include "platform/shortcuts.h"
#include "platform/text.h"

namespace platform {

std::error_code removeShortcut(const Shortcut& shortcut) {
  const std::string file = shortcutFile(shortcut);
  if (file.empty()) return {};
  std::error_code error;
  std::filesystem::remove(toPath(file), error);
  return error;
}

}  // namespace platform
