// The install stage: the generated files go into the port's runtime tree
// without rewriting unchanged ones, and the game's own files travel with it.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "builder/pipeline.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

bool stageInstall(Build& build) {
  std::uint64_t copied = 0, left = 0;
  installDirectory(build.layout.generatedDir, build.layout.runtimeIncludeDir, ".h", copied, left);
  installDirectory(build.layout.generatedDir, build.layout.runnerSourceDir, ".cpp", copied, left);

  const std::string& gameDir = build.recipe.gameDir;
  const fs::path achievements = platform::toPath(join(gameDir, "achievements.toml"));
  std::error_code ec;
  if (somethingAt(achievements)) {
    fs::create_directories(platform::toPath(build.layout.runtimeBuildDir), ec);
    copyOver(achievements, platform::toPath(join(build.layout.runtimeBuildDir, "achievements.toml")));
    build.say("the achievement set travels with the game");
  }
  const std::string prompts = join(gameDir, "prompts");
  if (fs::is_directory(platform::toPath(prompts), ec)) {
    copyTree(prompts, join(build.layout.runtimeBuildDir, "prompts"));
    build.say("the button-prompt art travels with the game");
  }

  build.say("copied " + std::to_string(copied) + ", left " + std::to_string(left) + " alone");
  return true;
}

}  // namespace builder
