// Desktop entries in freedesktop.org's format, which every Linux desktop reads.
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/shortcuts.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The general escapes of a string value: a backslash and the control characters
// a line cannot hold.
std::string escapedValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// One argument of Exec before the general escapes: quoted when it holds a
// reserved character, with ", `, $ and \ escaped inside the quotes; "%" is
// doubled everywhere, since a single one would start a field code.
std::string execArgument(const std::string& arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=") != std::string::npos;
  std::string out = quote ? "\"" : "";
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return quote ? out + "\"" : out;
}

std::string menuFolder(const Shortcut& shortcut) {
  if (!shortcut.folder.empty()) return shortcut.folder;
  if (const auto data = environmentVariable("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
    return *data + "/applications";
  if (const auto home = environmentVariable("HOME"); home && !home->empty())
    return *home + "/.local/share/applications";
  return {};
}

// What the Exec key holds for a program and its arguments.
std::string desktopExec(const std::string& program, const std::vector<std::string>& arguments) {
  std::string exec = execArgument(program);
  for (const std::string& arg : arguments) exec += " " + execArgument(arg);
  return escapedValue(exec);
}

}  // namespace

std::string shortcutFile(const Shortcut& shortcut) {
  const std::string folder = menuFolder(shortcut);
  return folder.empty() ? std::string() : folder + "/" + shortcut.id + ".desktop";
}

std::error_code addShortcut(const Shortcut& shortcut) {
  const std::string file = shortcutFile(shortcut);
  if (file.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::string entry =
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + escapedValue(shortcut.name) + "\n";
  if (!shortcut.comment.empty()) entry += "Comment=" + escapedValue(shortcut.comment) + "\n";
  entry += "Exec=" + desktopExec(shortcut.program, shortcut.arguments) + "\n";
  if (!shortcut.workDir.empty()) entry += "Path=" + escapedValue(shortcut.workDir) + "\n";
  entry += "Terminal=false\nCategories=Game;\n";
  std::error_code error;
  fs::create_directories(toPath(file).parent_path(), error);
  if (error) return error;
  // Written whole and renamed into place: a menu that reads it meanwhile
  // never sees half an entry.
  return replaceFile(toPath(file), entry);
}

}  // namespace platform
