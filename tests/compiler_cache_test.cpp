// The compiler cache in the toolchain stage and the port compile: the launcher
// flags on the configures, the settings every tool gets, the off switch, the
// build folder taking and losing the launcher in place, and the line of what
// the cache did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "builder/compiler_cache.h"
#include "builder/download.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/stop_token.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/process.h"
#include "support.h"

namespace {

using testing_support::readTextFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Lines = std::vector<std::string>;

const bool kWindows = std::string(platform::executableSuffix()) == ".exe";

bool exists(const std::string& path) { return builder::somethingAt(path); }

// A port whose toolchains are in place (the cache's program as the test
// asks), with the cache on and a cache folder of its own.
struct CachePort : testing_support::FakePort {
  explicit CachePort(bool withProgram = true) : FakePort(withoutToolchains()) {
    placeToolchains("", withProgram ? Lines{} : Lines{builder::fetchedCompilerCacheIn(kWindows)});
  }
  // The flags the toolchain stage added after the four the build starts with.
  Lines addedFlags() {
    Lines flags = current().cmakeFlags;
    const auto release = std::find(flags.begin(), flags.end(), "-DCMAKE_BUILD_TYPE=Release");
    return release == flags.end() ? flags : Lines(release + 4, flags.end());
  }
  // What the stage said after "compiler: ...".
  Lines said() const { return lines.empty() ? lines : Lines(lines.begin() + 1, lines.end()); }

  const std::string cacheFolder = tmp / "cache/vorl_build/ccache";
  ScopedEnv on{"VORL_COMPILER_CACHE", nullptr};
  ScopedEnv xdg{"XDG_CACHE_HOME", (tmp / "cache").c_str()};
  ScopedEnv local{"LOCALAPPDATA", (tmp / "cache").c_str()};
  ScopedEnv cxx{"CXX", "/opt/tools/c++"};
  ScopedEnv noMirror{"VORL_TOOLCHAIN_MIRROR", ("file://" + tmp / "no mirror").c_str()};
};

TEST(CompilerCache, goesInFrontOfEveryCompileWithSettingsOfItsOwn) {
  CachePort p;
  builder::Build& build = p.build();
  ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build));
  EXPECT_EQ(p.said(), Lines{});
  const std::string program = p.layout.fetchedCompilerCache;
  EXPECT_EQ(p.addedFlags(),
            (Lines{"-DCMAKE_C_COMPILER_LAUNCHER=" + program, "-DCMAKE_CXX_COMPILER_LAUNCHER=" + program}));
  EXPECT_EQ(
      build.tools.environment,
      (Lines{"CCACHE_*", "CCACHE_DIR=" + p.cacheFolder, "CCACHE_CONFIGPATH=" + p.cacheFolder + "/ccache.conf",
             "CCACHE_BASEDIR=" + p.port, "CCACHE_NOHASHDIR=1", "CCACHE_DEPEND=1",
             "CCACHE_STATSLOG=" + p.port + "/build/.vorl-compiler-cache"}));
  const std::string settings = readTextFile(p.cacheFolder + "/ccache.conf");
  EXPECT_NE(settings.find("\nmax_size = 10G\n"), std::string::npos) << settings;

  // A size the player set stays.
  writeTextFile(p.cacheFolder + "/ccache.conf", "max_size = 25G\n");
  ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, p.build()));
  EXPECT_EQ(readTextFile(p.cacheFolder + "/ccache.conf"), "max_size = 25G\n");
}

// Every tool of the build gets the settings, with the player's own CCACHE_
// entries taken out, and a tool's own entries after them.
TEST(CompilerCache, everyToolGetsTheSettingsAndNoneOfThePlayers) {
  CachePort p;
  ScopedEnv players("CCACHE_DISABLE", "1");
  builder::Build& build = p.build();
  build.tools.environment = {"CCACHE_*", "CCACHE_DIR=/ours"};
  const std::string tool = p.tmp / "tool";
  const std::string record = testing_support::forScript(p.tmp / "env.txt");
  testing_support::installHelper(tool, "env " + record);
  ASSERT_EQ(build.runWith({tool + platform::executableSuffix()}, "", {"OWN=1"}, 0), 0);
  const std::string env = "\n" + readTextFile(p.tmp / "env.txt");
  EXPECT_EQ(env.find("\nCCACHE_DISABLE="), std::string::npos) << env;
  EXPECT_NE(env.find("\nCCACHE_DIR=/ours\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nOWN=1\n"), std::string::npos) << env;
}

