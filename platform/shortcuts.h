// A program in the desktop's applications menu: a desktop entry (XDG) on
// Linux, a Start-menu shortcut on Windows.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace platform {

struct Shortcut {
  std::string id;       // unique per port and game, [A-Za-z0-9_.-]: the desktop entry's file name
  std::string name;     // what the menu shows
  std::string comment;  // a line of what it does
  std::string program;  // what it starts, with `arguments` passed unchanged
  std::vector<std::string> arguments;
  std::string workDir;  // "" for the program's own folder
  // The menu's folder: "" for the user's own (XDG_DATA_HOME/applications;
  // the Start menu's Programs). Tests give one of their own.
  std::string folder;
};

// The file the shortcut is (or would be): "" when the system names no menu folder.
std::string shortcutFile(const Shortcut& shortcut);
// Writes it, replacing an earlier one of the same id.
std::error_code addShortcut(const Shortcut& shortcut);
// Nothing there counts as removed.
std::error_code removeShortcut(const Shortcut& shortcut);

}  // namespace platform
