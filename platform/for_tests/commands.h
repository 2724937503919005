// Command lines for the system's command interpreter (cmd.exe on Windows, sh
// on POSIX). No product code runs one: the tests keep them, and run them.
#pragma once

#include <string>

namespace platform {

// An empty path gives an empty command. On Windows a path holding a double
// quote also gives an empty command, since it would end the quoting.
std::string captureEverything(const std::string& command);
std::string makeDirectoryCommand(const std::string& path);
std::string removeTreeCommand(const std::string& path);
std::string removeFileCommand(const std::string& path);
std::string changeDirectoryCommand(const std::string& path);
const char* commandSeparator();

}  // namespace platform