TEST(CompilerCache, switchedOffNothingOfItIsFetchedSetOrSaid) {
  for (const char* value : {"off", "OFF", " Off ", "0", "no", "false"}) {
    CachePort p(false);
    ScopedEnv off("VORL_COMPILER_CACHE", value);
    builder::Build& build = p.build();
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build)) << value;
    EXPECT_EQ(p.said(), Lines{}) << value;
    EXPECT_EQ(p.addedFlags(), Lines{}) << value;
    EXPECT_EQ(build.tools.environment, Lines{}) << value;
    EXPECT_FALSE(exists(p.tmp / "cache")) << value;
  }
  for (const char* value : {"on", "1", "", "yes"}) {
    ScopedEnv setting("VORL_COMPILER_CACHE", value);
    EXPECT_TRUE(builder::compilerCacheWanted()) << value;
  }
}

// The build folder keeps its objects either way: the launcher comes in with
// the next configure, and goes with it when the cache is off or missing.
TEST(CompilerCache, theBuildFolderTakesAndLosesTheLauncherInPlace) {
  const std::string withLauncher =
      "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\n"
      "CMAKE_C_COMPILER_LAUNCHER:UNINITIALIZED=/x/ccache\nCMAKE_CXX_COMPILER_LAUNCHER:UNINITIALIZED=/x/"
      "ccache\n";
  const std::string without = "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\n";
  struct Case {
    const char* name;
    const std::string& cache;
    const char* setting;  // VORL_COMPILER_CACHE; nullptr: unset
    bool launcher;        // the flags put it in
    bool removed;         // the flags take it out
  };
  const Case cases[] = {
      {"configured without, cache on", without, nullptr, true, false},
      {"configured with, cache on", withLauncher, nullptr, true, false},
      {"configured with, cache off", withLauncher, "off", false, true},
      {"configured without, cache off", without, "off", false, false},
  };
  for (const Case& c : cases) {
    CachePort p;
    ScopedEnv setting("VORL_COMPILER_CACHE", c.setting);
    builder::Build& build = p.build();
    const std::string compiler =
        kWindows ? p.layout.compilerBin + "/x86_64-w64-mingw32-clang++.exe" : "/opt/tools/c++";
    std::string text = c.cache;
    text.replace(text.find("{cxx}"), 5, compiler);
    writeTextFile(p.layout.cmakeCache, text);
    writeTextFile(p.layout.cmakeFilesDir + "/rules.ninja", "x");
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build)) << c.name;
    EXPECT_EQ(p.said(), Lines{}) << c.name;  // no "starting the build folder again"
    EXPECT_TRUE(exists(p.layout.cmakeCache) && exists(p.layout.cmakeFilesDir + "/rules.ninja")) << c.name;
    Lines expected;
    if (c.launcher) expected = builder::launcherFlags(p.layout.fetchedCompilerCache);
    if (c.removed) expected = {"-UCMAKE_C_COMPILER_LAUNCHER", "-UCMAKE_CXX_COMPILER_LAUNCHER"};
    EXPECT_EQ(p.addedFlags(), expected) << c.name;
  }
}

TEST(CompilerCache, aCacheThatCannotBeHadNeverFailsTheBuild) {
  const std::string goesOn =
      "the build goes on without a compiler cache; the next build tries to fetch ccache again";
  {
    // Not in place and nowhere to fetch it from.
    CachePort p(false);
    builder::Build& build = p.build();
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build));
    // The toolchain's lines come before the compiler's.
    ASSERT_GE(p.lines.size(), 3U);
    EXPECT_EQ(p.lines[p.lines.size() - 2], goesOn);
    EXPECT_EQ(p.lines.front().rfind("fetching the compiler cache (ccache), once", 0), 0U) << p.lines.front();
    EXPECT_EQ(p.addedFlags(), Lines{});
    EXPECT_EQ(build.tools.environment, Lines{});
  }
  {
    // A downloaded archive that is not the pinned one is deleted, as any row's.
    CachePort p(false);
    const builder::ToolRow& row = builder::hostTools().back();
    ASSERT_EQ(row.proof, builder::fetchedCompilerCacheIn(kWindows));
    const std::string archive = p.layout.toolchains + "/" + row.archive;
    writeTextFile(archive, "not ccache");
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, p.build()));
    EXPECT_FALSE(exists(archive));
    ASSERT_GE(p.lines.size(), 3U);
    EXPECT_EQ(p.lines[p.lines.size() - 2], goesOn);
    EXPECT_EQ(p.addedFlags(), Lines{});
  }
  {
    // No place for the cache folder.
    CachePort p;
    ScopedEnv noXdg("XDG_CACHE_HOME", nullptr), noHome("HOME", nullptr), noLocal("LOCALAPPDATA", nullptr);
    builder::Build& build = p.build();
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build));
    EXPECT_EQ(p.said(),
              Lines{kWindows ? "the build goes on without a compiler cache: LOCALAPPDATA is not set"
                             : "the build goes on without a compiler cache: neither XDG_CACHE_HOME nor "
                               "HOME is set"});
    EXPECT_EQ(p.addedFlags(), Lines{});
    EXPECT_EQ(build.tools.environment, Lines{});
  }
}

