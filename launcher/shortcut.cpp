#include "launcher/shortcut.h"

#include <cstdint>
#include <cstdio>

#include "platform/executables.h"
#include "platform/text.h"

namespace launcher {

namespace {

// Two ports of the same game get entries of their own: the id carries a
// digest of the port's folder (FNV-1a: a name, not a secret).
std::string folderDigest(const std::string& text) {
  std::uint32_t hash = 2166136261U;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
  return hex;
}

// What a desktop entry's file name may hold of a game id.
std::string idPart(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               ? c
               : '_';
  return out;
}

}  // namespace

platform::Shortcut gameShortcut(const std::string& portDir, const std::string& gameId,
                                const std::string& title, const std::string& vorlBuild,
                                const std::string& menuFolder) {
  platform::Shortcut shortcut;
  shortcut.id = "vorl_build-" + idPart(gameId) + "-" + folderDigest(portDir);
  shortcut.name = title.empty() ? gameId : title;
  shortcut.comment =
      "Plays " + shortcut.name + " from " + portDir + "; builds it first when the port changed";
  shortcut.program = vorlBuild;
  shortcut.arguments = {"--play", "--source", portDir};
  shortcut.workDir = portDir;
  shortcut.folder = menuFolder;
  return shortcut;
}

std::string vorlBuildBeside() {
  // Asked at every state the page gets: the program does not move while it runs.
  static const std::string program =
      platform::toUtf8(platform::toPath(platform::executableDirectory()) /
                       (std::string("vorl_build") + platform::executableSuffix()));
  return program;
}

}  // namespace launcher
