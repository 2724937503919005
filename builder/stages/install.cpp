// The install stage: the generated files go into the port's runtime tree
// without rewriting unchanged ones, and the game's own files travel with it.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/pipeline.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// A copy that failed ends the stage: the port compile would otherwise build
// the old code, or none, and call it the game.
bool installed(const Build& build, const CopyFailure& failure, std::string& why) {
  if (!failure.error) return true;
  const std::string folder = platform::toUtf8(platform::toPath(failure.path).parent_path());
  if (platform::meansDiskFull(failure.error)) {
    build.tools.sawFullDisk = true;
    build.fullFolder = folder;
  }
  why = "could not install " + failure.path + " (" + failure.error.message() +
        "); nothing half-copied was left there";
  return false;
}

}  // namespace

bool stageInstall(Build& build, std::string& why) {
  std::uint64_t copied = 0, left = 0;
  CopyFailure failure;
  installDirectory(build.layout.generatedDir, build.layout.runtimeIncludeDir, ".h", copied, left, &failure);
  installDirectory(build.layout.generatedDir, build.layout.runnerSourceDir, ".cpp", copied, left, &failure);
  if (!installed(build, failure, why)) return false;

  const std::string& gameDir = build.recipe.gameDir;
  const fs::path achievements = platform::toPath(join(gameDir, achievementsName));
  std::error_code ec;
  if (somethingAt(achievements)) {
    fs::create_directories(platform::toPath(build.layout.runtimeBuildDir), ec);
    const fs::path copy = platform::toPath(build.layout.runtimeAchievements);
    if (!installed(build, {platform::toUtf8(copy), copyOver(achievements, copy)}, why)) return false;
    build.say("the achievement set travels with the game");
  }
  const std::string prompts = join(gameDir, promptsName);
  if (fs::is_directory(platform::toPath(prompts), ec)) {
    copyTree(prompts, build.layout.runtimePrompts, &failure);
    if (!installed(build, failure, why)) return false;
    build.say("the button-prompt art travels with the game");
  }

  build.say("copied " + std::to_string(copied) + ", left " + std::to_string(left) + " alone");
  return true;
}

}  // namespace builder