// A cache that is there but cannot be used (settings ccache cannot read, a
// folder it cannot write) is found by a real compile through it before the
// build's first compile: the build goes on without it after one line that
// says why and what to do, and takes it again once it is mended.
TEST(CompilerCache, aCacheThatFailsItsProbeNeverFailsTheBuildAndSaysWhy) {
  const std::string ccache = platform::findProgram("ccache"), compiler = platform::findProgram("c++");
  if (kWindows || ccache.empty() || compiler.empty())
    GTEST_SKIP() << "needs this machine's ccache and C++ compiler";
  const std::string settings = "max_size = 10G\n";
  struct Case {
    const char* name;
    std::string conf;  // the settings file as the player left it
    bool readOnly;     // the cache folder on a disk that became read-only
    std::string why;   // {conf}, {folder}: the settings file and the cache folder
  };
  const Case cases[] = {
      {"a line without =", settings + "max_size 20G\n", false,
       "ccache cannot read its settings ({conf}:2: missing equal sign); mend that line of {conf}, or delete "
       "the file and the next build writes it anew"},
      {"a size ccache does not read", "max_size = 20 gigs\n", false,
       "ccache cannot read its settings ({conf}:1: invalid size: \"20 gigs\"); mend that line of {conf}, or "
       "delete the file and the next build writes it anew"},
      {"a read-only folder holding its settings", settings, true,
       "ccache cannot use its folder (Failed to create directory {folder}/tmp: Read-only file system); make "
       "{folder} writable by you, or set VORL_COMPILER_CACHE=off"},
  };
  for (const Case& c : cases) {
    CachePort p;
    testing_support::SmallDisk disk;
    if (c.readOnly && !disk.mounted()) {
      std::printf("skipped %s: %s\n", c.name, disk.what().c_str());
      continue;
    }
    const std::string home = c.readOnly ? disk.path() : p.tmp / "cache";
    const std::string folder = home + "/vorl_build/ccache", conf = folder + "/ccache.conf";
    const ScopedEnv xdg("XDG_CACHE_HOME", home.c_str()), cxx("CXX", compiler.c_str());
    std::filesystem::copy_file(ccache, p.layout.fetchedCompilerCache,
                               std::filesystem::copy_options::overwrite_existing);
    writeTextFile(conf, c.conf);
    if (c.readOnly) {
      ASSERT_TRUE(disk.makeReadOnly()) << c.name;
    }
    std::string why = c.why;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{conf}", conf}, {"{folder}", folder}})
      for (std::size_t at; (at = why.find(key)) != std::string::npos;) why.replace(at, key.size(), value);

    builder::Build& build = p.build();
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build)) << c.name;
    EXPECT_EQ(p.said(), Lines{"the build goes on without a compiler cache: " + why}) << c.name;
    // The launcher stays, handing every compile to the compiler: nothing
    // compiles again for it once the cache works again.
    EXPECT_EQ(p.addedFlags(), builder::launcherFlags(p.layout.fetchedCompilerCache)) << c.name;
    ASSERT_EQ(build.tools.environment.size(), 3U) << c.name;
    EXPECT_EQ(build.tools.environment.back(), "CCACHE_DISABLE=1") << c.name;
    writeTextFile(p.tmp / "one.cpp", "int one() { return 1; }\n");
    const Lines args{compiler, "-c", p.tmp / "one.cpp", "-o", p.tmp / "one.o"};
    const Lines env(build.tools.environment.begin() + 1, build.tools.environment.end());
    const testing_support::Outcome compiled =
        testing_support::runProgram(p.layout.fetchedCompilerCache, args, env);
    EXPECT_EQ(compiled.status, 0) << c.name << ": " << compiled.err;
    if (c.readOnly) continue;

    // Mended: the next build has its cache again.
    writeTextFile(conf, settings);
    p.lines.clear();
    builder::Build& next = p.build();
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, next)) << c.name;
    EXPECT_EQ(p.said(), Lines{}) << c.name;
    EXPECT_EQ(next.tools.environment.back(), "CCACHE_STATSLOG=" + p.layout.compilerCacheLog) << c.name;
  }
}

// A cache program that cannot be started is no cache: the build goes on
// without it, and the next build fetches it again.
TEST(CompilerCache, aCacheProgramThatCannotStartIsLeftOut) {
  CachePort p;
  writeTextFile(p.layout.fetchedCompilerCache, "not a program");
  builder::Build& build = p.build();
  ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build));
  EXPECT_EQ(p.said(),
            Lines{"the build goes on without a compiler cache: ccache at " + p.layout.fetchedCompilerCache +
                  " cannot be started; delete it and the next build fetches it again"});
  EXPECT_EQ(p.addedFlags(), Lines{});
  EXPECT_EQ(build.tools.environment, Lines{});
}

