// Stages 6 and 7: the port compile with the VU1 microprograms it needs. They
// come from the game's ELF when the manifest names a layout, else from the
// recordings of an earlier complete build, else from learn passes that run
// the freshly built game and record what it asks for.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "builder/pipeline.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool exists(const std::string& path) { return somethingAt(platform::toPath(path)); }

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(platform::toPath(path), ec);
}

void emptyFolder(const std::string& folder) {
  const fs::path path = platform::toPath(folder);
  removeTree(path);
  std::error_code ec;
  fs::create_directories(path, ec);
}

// The file names of a folder's entries that `keep` accepts; names that
// cannot be given exactly as UTF-8 are left out.
template <typename Keep>
std::vector<std::string> entries(const std::string& folder, const Keep& keep) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name;
    if (platform::toUtf8Exact(it->path().filename(), name) && keep(*it, name)) found.push_back(name);
  }
  return found;
}

bool regularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec);
}

// What the runner wrote in the learn folder: "vu1_learn_*.bin" regular
// files, even empty ones, as full paths in listing order.
std::vector<std::string> listCaptures(const std::string& learnDir) {
  std::vector<std::string> captures =
      entries(learnDir, [](const fs::directory_entry& entry, const std::string& name) {
        return regularFile(entry) && startsWith(name, "vu1_learn_") &&
               entry.path().extension() == platform::toPath(".bin");
      });
  for (std::string& capture : captures) capture = join(learnDir, capture);
  return captures;
}

// The compile swaps the microprogram folder for a new one and the passes
// empty it, so an image the user keeps in there must stop the build first.
bool mayReplacePrograms(const Build& build) {
  return build.mayRemove(build.programsDir) && build.mayRemove(build.programsDir + ".new") &&
         build.mayRemove(build.programsDir + ".old");
}

int configurePort(const Build& build) {
  return build.runInFolder(build.configureCommand({"-DVORL_VU1_PROGRAMS=" + build.programsDir}), "");
}

int compilePort(const Build& build) {
  std::vector<std::string> command{build.cmake,      "--build", build.buildDir,   "--target",
                                   "ps2EntryRunner", "-j",      Build::jobCount()};
  if (!build.interrupted) return build.compileInFolder(command);
  command.emplace_back("--clean-first");
  const int result = build.compileInFolder(command);
  if (result != 0) return result;
  // The clean took the port's tools too; the VU1 compiler is wanted again by
  // the learn passes, and by --optimize and play after the build.
  return build.compileInFolder(
      {build.cmake, "--build", build.buildDir, "--target", "vu1_recomp", "-j", Build::jobCount()});
}

int learnPass(const Build& build, int pass, bool hidden) {
  const Recipe& recipe = build.recipe;
  std::vector<std::string> environment;
  if (hidden) environment.emplace_back("VORL_HIDDEN_WINDOW=1");
  environment.emplace_back("VORL_NO_LAUNCH_MENU=1");
  environment.push_back("VORL_VU1_LEARN=" + build.learnDir);
  environment.emplace_back("VORL_NO_AUDIO=1");
  environment.push_back("VORL_PAD_SCRIPT=" + recipe.learnPadScript);
  if (!recipe.learnFrames.empty()) environment.push_back("VORL_EXIT_AFTER_FRAME=" + recipe.learnFrames);
  // The first pass must record every program, not run the ones compiled in.
  if (pass == 1) environment.emplace_back("VORL_VU1_NO_COMPILED=1");
  return build.runWith({build.runner, build.elf}, build.learnDir, environment, build.learnPassSeconds);
}

std::vector<std::string> withPlayed(std::vector<std::string> recordings, const Build& build) {
  recordings.insert(recordings.end(), build.playedRecordings.begin(), build.playedRecordings.end());
  return recordings;
}

}  // namespace

