// Stages 4 and 5: the game's ELF becomes C++ in the generated folder, which
// then goes into the port's runtime tree without rewriting unchanged files.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "builder/pipeline.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// Regular files directly inside the folder with exactly the extension ".cpp".
std::uint64_t countSources(const std::string& folder) {
  std::uint64_t count = 0;
  std::error_code ec;
  // A folder that cannot be opened gives 0, and an error part way ends the walk with the count so
  // far; neither throws. Subfolders are not entered.
  for (fs::directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (it->is_regular_file(entryError) && it->path().extension() == platform::toPath(".cpp")) ++count;
  }
  return count;
}

}  // namespace

// The recompiler runs on configCopy, so the recipe's own config is only read. The copy is written
// before the old output is removed: a config that cannot be read or copied leaves the earlier
// generated folder as it was.
bool stageRecompile(Build& build) {
  const Recipe& recipe = build.recipe;
  const std::string text = readFile(recipe.config);
  if (text.empty()) {
    build.say("cannot read " + recipe.config);
    return false;
  }
  if (!writeFile(build.configCopy, rewriteConfig(text, build.elf, build.generatedDir, recipe.functionMap))) {
    build.say("cannot write " + build.configCopy);
    return false;
  }

  // Nothing of an earlier recompile may survive into this one.
  if (!build.mayRemove(build.generatedDir)) return false;
  const fs::path generated = platform::toPath(build.generatedDir);
  removeTree(generated);
  std::error_code ec;
  fs::create_directories(generated, ec);

  const int result = build.runInFolder({build.recompiler, build.configCopy}, build.portDir);
  if (result != 0) {
    build.reportFailure("the recompiler", result);
    return false;
  }
  // An exit code of 0 is not enough: at least one .cpp must be there. Headers are not counted, so
  // 3 sources and 2 headers are reported as 3 files.
  const std::uint64_t sources = countSources(build.generatedDir);
  if (sources == 0) {
    build.say("the recompiler produced nothing");
    return false;
  }
  build.say("generated " + std::to_string(sources) + " files");
  return true;
}

// Headers and sources go to separate folders of the runtime tree. A file left alone keeps its
// modification time, which Ninja goes by, so it causes no recompile. The achievement set and the
// prompts are optional, and the stage succeeds without them.
bool stageInstall(Build& build) {
  std::uint64_t copied = 0, left = 0;
  installDirectory(build.generatedDir, runtimeIncludeFolder(build.portDir), ".h", copied, left);
  installDirectory(build.generatedDir, runnerSourceFolder(build.portDir), ".cpp", copied, left);

  const std::string& gameDir = build.recipe.gameDir;
  const fs::path achievements = platform::toPath(join(gameDir, "achievements.toml"));
  std::error_code ec;
  if (somethingAt(achievements)) {
    // On a first build the port is not configured yet, so this folder may still be missing.
    fs::create_directories(platform::toPath(build.runtimeBuildDir), ec);
    copyOver(achievements, platform::toPath(join(build.runtimeBuildDir, "achievements.toml")));
    build.say("the achievement set travels with the game");
  }
  const std::string prompts = join(gameDir, "prompts");
  // With ec a missing folder reads as false instead of throwing, and a plain file of that name is
  // passed over.
  if (fs::is_directory(platform::toPath(prompts), ec)) {
    copyTree(prompts, join(build.runtimeBuildDir, "prompts"));
    build.say("the button-prompt art travels with the game");
  }

  build.say("copied " + std::to_string(copied) + ", left " + std::to_string(left) + " alone");
  return true;
}

}  // namespace builder
