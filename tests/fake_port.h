// The one port folder the build tests share: one game (ryn) and a disc image
// beside it, its places from builder::PortLayout, a record of one build and
// what that build said. Programs are tool_helper, installed as a test asks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/download.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"

namespace testing_support {

inline std::string withoutExecutableSuffix(const std::string& path) {
  const std::string suffix = platform::executableSuffix();
  return !suffix.empty() && path.size() >= suffix.size() &&
                 path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0
             ? path.substr(0, path.size() - suffix.size())
             : path;
}

// A stage run as the build's frame runs it: the reason for a failure is said
// as the build's line.
inline bool runStage(builder::Stage stage, builder::Build& build) {
  std::string why;
  const bool done = stage(build, why);
  if (!why.empty()) build.say(why);
  return done;
}

class FakePort {
 public:
  using Lines = std::vector<std::string>;
  using Args = std::vector<std::string>;

  struct Shape {
    std::string folder = "src";      // the port's folder in the test's temporary folder
    std::string at = "";             // or this folder, wherever it is (a disk of its own)
    std::string manifestExtra = "";  // more of game.toml
    std::string image = "disc.iso";
    std::string bootFile = "SLUS_900.11";
    // This host's toolchains in place, as an earlier build leaves them.
    bool toolchains = true;
    std::string cmakeScript = "";  // what the fetched CMake (tool_helper) does
    // Spelled with forward slashes only, so that tool_helper scripts may hold
    // the port's paths; otherwise spelled as vorl_build spells a --source.
    bool forScripts = false;
    bool buildFolder = false;  // as the tools stage leaves it
  };
  // A port with nothing fetched yet.
  static Shape withoutToolchains() {
    Shape shape;
    shape.toolchains = false;
    return shape;
  }
  static Shape readyToBuild(const std::string& cmakeScript) {
    Shape shape;
    shape.cmakeScript = cmakeScript;
    return shape;
  }
  static constexpr const char* kBootHash = "00112233445566778899aabbccddeeff";

  // A port ready for vorl_build, its fetched CMake running `cmakeScript`.
  explicit FakePort(const std::string& cmakeScript = "") : FakePort(readyToBuild(cmakeScript)) {}
  explicit FakePort(const Shape& shape)
      : port(spelled(shape.at.empty() ? tmp / shape.folder : shape.at, shape.forScripts)),
        image(shape.forScripts ? forScript(tmp / shape.image) : tmp / shape.image),
        records(forScript(tmp / "records")),
        layout(port) {
    writeTextFile(port + "/games/ryn/game.toml",
                  "[game]\nboot_file = \"" + shape.bootFile + "\"\nboot_hash_xxh3_128 = \"" + kBootHash +
                      "\"\n[recompiler]\nconfig = \"kop.toml\"\n" + shape.manifestExtra);
    writeTextFile(port + "/games/ryn/kop.toml", "# the port's own\ninput = \"mine.elf\"\noutput = \"out\"\n");
    writeTextFile(image, "disc image");
    if (shape.buildFolder) std::filesystem::create_directories(platform::toPath(layout.buildDir));
    recipe = builder::readRecipe(port, "ryn");
    if (shape.toolchains) placeToolchains(shape.cmakeScript);
    callbacks.onLine = [this](const std::string& line) { lines.push_back(line); };
  }

  // Every row's program in place, the ones named in `leftOut` excepted (by
  // their place in the toolchains folder); CMake runs `cmakeScript`.
  void placeToolchains(const std::string& cmakeScript = "", const Lines& leftOut = {}) const {
    const std::string cmake = builder::fetchedCmakeIn(builder::windowsHost());
    for (const builder::ToolRow& row : builder::hostTools()) {
      if (std::find(leftOut.begin(), leftOut.end(), row.proof) != leftOut.end()) continue;
      const std::string proof = layout.toolchains + "/" + row.proof;
      if (row.proof == cmake)
        installHelper(withoutExecutableSuffix(proof), cmakeScript);
      else if (row.proof == builder::fetchedCompilerCacheIn(builder::windowsHost()))
        installHelper(withoutExecutableSuffix(proof), "");  // a cache that works: its probe passes
      else
        writeTextFile(proof, "");
    }
  }

  // A fresh record of one build, as the pipeline makes it.
  builder::Build& build(const std::string& discImage = "") {
    current_ =
        std::make_unique<builder::Build>(port, discImage.empty() ? image : discImage, recipe, callbacks);
    return *current_;
  }
  builder::Build& current() { return *current_; }

  void install(const std::string& program, const std::string& script) const {
    installHelper(withoutExecutableSuffix(program), script);
  }
  // The same, recording each run's argument vector under `name` first.
  void install(const std::string& program, const std::string& name, const std::string& script) {
    install(program, "args " + record(name) + "\n" + script);
    programs[name] = program;
  }
  // Where a program's "args" command records its argument vectors.
  std::string record(const std::string& name) const { return forScript(records + "-" + name); }
  // Every run recorded under `name`, its program first.
  std::vector<Args> ran(const std::string& name) const {
    std::vector<Args> runs = readArgRecords(record(name));
    const auto program = programs.find(name);
    if (program != programs.end())
      for (Args& run : runs) run.insert(run.begin(), program->second);
    return runs;
  }

  TempDir tmp;
  const std::string port, image, records;
  const builder::PortLayout layout;
  builder::Recipe recipe;
  builder::Callbacks callbacks;
  Lines lines;
  std::map<std::string, std::string> programs;  // record name -> program

 private:
  static std::string spelled(const std::string& folder, bool forScripts) {
    return forScripts ? forScript(folder) : builder::portFolder(folder);
  }
  std::unique_ptr<builder::Build> current_;
};

}  // namespace testing_support
