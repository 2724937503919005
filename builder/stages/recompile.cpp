// The recompile stage: the game's ELF becomes C++ in the generated folder.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// Regular files directly inside the folder with exactly the extension ".cpp".
std::uint64_t countSources(const std::string& folder) {
  // ".cpp" alone is a name without an extension.
  return folderEntries(folder,
                       [](const platform::FolderEntry& entry) {
                         return isRegularFile(entry) && entry.name.size() > 4 && endsWith(entry.name, ".cpp");
                       })
      .size();
}

}  // namespace

bool stageRecompile(Build& build, std::string& why) {
  const Recipe& recipe = build.recipe;
  const std::string text = readFile(recipe.config);
  if (text.empty()) {
    why = "cannot read " + recipe.config;
    return false;
  }
  if (!build.writeState(build.layout.configCopy,
                        rewriteConfig(text, build.elf, build.layout.generatedDir, recipe.functionMap), why))
    return false;

  // Nothing of an earlier recompile may survive into this one.
  if (!build.mayRemove(build.layout.generatedDir, why)) return false;
  removeTree(build.layout.generatedDir);
  std::error_code ec;
  fs::create_directories(platform::toPath(build.layout.generatedDir), ec);

  const int result = build.runInFolder({build.layout.recompiler, build.layout.configCopy}, build.portDir);
  if (result != 0) {
    return build.toolFailure("the recompiler", result, why);
  }
  const std::uint64_t sources = countSources(build.layout.generatedDir);
  if (sources == 0) {
    why = "the recompiler produced nothing";
    return false;
  }
  build.say("generated " + std::to_string(sources) + " files");
  return true;
}

}  // namespace builder
