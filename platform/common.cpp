// Services that read the same on every system.
#include "platform/for_tests/commands.h"
#include "platform/for_tests/desktop.h"

namespace platform {

std::string captureEverything(const std::string& command) {
  if (command.empty()) return command;
  return "(" + command + ") 2>&1";
}

bool isWebAddress(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos || colon + 3 == url.size()) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https") return false;
  // A blank or a quote would let the address end early in the command line
  // that the shell builds for the browser.
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"') return false;
  }
  return true;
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
