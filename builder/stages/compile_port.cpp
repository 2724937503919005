// The port compile stage: the VU1 microprograms the game needs, from its ELF
// when the manifest names a layout or else from the recordings of an earlier
// complete build, then the port compiled with them. Without either, the
// learn stage records them.
#include "builder/build_record.h"
#include "builder/compiler_cache.h"
#include "builder/files.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/vu.h"
#include "platform/links.h"
#include "platform/text.h"

namespace builder {

bool mayReplacePrograms(const Build& build, std::string& why) {
  return build.mayRemove(build.layout.programsDir, why) &&
         build.mayRemove(build.layout.programsDir + ".new", why) &&
         build.mayRemove(build.layout.programsDir + ".old", why);
}

bool checkRunner(const Build& build, std::string& why) {
  if (usableRunner(build.layout.runner)) return true;
  why = "the port compile left no game that can start at " + build.layout.runner +
        "; the next build links it again";
  return false;
}

void removeUnusableRunner(const Build& build) {
  const std::string& runner = build.layout.runner;
  if (!platform::isLink(platform::toPath(runner)) && !somethingAt(runner)) return;
  if (usableRunner(runner)) return;
  if (std::string why; !build.mayRemove(runner, why)) {
    build.say(why);
    return;
  }
  // Ninja takes whatever stands at its output's name for the linked game.
  build.say("removing " + runner + ", which is not a game that can start");
  removeTree(runner);
}

bool buildPort(const Build& build, const std::string& with, std::string& why) {
  // A stop in the configure has compiled nothing yet.
  removeFile(build.layout.compilerCacheLog);
  int result = configurePort(build);
  if (result != 0) {
    return build.toolFailure("configuring the port" + with, result, why);
  }
  result = compilePort(build);
  if (result != 0) {
    return build.toolFailure("compiling the port" + with, result, why);
  }
  if (!build.tools.environment.empty())
    if (const std::string line = compilerCacheLine(readFile(build.layout.compilerCacheLog)); !line.empty())
      build.say(line);
  return checkRunner(build, why);
}

int configurePort(const Build& build) {
  return build.runInFolder(build.configureCommand({"-DVORL_VU1_PROGRAMS=" + build.layout.programsDir}), "");
}

int compilePort(const Build& build) {
  std::vector<std::string> command{
      build.cmake, "--build", build.layout.buildDir, "--target", "ps2EntryRunner", "-j", build.jobs};
  removeUnusableRunner(build);
  // The cache's log then tells of this compile alone.
  removeFile(build.layout.compilerCacheLog);
  if (!build.interrupted) return build.compileInFolder(command);
  command.emplace_back("--clean-first");
  const int result = build.compileInFolder(command);
  if (result != 0) return result;
  // The clean took the port's tools too; the VU1 compiler is wanted again by
  // the learn passes, and by --optimize and play after the build.
  return build.compileInFolder(
      {build.cmake, "--build", build.layout.buildDir, "--target", "vu1_recomp", "-j", build.jobs});
}

VuCompile compileVuPrograms(const Build& build, const std::vector<std::string>& recordings,
                            const std::vector<std::string>& elfArgs) {
  const VuCompile compile = compileRecordings(build.layout.vuCompiler, build.layout.programsDir, recordings,
                                              build.toolFunction(), elfArgs);
  if (const std::string line = leftOutLine(compile); !line.empty()) build.say(line);
  return compile;
}

std::vector<std::string> withPlayed(std::vector<std::string> recordings, const Build& build) {
  recordings.insert(recordings.end(), build.playedRecordings.begin(), build.playedRecordings.end());
  return recordings;
}

bool stageCompilePort(Build& build, std::string& why) {
  const Recipe& recipe = build.recipe;
  build.playedRecordings = recordingsIn(build.layout.playedDir);
  build.vuCompiled = false;

  if (!recipe.layout.empty() && somethingAt(recipe.layout)) {
    if (!build.writeState(build.layout.vuSource, build.elf + "\n" + recipe.layout + "\n", why)) return false;
    if (!mayReplacePrograms(build, why)) return false;
    if (compileVuPrograms(build, withPlayed(recordingsIn(build.layout.learnDir), build),
                          elfArguments(build.portDir))
            .ok) {
      build.say("compiled the VU programs from the game's own ELF, so no learn passes");
      build.vuCompiled = true;
    } else {
      if (!build.keepGoing()) return false;
      build.say("compiling from the ELF failed; the learn passes will run");
      removeFile(build.layout.vuSource);
    }
  }

  if (!build.vuCompiled && somethingAt(build.layout.learnedMarker)) {
    const std::vector<std::string> earlier = recordingsIn(build.layout.learnDir);
    if (!earlier.empty()) {
      const std::vector<std::string> recordings = distinctRecordings(withPlayed(earlier, build));
      build.say("reusing " + std::to_string(recordings.size()) +
                " VU recording(s) from earlier builds and play, so the passes can be skipped");
      if (!mayReplacePrograms(build, why)) return false;
      if (compileVuPrograms(build, recordings, {}).ok) {
        build.vuCompiled = true;
      } else {
        // A stop is no verdict on the recordings: they stay complete for the next build.
        if (!build.keepGoing()) return false;
        build.say("those recordings did not compile with this source; the passes will run");
        removeTree(platform::toPath(build.layout.programsDir));
        removeFile(build.layout.learnedMarker);
      }
    }
  }

  if (!build.compileFarm.empty()) build.say(build.compileFarm);
  return buildPort(build, "", why);
}

}  // namespace builder
