// A port directory for build tests: one game, a disc image beside it, and
// this host's toolchains already in place, with the test helper as CMake.
#pragma once

#include <string>

#include "builder/builder.h"
#include "builder/internal.h"
#include "builder/pipeline.h"
#include "cli/command_line.h"
#include "platform/platform.h"
#include "support.h"

namespace testing_support {

inline std::string withoutExecutableSuffix(const std::string& path) {
  const std::string suffix = platform::executableSuffix();
  return !suffix.empty() && path.size() >= suffix.size() &&
                 path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0
             ? path.substr(0, path.size() - suffix.size())
             : path;
}

// A path as a tool_helper script operand: the helper reads backslashes as
// escapes, and Windows takes forward slashes as well.
inline std::string scriptPath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

struct FakePort {
  // `cmakeScript` is what the fetched CMake does (tool_helper's script).
  explicit FakePort(const std::string& cmakeScript = "", const std::string& folder = "src",
                    const std::string& imageName = "disc.iso") {
    port = cli::absolutePortDir(tmp / folder);  // as vorl_build spells it
    image = tmp / imageName;
    writeTextFile(
        port + "/games/ryn/game.toml",
        "[game]\nboot_file = \"SLUS_900.11\"\nboot_hash_xxh3_128 = \"00112233445566778899aabbccddeeff\"\n"
        "[recompiler]\nconfig = \"kop.toml\"\n");
    writeTextFile(port + "/games/ryn/kop.toml", "output = \"x\"\n");
    writeTextFile(image, "disc");
    const std::string toolchains = builder::PortLayout(port).toolchains;
    for (const builder::ToolRow& row : builder::hostTools()) {
      const std::string proof = toolchains + "/" + row.proof;
      if (proof.find("cmake") != std::string::npos)
        installHelper(withoutExecutableSuffix(proof), cmakeScript);
      else
        writeTextFile(proof, "");
    }
  }
  builder::Recipe recipe() const { return builder::readRecipe(port, "ryn"); }

  TempDir tmp;
  std::string port;
  std::string image;
};

}  // namespace testing_support