bool stageCompilePort(Build& build) {
  const Recipe& recipe = build.recipe;
  build.playedRecordings = recordingsIn(build.played);
  build.vuCompiled = false;

  if (!recipe.layout.empty() && exists(recipe.layout)) {
    writeFile(build.vuSource, build.elf + "\n" + recipe.layout + "\n");
    if (!mayReplacePrograms(build)) return false;
    if (compilePrograms(build.vuCompiler, build.programsDir, withPlayed(recordingsIn(build.learnDir), build),
                        build.toolFunction(), elfArguments(build.portDir))) {
      build.say("compiled the VU programs from the game's own ELF, so no learn passes");
      build.vuCompiled = true;
    } else {
      if (!build.keepGoing()) return false;
      build.say("compiling from the ELF failed; the learn passes will run");
      removeFile(build.vuSource);
    }
  }

  if (!build.vuCompiled && exists(build.learnedMarker)) {
    const std::vector<std::string> earlier = recordingsIn(build.learnDir);
    if (!earlier.empty()) {
      const std::vector<std::string> recordings = withPlayed(earlier, build);
      build.say("reusing " + std::to_string(recordings.size()) +
                " VU recording(s) from earlier builds and play, so the passes can be skipped");
      if (!mayReplacePrograms(build)) return false;
      if (compilePrograms(build.vuCompiler, build.programsDir, recordings, build.toolFunction(), {})) {
        build.vuCompiled = true;
      } else {
        // A stop is no verdict on the recordings: they stay complete for the next build.
        if (!build.keepGoing()) return false;
        build.say("those recordings did not compile with this source; the passes will run");
        removeTree(platform::toPath(build.programsDir));
        removeFile(build.learnedMarker);
      }
    }
  }

  int result = configurePort(build);
  if (result != 0) {
    build.reportFailure("configuring the port", result);
    return false;
  }
  result = compilePort(build);
  if (result != 0) {
    build.reportFailure("compiling the port", result);
    return false;
  }
  return true;
}

bool stageLearn(Build& build) {
  if (build.vuCompiled) {
    build.say(exists(build.vuSource) ? "the microprograms were compiled from the game's ELF"
                                     : "the microprograms were compiled from the last build's recordings");
    return true;
  }

  if (!build.mayRemove(build.learnDir) || !mayReplacePrograms(build)) return false;
  removeFile(build.learnedMarker);
  emptyFolder(build.learnDir);

  const int passes = build.recipe.learnPasses;
  for (int pass = 1; pass <= passes; ++pass) {
    if (!build.keepGoing()) return false;
    build.say("pass " + std::to_string(pass) + " of " + std::to_string(passes));
    if (learnPass(build, pass, true) != 0) {
      // A stopped pass ends the build; the messages below would blame the game.
      if (!build.keepGoing()) return false;
      build.say("that pass ended early; that is fine if it recorded something");
    }
    std::vector<std::string> captures = listCaptures(build.learnDir);
    if (captures.empty()) {
      build.say("the pass recorded nothing with a hidden window; running it once more with a visible one");
      if (learnPass(build, pass, false) != 0) {
        if (!build.keepGoing()) return false;
        build.say("that visible pass ended early too");
      }
      captures = listCaptures(build.learnDir);
    }

    emptyFolder(build.programsDir);
    if (captures.empty()) {
      build.say("no microprograms were recorded; the game did not reach gameplay");
      return false;
    }
    std::sort(captures.begin(), captures.end());
    if (!compilePrograms(build.vuCompiler, build.programsDir, withPlayed(captures, build),
                         build.toolFunction(), {})) {
      build.reportFailure("the VU1 compiler", 1);
      return false;
    }
    if (!exists(join(build.programsDir, "vu1_programs.cpp"))) {
      build.say("the VU1 compiler wrote no registry");
      return false;
    }

    const std::size_t programs =
        entries(build.programsDir, [](const fs::directory_entry& entry, const std::string& name) {
          return startsWith(name, "vu1p_") && entry.path().extension() == platform::toPath(".cpp");
        }).size();
    if (build.callbacks.onLine) {
      const std::size_t files =
          entries(build.learnDir, [](const fs::directory_entry& entry, const std::string& name) {
            return regularFile(entry) && startsWith(name, "vu1_learn_");
          }).size();
      build.say(std::to_string(files) + " capture(s), " + std::to_string(programs) +
                " microprogram(s) so far");
    }

    int result = configurePort(build);
    if (result != 0) {
      build.reportFailure("configuring the port with the microprograms", result);
      return false;
    }
    result = compilePort(build);
    if (result != 0) {
      build.reportFailure("compiling the port with the microprograms", result);
      return false;
    }
  }

  writeFile(build.learnedMarker, "complete\n");
  return true;
}

}  // namespace builder
