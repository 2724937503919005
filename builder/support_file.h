// The support file: one zip a player attaches to a bug report, holding what a
// helper needs to see why a build failed (the logs, the build's record and
// manifests, the tools' versions, the system, the settings that change a
// build) and nothing of the game itself: no disc, extracted file, generated
// code, game program or recording.
#pragma once

#include <cstdint>
#include <string>

namespace builder {

struct SupportFile {
  bool ok = false;
  std::string path;  // where it was written (or would have been)
  std::uint64_t bytes = 0;
  std::string error;  // what went wrong when !ok, naming the file
};

// vorl_build-report.zip in the port folder.
std::string defaultSupportFile(const std::string& portDir);

// Gathers the support file of the port into `out` ("" for the default),
// replacing a file there. `version` is the program's own version line.
SupportFile writeSupportFile(const std::string& portDir, const std::string& out, const std::string& version);

// A setting's value with the login of any address in it masked:
// "http://ann:secret@proxy:3128" becomes "http://***@proxy:3128".
std::string maskedLogins(const std::string& value);

}  // namespace builder