TEST(CompilerCache, cacheFolderIsPerUserAndNeverRoaming) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CACHE_HOME", (tmp / "xdg").c_str()), home("HOME", (tmp / "home").c_str()),
      local("LOCALAPPDATA", (tmp / "local").c_str()), roaming("APPDATA", (tmp / "roaming").c_str());
  EXPECT_EQ(builder::compilerCacheFolder(),
            kWindows ? tmp / "local/vorl_build/ccache" : tmp / "xdg/vorl_build/ccache");
  if (kWindows) return;
  ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(builder::compilerCacheFolder(), tmp / "home/.cache/vorl_build/ccache");
}

// ccache's statistics log: a block per call, opened by "# <source>".
TEST(CompilerCache, theLineCountsTheCompilesAndHitsOfTheLog) {
  const std::string miss = "# a.cpp\ncache_miss\ndirect_cache_miss\nlocal_storage_miss\n";
  const std::string direct = "# b.cpp\ndirect_cache_hit\nlocal_storage_hit\n";
  const std::string preprocessed = "# c.cpp\npreprocessed_cache_hit\n";
  const std::string link = "# a.o\ncalled_for_link\n";
  std::string many;
  for (int i = 0; i < 1480; ++i) many += direct;
  for (int i = 0; i < 20; ++i) many += miss;
  const struct {
    std::string log;
    std::string line;
  } cases[] = {
      {"", ""},
      {link, ""},
      {miss, "compiler cache: 0 of 1 compile from the cache"},
      {miss + direct + preprocessed + link, "compiler cache: 2 of 3 compiles from the cache"},
      {"# a.cpp\r\ncache_miss\r\n# b.cpp\r\ndirect_cache_hit\r\n",
       "compiler cache: 1 of 2 compiles from the cache"},
      {many, "compiler cache: 1,480 of 1,500 compiles from the cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(builder::compilerCacheLine(c.log), c.line) << c.log.substr(0, 40);
}

// A build stopped in a compile says what the next build takes from the
// cache: as many files as the cache's log names as finished, one in words,
// none named where the log names none (an earlier compile's log counts for
// nothing), and without the cache, all again.
TEST(CompilerCache, aStopInACompileSaysWhatTheNextBuildTakesFromTheCache) {
  const std::string again = "The next build starts \"Tools\" again and";
  const struct {
    const char* what;
    const char* cacheSetting;  // VORL_COMPILER_CACHE
    const char* stopIn;        // the CMake run the stop comes in: "--build" or the configure's "-S"
    std::string log;           // what that run leaves in the cache's log before the stop
    std::string next;
  } cases[] = {
      {"two compiles and a link", nullptr, "--build",
       "# a.cpp\\ncache_miss\\n# b.cpp\\ndirect_cache_hit\\n# a.o\\ncalled_for_link\\n",
       again + " compiles clean, taking the 2 files compiled before the stop from the compiler cache."},
      {"one compile", nullptr, "--build", "# a.cpp\\ncache_miss\\n",
       again + " compiles clean, taking the one file compiled before the stop from the compiler cache."},
      {"no compile finished", nullptr, "--build", "",
       again + " compiles clean, taking what was compiled before the stop from the compiler cache."},
      {"in the configure, an earlier build's log there", nullptr, "-S", "",
       again + " compiles clean, taking what was compiled before the stop from the compiler cache."},
      {"no cache", "off", "--build", "# a.cpp\\ncache_miss\\n",
       again + ", without a compiler cache, compiles it all from the start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CachePort p;
    ScopedEnv setting("VORL_COMPILER_CACHE", c.cacheSetting);
    const std::string pid = p.tmp / "compile.pid";
    writeTextFile(p.layout.compilerCacheLog, "# old.cpp\ncache_miss\n# older.cpp\ncache_miss\n");
    const std::string when = "when $1 " + std::string(c.stopIn) + " ";
    p.placeToolchains(
        (c.log.empty()
             ? std::string()
             : when + "write " + testing_support::forScript(p.layout.compilerCacheLog) + " " + c.log + "\n") +
        when + "pid " + testing_support::forScript(pid) + "\n" + when + "forever\n");
    builder::StopToken token;
    p.callbacks.stopToken = &token;
    builder::StoppedAt stoppedAt;
    std::thread build([&] { builder::runStages(p.port, p.image, p.recipe, p.callbacks, stoppedAt); });
    const bool compiling = testing_support::waitForText(pid);
    token.stop();
    build.join();
    ASSERT_TRUE(compiling);
    EXPECT_EQ(stoppedAt.stage, "Tools");
    EXPECT_EQ(stoppedAt.next, c.next);
  }
}

}  // namespace
