// Services that read the same on every system.
#include "platform/platform.h"

namespace platform {

std::string captureEverything(const std::string& command) {
  if (command.empty()) return command;
  return "(" + command + ") 2>&1";
}

std::string toWslPath(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return path;
  std::string out = "/mnt/";
  char drive = path[0];
  if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive - 'A' + 'a');
  out += drive;
  for (std::size_t i = 2; i < path.size(); ++i) out += path[i] == '\\' ? '/' : path[i];
  return out;
}

}  // namespace platform
