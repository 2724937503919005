// The learn stage: the freshly built game runs in short passes that record
// which VU1 microprograms it asks for; each pass's recordings are compiled
// and the port relinked with them.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/vu.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// What the runner wrote in the learn folder: "vu1_learn_*.bin" regular
// files, even empty ones, as full paths in listing order.
std::vector<std::string> listCaptures(const std::string& learnDir) {
  std::vector<std::string> captures = folderEntries(learnDir, [](const platform::FolderEntry& entry) {
    return isRegularFile(entry) && startsWith(entry.name, "vu1_learn_") && endsWith(entry.name, ".bin");
  });
  for (std::string& capture : captures) capture = join(learnDir, capture);
  return captures;
}

int learnPass(const Build& build, int pass, bool hidden) {
  const Recipe& recipe = build.recipe;
  std::vector<std::string> environment;
  if (hidden) environment.emplace_back("VORL_HIDDEN_WINDOW=1");
  environment.emplace_back("VORL_NO_LAUNCH_MENU=1");
  environment.push_back("VORL_VU1_LEARN=" + build.layout.learnDir);
  environment.emplace_back("VORL_NO_AUDIO=1");
  environment.push_back("VORL_PAD_SCRIPT=" + recipe.learnPadScript);
  if (!recipe.learnFrames.empty()) environment.push_back("VORL_EXIT_AFTER_FRAME=" + recipe.learnFrames);
  // The first pass must record every program, not run the ones compiled in.
  if (pass == 1) environment.emplace_back("VORL_VU1_NO_COMPILED=1");
  return build.runWith({build.layout.runner, build.elf}, build.layout.learnDir, environment,
                       build.learnPassSeconds);
}

}  // namespace

bool stageLearn(Build& build, std::string& why) {
  if (build.vuCompiled) {
    build.say(somethingAt(build.layout.vuSource)
                  ? "the microprograms were compiled from the game's ELF"
                  : "the microprograms were compiled from the last build's recordings");
    return true;
  }

  if (!build.mayRemove(build.layout.learnDir, why) || !mayReplacePrograms(build, why)) return false;
  // Gone for good before the captures go, so that no power cut brings it
  // back beside part of them.
  removeDurably(build.layout.learnedMarker);
  emptyFolder(build.layout.learnDir);
  const fs::file_time_type started = fs::file_time_type::clock::now();

  const int passes = build.recipe.learnPasses;
  for (int pass = 1; pass <= passes; ++pass) {
    if (!build.keepGoing()) return false;
    build.say("pass " + std::to_string(pass) + " of " + std::to_string(passes));
    if (learnPass(build, pass, true) != 0) {
      // A stopped pass ends the build; the messages below would blame the game.
      if (!build.keepGoing()) return false;
      build.say("that pass ended early; that is fine if it recorded something");
    }
    std::vector<std::string> captures = listCaptures(build.layout.learnDir);
    if (captures.empty()) {
      build.say("the pass recorded nothing with a hidden window; running it once more with a visible one");
      if (learnPass(build, pass, false) != 0) {
        if (!build.keepGoing()) return false;
        build.say("that visible pass ended early too");
      }
      captures = listCaptures(build.layout.learnDir);
    }

    emptyFolder(build.layout.programsDir);
    if (captures.empty()) {
      why = "no microprograms were recorded; the game did not reach gameplay";
      return false;
    }
    std::sort(captures.begin(), captures.end());
    const VuCompile compile = compileVuPrograms(build, withPlayed(captures, build), {});
    if (!compile.ok && compile.result != 0) {
      return build.toolFailure("the VU1 compiler", compile.result, why);
    }
    if (!somethingAt(join(build.layout.programsDir, "vu1_programs.cpp"))) {
      why = "the VU1 compiler wrote no registry";
      return false;
    }

    const std::size_t programs =
        folderEntries(build.layout.programsDir, [](const platform::FolderEntry& entry) {
          return startsWith(entry.name, "vu1p_") && endsWith(entry.name, ".cpp");
        }).size();
    if (build.callbacks.onLine) {
      const std::size_t files = folderEntries(build.layout.learnDir, [](const platform::FolderEntry& entry) {
                                  return isRegularFile(entry) && startsWith(entry.name, "vu1_learn_");
                                }).size();
      build.say(std::to_string(files) + " capture(s), " + std::to_string(programs) +
                " microprogram(s) so far");
    }

    if (!buildPort(build, " with the microprograms", why)) return false;
  }

  // The captures last before the marker that calls them complete.
  platform::flushWrittenBelow(platform::toPath(build.layout.learnDir), started);
  return build.writeState(build.layout.learnedMarker, "complete\n", why);
}

}  // namespace builder
