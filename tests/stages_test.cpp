// Stages 0 to 7 on a port whose programs are all tool_helper: what each stage
// runs (argument vectors, working folders, environment), what it says, and
// what it leaves for the next build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "builder/build_record.h"
#include "builder/files.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/vu.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"
#include "vu_fixtures.h"

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

// CheckDisc's passing cases spell this digest out as literal text, so a change to kBootHash has to
// be made in that table as well, or its "labelled digest" row stops matching.
const std::string kHash = testing_support::FakePort::kBootHash;
// A value rather than a preprocessor switch, so the branches for both kinds of host are compiled
// on each of them, and a mistake in the one that does not run here still shows up as a compile
// error.
const bool kWindows = std::string(platform::executableSuffix()) == ".exe";

bool exists(const std::string& path) { return builder::somethingAt(platform::toPath(path)); }

// Fills a placeholder such as {bin} in a table row: replaced("{bin}/cc", "{bin}", "/t/bin") gives
// "/t/bin/cc". A text without the token comes back unchanged. The token must not be empty, because
// an empty one is found at every position and the loop would not end.
std::string replaced(std::string text, const std::string& token, const std::string& value) {
  // The search goes on behind the inserted value, so a value that itself holds the token is not
  // expanded again and the loop ends.
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size())
    text.replace(at, token.size(), value);
  return text;
}

using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

// The port the stage tests start from: its build folder made, as the tools
// stage leaves it, and no toolchains: each test installs what its stage runs.
FakePort::Shape stagePort(const std::string& folder = "port", const std::string& image = "disc.iso") {
  FakePort::Shape shape = FakePort::withoutToolchains();
  shape.folder = folder;
  shape.image = image;
  shape.forScripts = true;
  // Tests about a missing build folder take it away again themselves, as the tools stage test and
  // the "no build folder" row of Recompile do.
  shape.buildFolder = true;
  return shape;
}

// ---- Stage 1: the compiler, CMake and Ninja ------------------------------------

// The configure command stage 1 leaves for this host and compiler pair.
Args configureWith(const builder::Build& build, const std::string& cc, const std::string& cxx) {
  // Ends in a slash, so the tool paths below are plain concatenations, in the same spelling the
  // stage is expected to use.
  const std::string base = build.layout.toolchains + "/";
  // Tests compare this list with == against the stage's own command, so the order and the exact
  // spelling of the arguments count, not just their presence. The folder names carry the tool
  // versions: fetching another version means changing them here too.
  Args args{
      base + (kWindows ? "cmake-3.31.6-windows-x86_64/bin/cmake.exe" : "cmake-3.31.6-linux-x86_64/bin/cmake"),
      "-S",
      build.portDir,
      "-B",
      build.layout.buildDir,
      "-G",
      "Ninja",
      "-DCMAKE_MAKE_PROGRAM=" + base + (kWindows ? "ninja-1.12.1/ninja.exe" : "ninja-1.12.1/ninja"),
      "-DCMAKE_C_COMPILER=" + cc,
      "-DCMAKE_CXX_COMPILER=" + cxx};
  // These two stand between the compilers and the build type because the comparison is by
  // position. The static link keeps the built programs from needing the compiler's runtime DLLs
  // beside them.
  if (kWindows)
    args.insert(args.end(), {"-DCMAKE_RC_COMPILER=" + base +
                                 "llvm-mingw-20241217-ucrt-x86_64/bin/"
                                 "x86_64-w64-mingw32-windres.exe",
                             "-DCMAKE_EXE_LINKER_FLAGS=-static"});
  args.insert(args.end(), {"-DCMAKE_BUILD_TYPE=Release", "-DVORL_BUILD_STUDIO=OFF", "-DVORL_BUILD_TEST=OFF",
                           "-DVORL_BUILD_ANALYZER=OFF"});
  return args;
}

// Relative to the toolchains folder and with a closing slash, ready for a program name to be
// appended.
const std::string kMingwBin = "llvm-mingw-20241217-ucrt-x86_64/bin/";

// Checks the same two results on each host: the configure command, which holds both compilers, and
// the one line that names the choice. The stage takes CXX and CC from the environment everywhere
// but on Windows, so the two halves share little.
TEST(CompilerStage, choosesTheCompilerAndGivesCMakeItsTools) {
  if (kWindows) {
    // The fetched compiler, whatever the environment says.
    testing_support::ScopedEnv cxx("CXX", "g++");
    FakePort p(stagePort());
    builder::Build& build = p.build();
    p.placeToolchains();
    EXPECT_TRUE(testing_support::runStage(builder::stageCompiler, build));
    const std::string bin = build.layout.toolchains + "/" + kMingwBin;
    // An empty list asks for the command without additions. The port compile passes a define of
    // its own here, which lands at the end.
    EXPECT_EQ(build.configureCommand({}), configureWith(build, bin + "x86_64-w64-mingw32-clang.exe",
                                                        bin + "x86_64-w64-mingw32-clang++.exe"));
    // For the fetched compiler the line names its folder, without the closing slash of kMingwBin.
    // The other hosts' line names the compiler program itself.
    EXPECT_EQ(p.lines,
              Lines{"compiler: " + build.layout.toolchains + "/llvm-mingw-20241217-ucrt-x86_64/bin"});
    // The table below is about PATH, CXX and CC, which have no say over the compiler on this host.
    return;
  }
  struct Case {
    const char* name;
    const char* cxx;        // CXX; nullptr: unset
    const char* cc;         // CC; nullptr: unset
    // An empty list still leaves the folder on PATH, with nothing in it to find.
    Lines onPath;           // programs in the only folder on PATH
    // Also the expected outcome: nullptr means the stage must fail, and chosenCc is then not
    // looked at.
    const char* chosenCxx;  // "{bin}" stands for that folder; nullptr: no compiler
    const char* chosenCc;
  };
  // The two compilers are treated differently when nothing is found. Without a C++ compiler the
  // stage fails, while a missing C compiler is passed on as the bare name "cc". A CXX that is set
  // but not found, such as g++-99, goes to CMake as it stands, and an empty variable is the same
  // as none.
  const Case cases[] = {
      {"the usual names on PATH", nullptr, nullptr, {"c++", "cc"}, "{bin}/c++", "{bin}/cc"},
      {"CXX names a program on PATH", "clang++", "", {"c++", "cc", "clang++"}, "{bin}/clang++", "{bin}/cc"},
      {"CXX and CC as paths, kept as given",
       "/opt/my tools/g++",
       "/opt/my tools/gcc",
       {},
       "/opt/my tools/g++",
       "/opt/my tools/gcc"},
      {"CXX not found, kept", "g++-99", nullptr, {"cc"}, "g++-99", "{bin}/cc"},
      {"no cc anywhere", nullptr, nullptr, {"c++"}, "{bin}/c++", "cc"},
      {"no C++ compiler", nullptr, nullptr, {"cc"}, nullptr, nullptr},
      {"an empty CXX counts as unset", "", nullptr, {"cc"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    const std::string bin = p.tmp / "bin";
    fs::create_directories(platform::toPath(bin));
    for (const std::string& program : c.onPath) {
      writeTextFile(bin + "/" + program, "");
      // The files are empty; the execute permission is what makes a search for programs accept
      // them.
      fs::permissions(platform::toPath(bin + "/" + program), fs::perms::owner_all);
    }
    // Replaces PATH instead of adding to it, so the compilers installed on the machine cannot be
    // found. Rows such as "no cc anywhere" depend on that.
    testing_support::ScopedEnv path("PATH", bin.c_str());
    testing_support::ScopedEnv cxx("CXX", c.cxx);
    testing_support::ScopedEnv cc("CC", c.cc);
    builder::Build& build = p.build();
    p.placeToolchains();
    // The stage has to succeed in exactly those rows that name a chosen compiler.
    EXPECT_EQ(testing_support::runStage(builder::stageCompiler, build), c.chosenCxx != nullptr) << c.name;
    // Leaves the loop body early because both chosen fields are null in these rows, and replaced()
    // would build a std::string from a null pointer.
    if (!c.chosenCxx) {
      EXPECT_EQ(p.lines, Lines{"no C++ compiler found - install one (g++ or clang), or set CXX"}) << c.name;
      continue;
    }
    // With /t/bin as the folder, "{bin}/clang++" becomes "/t/bin/clang++". The rows that give full
    // paths hold no token and pass through unchanged.
    const std::string chosenCxx = replaced(c.chosenCxx, "{bin}", bin);
    // configureWith takes the C compiler first and the C++ compiler second, the other way round
    // from the order of the table's columns.
    EXPECT_EQ(build.configureCommand({}), configureWith(build, replaced(c.chosenCc, "{bin}", bin), chosenCxx))
        << c.name;
    EXPECT_EQ(p.lines, Lines{"compiler: " + chosenCxx}) << c.name;
  }
  // PATH unset: the search a tool start makes, with the same default folders.
  {
    FakePort p(stagePort());
    testing_support::ScopedEnv path("PATH", nullptr);
    testing_support::ScopedEnv cxx("CXX", nullptr);
    testing_support::ScopedEnv cc("CC", nullptr);
    builder::Build& build = p.build();
    p.placeToolchains();
    // Looked up after the three variables are unset, so the expected path comes from the same
    // fallback folders that the stage has to use. A fixed path would differ between machines.
    const std::string expected = platform::findProgram("c++");
    // An empty result would otherwise turn up further down as a puzzling difference in the printed
    // line.
    ASSERT_NE(expected, "") << "this machine has a c++ in /bin or /usr/bin";
    EXPECT_TRUE(testing_support::runStage(builder::stageCompiler, build));
    EXPECT_EQ(p.lines, Lines{"compiler: " + expected});
  }
}

// CMake cannot build in a folder whose path holds a double quote: said
// before anything is fetched. The folder need not exist (Windows allows no
// such name).
TEST(CompilerStage, aDoubleQuoteInThePortsPathIsNamedBeforeAnythingIsFetched) {
  // The Build is put together by hand, with a default recipe, because the port here is only a
  // string and no folder is made for it.
  TempDir tmp;
  const std::string port = tmp / "the \"best\" port/src";
  builder::Recipe recipe;
  Lines lines;
  builder::Callbacks callbacks;
  // The callback holds a reference to lines, which is declared before the Build and so outlives
  // it.
  callbacks.onLine = [&lines](const std::string& line) { lines.push_back(line); };
  builder::Build build(port, tmp / "disc.iso", recipe, callbacks);
  EXPECT_FALSE(testing_support::runStage(builder::stageCompiler, build));
  EXPECT_EQ(
      lines,
      Lines{"the port's folder " + port +
            " has a \" in its path, which CMake cannot build in; move the port to a folder without one"});
  // The toolchains folder is where fetched tools go, so its absence shows that the stage stopped
  // before the first of them.
  EXPECT_FALSE(exists(build.layout.toolchains));
}

// A build folder is kept only while its CMake cache agrees with this build in generator, C++
// compiler and port folder. An entry the cache does not have is no disagreement: the second row
// has no CMAKE_HOME_DIRECTORY and its folder is kept.
TEST(CompilerStage, aBuildFolderOfAnotherKindStartsAgain) {
  // Said for another generator or compiler. A cache made for a port elsewhere gets a message that
  // names that place instead.
  const std::string again = "starting the build folder again: another kind of build made it";
  struct Case {
    const char* name;
    // "" for none; {cxx} stands for the compiler the stage chose, {port} for
    // the port folder, {link} for a link to it, {other} for another port folder
    const char* cache;
    // Such a row needs a cache that forces a restart, since only then would the image be deleted.
    bool imageInside;  // the disc image lies in build/CMakeFiles
    // Success of the stage, which is separate from kept: the image row fails and keeps the folder,
    // while a restart succeeds and does not keep it.
    bool ok;
    bool kept;
    // Takes the same placeholders as cache. The default lets the rows with the general message
    // leave it out.
    const char* elsewhere = nullptr;  // restarted for being made there
  };
  // The port folder is compared as a place, not as text: a trailing slash or a path through a link
  // still means this port. The last row names {other}/gone, a folder that is never made, so the
  // comparison also has to cope with a path that leads nowhere, as after a move.
  const Case cases[] = {
      {"no cache yet", "", false, true, true},
      {"Ninja and the same compiler", "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\n",
       false, true, true},
      {"another generator", "CMAKE_GENERATOR:INTERNAL=Unix Makefiles\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\n",
       false, true, false},
      {"another compiler", "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/other\n",
       false, true, false},
      {"the user's image inside", "CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n", true, false, true},
      {"made for this port folder, spelled with a trailing slash",
       "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\nCMAKE_HOME_DIRECTORY:INTERNAL={"
       "port}/\n",
       false, true, true},
      {"made for this port folder through a link",
       "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\nCMAKE_HOME_DIRECTORY:INTERNAL={"
       "link}\n",
       false, true, true},
      {"made for a port folder the port was copied from",
       "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\nCMAKE_HOME_DIRECTORY:INTERNAL={"
       "other}\n",
       false, true, false, "{other}"},
      {"made for a port folder the port was moved from",
       "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER:FILEPATH={cxx}\nCMAKE_HOME_DIRECTORY:INTERNAL={"
       "other}/"
       "gone\n",
       false, true, false, "{other}/gone"},
  };
  // A compiler path that reads the same on every host.
  testing_support::ScopedEnv cxx("CXX", "/opt/tools/c++");
  for (const Case& c : cases) {
    FakePort p(stagePort());
    // CMake's two leavings, which a restart removes together: the cache file and the CMakeFiles
    // folder.
    const std::string files = p.port + "/build/CMakeFiles", cache = p.port + "/build/CMakeCache.txt";
    const std::string image = c.imageInside ? files + "/mine.iso" : p.image;
    if (c.imageInside) writeTextFile(image, "the user's own");
    builder::Build& build = p.build(image);
    p.placeToolchains();
    // On Windows the stage ignores the CXX set above, so {cxx} has to stand for the fetched
    // compiler there, or the "same compiler" rows would restart.
    const std::string chosen =
        kWindows ? build.layout.toolchains + "/" + kMingwBin + "x86_64-w64-mingw32-clang++.exe"
                 : "/opt/tools/c++";
    // Both stand beside the port folder rather than inside it, so removing the build folder cannot
    // touch them.
    const std::string other = p.port + "-copied", link = p.port + "-link";
    // Makes {other} a real folder with a source of its own, as when a port was copied and the
    // first one is still there.
    writeTextFile(other + "/CMakeLists.txt", "");
    std::error_code linkError;
    // With an error code instead of an exception, a host that refuses links loses just the row
    // that needs one.
    fs::create_directory_symlink(platform::toPath(p.port), platform::toPath(link), linkError);
    if (linkError && std::string(c.cache).find("{link}") != std::string::npos) continue;  // no links here
    // Runs a text through all four placeholders. Those it does not hold change nothing, so the
    // cache and the elsewhere column can share this.
    const auto filled = [&](const std::string& text) {
      return replaced(replaced(replaced(replaced(text, "{cxx}", chosen), "{port}", p.port), "{link}", link),
                      "{other}", other);
    };
    // An empty cache text means a build folder that CMake has not been run in. Otherwise
    // rules.ninja goes in as well, as a witness for whether CMakeFiles was removed.
    if (*c.cache) {
      writeTextFile(cache, filled(c.cache));
      writeTextFile(files + "/rules.ninja", "x");
    }
    EXPECT_EQ(testing_support::runStage(builder::stageCompiler, build), c.ok) << c.name;
    // Guards the erase below, which must not be given the begin() of an empty vector.
    ASSERT_FALSE(p.lines.empty()) << c.name;
    p.lines.erase(p.lines.begin());  // "compiler: ..."
    if (!c.ok) {
      EXPECT_EQ(p.lines,
                Lines{"the disc image " + image + " lies inside " + files +
                      ", which the build replaces; move the image out of the port's build folder and "
                      "start again"})
          << c.name;
    } else {
      const std::string said =
          c.elsewhere ? "starting the build folder again: it was made for the port at " + filled(c.elsewhere)
                      : again;
      // A folder that is kept is kept without a word: after the compiler line nothing more may
      // follow.
      EXPECT_EQ(p.lines, c.kept ? Lines{} : Lines{said}) << c.name;
    }
    // The rows without a cache wrote neither file, so there is nothing to look for. In the others
    // both must share one fate, because a cache without its CMakeFiles would be half a build
    // folder.
    if (*c.cache) {
      EXPECT_EQ(exists(cache), c.kept) << c.name;
      EXPECT_EQ(exists(files + "/rules.ninja"), c.kept) << c.name;
    }
    // Read back in full rather than just looked for, so an image emptied or replaced under the
    // same name would fail too.
    if (c.imageInside) {
      EXPECT_EQ(readTextFile(image), "the user's own") << c.name;
    }
  }
}

// ---- Stage 0: the port's tools -------------------------------------------------

TEST(ToolsStage, configuresBuildsAndFindsTheThreeTools) {
  struct Case {
    const char* name;
    // An empty script still installs a cmake, one that records its arguments and succeeds. Only
    // nullptr leaves its path without a program.
    const char* cmake;  // CMake's script; nullptr: no CMake at its path
    bool vuCompiler;    // the build left the VU1 compiler
    const char* said;   // {vu} stands for the VU1 compiler's path
    // How many of the two CMake runs, configure and then build, are expected to have started.
    std::size_t runs;
  };
  // In a script $1 is the first argument after the program. A configure run starts with -S and a
  // build run with --build, so a row can fail one of them and let the other pass.
  const Case cases[] = {
      {"built", "", true, "", 2},
      {"configure fails", "when $1 -S exit 3", true,
       "configuring the build failed (exit 3). Everything it printed is in the log.", 1},
      {"build fails", "when $1 --build exit 4", true,
       "building the tools failed (exit 4). Everything it printed is in the log.", 2},
      {"a tool missing", "", false, "missing {vu} - the tools step should have built it", 2},
      {"no CMake", nullptr, true,
       "cmake failed - the program is not installed, or not on PATH. Everything it printed is in the log.",
       0},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    builder::removeTree(platform::toPath(p.port + "/build"));  // the stage makes it
    builder::Build& build = p.build();
    // The recording command comes first, so a run that the row's script then ends with an error is
    // still in the record. "configure fails" counts one run for that reason.
    build.cmake = c.cmake ? installHelper(p.tmp / "cmake", "args " + p.record("cmake") + "\n" + c.cmake)
                          : p.tmp / std::string("no-cmake") + platform::executableSuffix();
    p.programs["cmake"] = build.cmake;
    // The fake cmake builds nothing, so what the stage looks for after the build is put in place
    // beforehand. Leaving out the VU1 compiler gives the "a tool missing" row.
    p.install(build.layout.recompiler, "");
    p.install(build.layout.discTool, "");
    if (c.vuCompiler) p.install(build.layout.vuCompiler, "");
    // A row without a message is one where the stage must succeed, and then it must also print
    // nothing.
    EXPECT_EQ(testing_support::runStage(builder::stageTools, build), !*c.said) << c.name;
    // The runner's own line for a program it could not start (with the system's reason) comes first.
    if (!c.cmake && !p.lines.empty() &&
        p.lines.front().rfind("could not start " + build.cmake + " (", 0) == 0)
      p.lines.erase(p.lines.begin());
    EXPECT_EQ(p.lines, *c.said ? Lines{replaced(c.said, "{vu}", build.layout.vuCompiler)} : Lines{})
        << c.name;
    EXPECT_TRUE(fs::is_directory(platform::toPath(build.layout.buildDir))) << c.name;
    // The complete sequence; each row compares with its first c.runs entries. One run leaves the
    // configure alone, and none leaves an empty list, as when cmake could not be started.
    const std::vector<Args> runs{build.configureCommand({}),
                                 {build.cmake, "--build", build.layout.buildDir, "--target", "elfmill",
                                  "vorl_iso", "vu1_recomp", "-j", builder::jobCount()}};
    EXPECT_EQ(p.ran("cmake"),
              std::vector<Args>(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(c.runs)))
        << c.name;
  }
}

// ---- Stage 2: check the disc ----------------------------------------------

TEST(CheckDisc, argumentsDigestsAndMessages) {
  // The message quotes both digests, so the one found stays a placeholder until a row fills it in.
  const std::string mismatch =
      "this is a PlayStation 2 disc, but not the one this source was built for: its boot file (SLUS_900.11) "
      "hashes to {found}, and this source expects " +
      kHash + ". A different region, a different pressing, or an image a tool has edited will do this.";
  const std::string unreadable =
      "could not read this disc. The reason is in the lines above; the whole check is in the log.";
  struct Case {
    const char* name;
    bool folder;      // the image is an extracted disc
    // Commands for the helper, where "line x" prints x as one line.
    const char* out;  // what the disc tool prints ("" prints nothing)
    int exit;
    bool ok;
    Lines said;  // after the tool's own lines; {found} is the digest it printed
  };
  // The digest is taken with or without its label, and from a later line too, as the hashfile row
  // shows. The comparison is exact: the right digits in capitals are a mismatch and are quoted as
  // printed. A failing exit status outweighs the output, so the last row fails although its digest
  // is right.
  const Case cases[] = {
      {"labelled digest", false, "line boot hash: 00112233445566778899aabbccddeeff", 0, true, {}},
      {"bare digest", false, "line 00112233445566778899aabbccddeeff", 0, true, {}},
      {"folder: hashfile", true, "line boot hash:\nline 00112233445566778899aabbccddeeff", 0, true, {}},
      {"short digest",
       false,
       "line boot hash: 0011aabb",
       0,
       false,
       {replaced(mismatch, "{found}", "0011aabb")}},
      {"letter case counts",
       false,
       "line 00112233445566778899AABBCCDDEEFF",
       0,
       false,
       {replaced(mismatch, "{found}", "00112233445566778899AABBCCDDEEFF")}},
      {"no digest", false, "line cannot open the image", 0, false, {unreadable}},
      {"nothing printed", false, "", 0, false, {unreadable}},
      {"tool fails",
       false,
       "line boot hash: 00112233445566778899aabbccddeeff",
       3,
       false,
       {"reading the disc failed (exit 3). Everything it printed is in the log."}},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    std::string image = p.image;
    if (c.folder) {
      // The image path becomes a folder that holds the boot file, which is how an already
      // extracted disc is given to a build.
      image = p.tmp / "extracted";
      writeTextFile(image + "/SLUS_900.11", "elf");
    }
    builder::Build& build = p.build(image);
    // The exit command goes on a line of its own behind the output. The first row's script is the
    // "line boot hash: ..." command followed by "exit 0".
    p.install(build.layout.discTool, "disc", std::string(c.out) + "\nexit " + std::to_string(c.exit));
    EXPECT_EQ(testing_support::runStage(builder::stageCheckDisc, build), c.ok) << c.name;
    // An image is checked as a whole with the boot file's name beside it. In a folder that file
    // can be hashed directly, so its path is the argument.
    const Args expected = c.folder ? Args{build.layout.discTool, "hashfile", image + "/SLUS_900.11"}
                                   : Args{build.layout.discTool, "check", image, "--boot", "SLUS_900.11"};
    EXPECT_EQ(p.ran("disc"), std::vector<Args>{expected}) << c.name;
    Lines said = p.lines;
    // The tool's own lines come first, through the same log.
    const std::size_t printed = std::string(c.out).empty() ? 0 : (c.folder ? 2 : 1);
    // Without enough lines the erase below would run past the end of the vector.
    ASSERT_GE(said.size(), printed) << c.name;
    said.erase(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(printed));
    EXPECT_EQ(said, c.said) << c.name;
  }
}

// The folder is taken for an extracted disc because it is a folder, and the missing boot file is
// found out before the disc tool is started.
TEST(CheckDisc, aFolderWithoutTheBootFileRunsNothing) {
  FakePort p(stagePort());
  const std::string folder = p.tmp / "empty disc";
  fs::create_directories(platform::toPath(folder));
  builder::Build& build = p.build(folder);
  // A working tool is installed so that the missing record at the end can only mean that the stage
  // did not call it.
  p.install(build.layout.discTool, "disc", "");
  EXPECT_FALSE(testing_support::runStage(builder::stageCheckDisc, build));
  EXPECT_EQ(p.lines, Lines{"no SLUS_900.11 in " + folder});
  EXPECT_FALSE(exists(p.record("disc")));
}

TEST(CheckDisc, aDiscToolThatIsNotThereIsNamedAsSuch) {
  FakePort p(stagePort());
  // No disc tool is installed, so the start itself fails, which the message tells apart from a
  // tool that ran and returned an error.
  EXPECT_FALSE(testing_support::runStage(builder::stageCheckDisc, p.build()));
  ASSERT_FALSE(p.lines.empty());
  // Just the last line is compared: the runner's own line before it carries the system's reason,
  // whose wording differs between hosts.
  EXPECT_EQ(
      p.lines.back(),
      "reading the disc failed - the program is not installed, or not on PATH. Everything it printed is "
      "in the log.");
}

// ---- Stage 3: extract --------------------------------------------------------

std::string expectedStamp(const std::string& image) {
  // The stamp is the path as the build was given it, the size in bytes and the time of the last
  // write in nanoseconds, with bars between them. A 10-byte image written one second after the
  // epoch would read "/t/disc.iso|10|1000000000".
  const fs::path path = platform::toPath(image);
  // The file clock's epoch is left to the standard library. Converting to system time counts from
  // 1970 everywhere, so the number means the same whichever library built the program.
  const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
  return image + "|" + std::to_string(fs::file_size(path)) + "|" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count());
}

// The extract command is called with "extract", the image and the target folder, so $3 is the
// folder to fill. The second file lies in a subfolder.
const char* kExtractScript = "write $3/SLUS_900.11 elf\nwrite $3/DATA/MOVIE.PSS movie\n";

TEST(Extract, extractsOnceAndStampsTheImage) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  p.install(build.layout.discTool, "disc", kExtractScript);
  // Stands for what another image left behind. It must be gone afterwards, since a disc folder
  // with files of two images would be neither.
  writeTextFile(build.discDir + "/stale.txt", "from another image");

  EXPECT_TRUE(testing_support::runStage(builder::stageExtract, build));
  EXPECT_EQ(p.ran("disc"), (std::vector<Args>{{build.layout.discTool, "extract", p.image, build.discDir}}));
  EXPECT_EQ(build.discDir, p.port + "/build/disc");
  // The stamp lies inside the extracted folder, so emptying that folder takes the stamp away with
  // it.
  EXPECT_EQ(readTextFile(build.discDir + "/.vorl-extracted"), expectedStamp(p.image));
  EXPECT_EQ(readTextFile(build.discDir + "/DATA/MOVIE.PSS"), "movie");
  EXPECT_FALSE(exists(build.discDir + "/stale.txt"));
  EXPECT_TRUE(p.lines.empty());
}

// A stage run twice on one port, with a change between the runs. The second run must extract again
// if the stamp no longer fits the image or the ELF is gone.
TEST(Extract, aSecondBuildSkipsUntilTheImageChanges) {
  struct Case {
    const char* name;
    // Gets the image path by reference, so a row can give the second build another path than the
    // first.
    void (*change)(FakePort&, std::string& image);
    bool again;
  };
  // The stamp is compared for equality, part by part. "touched" sets the time back, so an older
  // image counts as changed as well. "renamed" keeps size and time and differs by path alone.
  // "./disc.iso" is even the same file, but the path is compared as text, which costs one needless
  // extraction and nothing else.
  const Case cases[] = {
      {"unchanged", [](FakePort&, std::string&) {}, false},
      {"touched",
       [](FakePort& p, std::string&) {
         // Five seconds is a step that file systems with coarse timestamps can still show.
         const fs::path path = platform::toPath(p.image);
         fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(5));
       },
       true},
      {"replaced by another size",
       [](FakePort& p, std::string&) { writeTextFile(p.image, "a larger disc image"); }, true},
      {"renamed",
       [](FakePort& p, std::string& image) {
         image = p.tmp / "renamed.iso";
         fs::rename(platform::toPath(p.image), platform::toPath(image));
       },
       true},
      {"named by another path", [](FakePort& p, std::string& image) { image = p.tmp / "./disc.iso"; }, true},
      {"the ELF deleted",
       [](FakePort& p, std::string&) { fs::remove(platform::toPath(p.port + "/build/disc/SLUS_900.11")); },
       true},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    builder::Build& first = p.build();
    p.install(first.layout.discTool, "disc", kExtractScript);
    ASSERT_TRUE(testing_support::runStage(builder::stageExtract, first)) << c.name;
    std::string image = p.image;
    c.change(p, image);
    // Drops what the first build said, so that the comparison below sees the second build's lines
    // alone.
    p.lines.clear();
    builder::Build& second = p.build(image);
    EXPECT_TRUE(testing_support::runStage(builder::stageExtract, second)) << c.name;
    // The record grows over both builds: one entry is the first extraction, and two mean that the
    // second build extracted as well.
    EXPECT_EQ(p.ran("disc").size(), c.again ? 2u : 1u) << c.name;
    EXPECT_EQ(p.lines, c.again ? Lines{} : Lines{"this disc is already extracted"}) << c.name;
    // Holds for the skipped rows too: whether or not it extracted, a build leaves a stamp that
    // fits the image it was given.
    EXPECT_EQ(readTextFile(second.discDir + "/.vorl-extracted"), expectedStamp(image)) << c.name;
  }
}

TEST(Extract, aFailedExtractionLeavesNoMarker) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  // Writes the ELF before it fails, which is the dangerous case: the folder then looks like an
  // extracted disc.
  p.install(build.layout.discTool, "write $3/SLUS_900.11 half\nexit 2\n");
  EXPECT_FALSE(testing_support::runStage(builder::stageExtract, build));
  EXPECT_EQ(p.lines, Lines{"extracting the disc failed (exit 2). Everything it printed is in the log."});
  // The half-written ELF may stay. The missing stamp is what keeps the next build from taking this
  // folder for a finished extraction.
  EXPECT_TRUE(exists(build.discDir + "/SLUS_900.11"));
  EXPECT_FALSE(exists(build.discDir + "/.vorl-extracted"));
}

TEST(Extract, anExtractedFolderIsUsedInPlace) {
  FakePort p(stagePort());
  const std::string folder = p.tmp / "extracted";
  writeTextFile(folder + "/SLUS_900.11", "elf");
  builder::Build& build = p.build(folder);
  p.install(build.layout.discTool, "disc", "");
  EXPECT_TRUE(testing_support::runStage(builder::stageExtract, build));
  // Later stages find the disc through discDir, so pointing it at the user's folder is all that
  // the stage has to do.
  EXPECT_EQ(build.discDir, folder);
  EXPECT_FALSE(exists(p.record("disc")));
  // Neither a stamp nor anything else may be written into a folder that belongs to the user.
  EXPECT_FALSE(exists(folder + "/.vorl-extracted"));
  EXPECT_FALSE(exists(p.port + "/build/disc"));
  EXPECT_TRUE(p.lines.empty());
}

// ---- Folders a build replaces never hold the user's image -------------------

TEST(UsersImage, aStageThatWouldDeleteTheImageEndsTheBuildInstead) {
  struct Case {
    const char* name;
    const char* image;  // under the port directory
    builder::Stage stage;
    // Named in the message as the folder to keep out of, so it has to be the one the stage clears,
    // not simply the image's parent.
    const char* folder;  // that the stage would have removed
  };
  // The third row gives the folder itself as the image, which counts as lying inside it. The learn
  // stage has two rows because it clears two folders, the recordings and the compiled
  // microprograms.
  const Case cases[] = {
      {"image kept in build/disc", "build/disc/mine.iso", builder::stageExtract, "build/disc"},
      {"image in the generated folder", "build/generated/mine.iso", builder::stageRecompile,
       "build/generated"},
      {"extracted disc given as the generated folder", "build/generated", builder::stageRecompile,
       "build/generated"},
      {"image in the learn folder", "build/vu1_learn/mine.iso", builder::stageLearn, "build/vu1_learn"},
      {"image in the microprogram folder", "build/vu1/mine.iso", builder::stageLearn, "build/vu1"},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    const std::string image = p.port + "/" + c.image;
    // A row whose path has no ".iso" in it stands for an extracted disc, so the user's file is
    // then the boot file inside that folder.
    const bool folder = std::string(c.image).find(".iso") == std::string::npos;
    writeTextFile(folder ? image + "/SLUS_900.11" : image, "the user's own");
    builder::Build& build = p.build(image);
    // The four programs share one record name, so a single missing file shows that none of them
    // ran.
    for (const std::string& program :
         {build.layout.discTool, build.layout.recompiler, build.layout.runner, build.layout.vuCompiler})
      p.install(program, "any", "");
    EXPECT_FALSE(testing_support::runStage(c.stage, build)) << c.name;
    // The reason for the check: the stage has to refuse before it removes anything, not after.
    EXPECT_EQ(readTextFile(folder ? image + "/SLUS_900.11" : image), "the user's own") << c.name;
    EXPECT_FALSE(exists(p.record("any"))) << c.name;
    EXPECT_EQ(p.lines, Lines{"the disc image " + image + " lies inside " + p.port + "/" + c.folder +
                             ", which the build replaces; move the image out of the port's build folder and "
                             "start again"})
        << c.name;
  }
}

// ---- Stage 4: recompile ------------------------------------------------------

TEST(Recompile, rewritesTheConfigurationRunsTheRecompilerAndCountsSources) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  // Sources of an earlier recompile must not survive, or they would be counted and installed along
  // with the new ones.
  writeTextFile(build.layout.generatedDir + "/stale.cpp", "from the last recompile");
  const std::string cwd = testing_support::forScript(p.tmp / "cwd");
  // The paths are relative, so the files land in the generated folder only if the recompiler is
  // started in the port folder. Of the six, a.cpp and b.cpp count. The header, the capital C.CPP,
  // the file in a subfolder and e.cpp.txt do not, which gives "generated 2 files".
  p.install(build.layout.recompiler, "recompiler",
            "cwd " + cwd +
                "\nline recompiling\n"
                "write build/generated/a.cpp a\nwrite build/generated/b.cpp b\n"
                "write build/generated/a.h h\nwrite build/generated/C.CPP c\n"
                "write build/generated/sub/d.cpp d\nwrite build/generated/e.cpp.txt e\n");
  EXPECT_TRUE(testing_support::runStage(builder::stageRecompile, build));
  EXPECT_EQ(p.ran("recompiler"),
            (std::vector<Args>{{build.layout.recompiler, p.port + "/build/kop_clean.toml"}}));
  // Compares the folders rather than their names, since a process may report its working folder
  // with links resolved.
  EXPECT_TRUE(fs::equivalent(platform::toPath(readTextFile(cwd)), platform::toPath(p.port)));
  // The recompiler reads a copy in the build folder, where input and output are replaced by full
  // paths for this port and the other lines are kept. The output path ends in a slash.
  EXPECT_EQ(readTextFile(p.port + "/build/kop_clean.toml"), "# the port's own\ninput = \"" + p.port +
                                                                "/build/disc/SLUS_900.11\"\noutput = \"" +
                                                                p.port + "/build/generated/\"\n");
  EXPECT_FALSE(exists(build.layout.generatedDir + "/stale.cpp"));
  EXPECT_EQ(p.lines, (Lines{"recompiling", "generated 2 files"}));
}

TEST(Recompile, failures) {
  struct Case {
    const char* name;
    // An empty file is a row of its own because it can be opened and read without an error, and
    // yet it must be reported like a missing one.
    const char* config;  // the port's configuration; nullptr: missing
    bool buildFolder;
    const char* script;
    const char* said;  // {config} and {copy} stand for the paths
  };
  // The rows follow the order of the stage: read the configuration, write the copy, run the
  // recompiler, count the sources. Each breaks one step and leaves those before it intact.
  const Case cases[] = {
      {"empty configuration", "", true, "", "cannot read {config}"},
      {"missing configuration", nullptr, true, "", "cannot read {config}"},
      {"no build folder", "input = x\n", false, "", "cannot write {copy}"},
      {"recompiler fails", "input = x\n", true, "write build/generated/a.cpp a\nexit 4",
       "the recompiler failed (exit 4). Everything it printed is in the log."},
      {"headers only", "input = x\n", true, "write build/generated/a.h a", "the recompiler produced nothing"},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    const std::string config = p.port + "/games/ryn/kop.toml";
    if (c.config)
      writeTextFile(config, c.config);
    else
      fs::remove(platform::toPath(config));
    if (!c.buildFolder) builder::removeTree(platform::toPath(p.port + "/build"));
    builder::Build& build = p.build();
    // The rows without a script have to fail before the recompiler's turn, so none is installed
    // for them.
    if (*c.script) p.install(build.layout.recompiler, c.script);
    EXPECT_FALSE(testing_support::runStage(builder::stageRecompile, build)) << c.name;
    const std::string said =
        replaced(replaced(c.said, "{config}", p.recipe.config), "{copy}", p.port + "/build/kop_clean.toml");
    EXPECT_EQ(p.lines, Lines{said}) << c.name;
  }
}

TEST(Recompile, binaryOutputAndAHugeLineReachTheLogWhole) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  // The first line holds a NUL, a byte that UTF-8 never uses, an escape sequence and a broken
  // two-byte character, to show that nothing on the way to the log treats output as text. The
  // second command prints one line of 10485760 bytes, its line end included.
  p.install(build.layout.recompiler,
            "out \\x00\\xff\\x1b[31m\\xc3\\x28 bytes\\n\nlines 1 10485760\nwrite build/generated/a.cpp a\n");
  EXPECT_TRUE(testing_support::runStage(builder::stageRecompile, build));
  // At the least there are the binary line, one piece of the huge line and the closing count.
  ASSERT_GE(p.lines.size(), 3u);
  // The length is given explicitly because the text starts with a NUL, at which a plain conversion
  // to std::string would stop. Subtracting one leaves out the terminator of the literal.
  const char binary[] = "\0\xff\x1b[31m\xc3\x28 bytes";
  EXPECT_EQ(p.lines.front(), std::string(binary, sizeof binary - 1));
  // The 10 MB line arrives in pieces of at most 1 MiB, every byte kept.
  std::string huge;
  // Skips the binary line in front and the count at the end, so only the pieces of the huge line
  // are joined.
  for (std::size_t i = 1; i + 1 < p.lines.size(); ++i) {
    // The limit is 1048576 bytes, so 10485759 bytes need ten pieces or more.
    EXPECT_LE(p.lines[i].size(), std::size_t{1} << 20);
    huge += p.lines[i];
  }
  EXPECT_EQ(huge, std::string(10485759, 'x'));
  EXPECT_EQ(p.lines.back(), "generated 1 files");
}

// ---- Stage 5: install --------------------------------------------------------

TEST(Install, copiesWhatChangedAndTheGamesExtras) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  // One file for each outcome: a.h and b.cpp are new, same.h is already installed with equal
  // content, and notes.txt is neither header nor source and is passed over.
  writeTextFile(build.layout.generatedDir + "/a.h", "a");
  writeTextFile(build.layout.generatedDir + "/same.h", "same");
  writeTextFile(build.layout.generatedDir + "/b.cpp", "b");
  writeTextFile(build.layout.generatedDir + "/notes.txt", "n");
  writeTextFile(p.port + "/vorlRuntime/include/same.h", "same");
  // Not among the generated files. The install only adds and updates, so this one must still be
  // there afterwards.
  writeTextFile(p.port + "/vorlRuntime/src/runner/old.cpp", "kept");
  writeTextFile(p.recipe.gameDir + "/achievements.toml", "[set]");
  writeTextFile(p.recipe.gameDir + "/prompts/pad/cross.png", "x");

  EXPECT_TRUE(testing_support::runStage(builder::stageInstall, build));
  // a.h and b.cpp make the two copied and same.h the one left alone. The game's extras have lines
  // of their own and are not in these numbers.
  EXPECT_EQ(p.lines, (Lines{"the achievement set travels with the game",
                            "the button-prompt art travels with the game", "copied 2, left 1 alone"}));
  EXPECT_EQ(readTextFile(p.port + "/vorlRuntime/include/a.h"), "a");
  EXPECT_EQ(readTextFile(p.port + "/vorlRuntime/src/runner/b.cpp"), "b");
  EXPECT_EQ(readTextFile(p.port + "/vorlRuntime/src/runner/old.cpp"), "kept");
  EXPECT_FALSE(exists(p.port + "/vorlRuntime/include/notes.txt"));
  EXPECT_EQ(readTextFile(p.port + "/build/vorlRuntime/achievements.toml"), "[set]");
  EXPECT_EQ(readTextFile(p.port + "/build/vorlRuntime/prompts/pad/cross.png"), "x");

  p.lines.clear();
  // Nothing changed since the first run, so all three files are left alone. Rewriting equal files
  // would give them new times and make the port compile build them again.
  EXPECT_TRUE(testing_support::runStage(builder::stageInstall, p.build()));
  EXPECT_EQ(p.lines.back(), "copied 0, left 3 alone");
}

TEST(Install, withoutExtrasOnlyTheCountersAreSaid) {
  FakePort p(stagePort());
  builder::Build& build = p.build();
  // Something named prompts is not enough: art is copied only from a folder, and a file in its
  // place is ignored without a message.
  writeTextFile(p.recipe.gameDir + "/prompts", "a file, not a folder");
  EXPECT_TRUE(testing_support::runStage(builder::stageInstall, build));
  EXPECT_EQ(p.lines, Lines{"copied 0, left 0 alone"});
  EXPECT_FALSE(exists(p.port + "/build/vorlRuntime/prompts"));
}

// ---- Stages 6 and 7: the port compile and the learn passes -----------------

// The programs of stages 6 and 7 with a record of each run; each script may
// add commands after the recording ones.
struct Toolset {
  // The first member, so a braced list with one script, as in {c.script}, sets CMake's commands
  // and leaves the rest at their defaults.
  std::string cmake = "";     // after "args"
  std::string compiler = "";  // after "args"; by default writes a registry and one program
  std::string runner = "";    // after "args", "envs" and "cwd"
  // Set to false for a compiler that succeeds and leaves no registry behind.
  bool compilerWrites = true;
};

void installToolset(FakePort& p, builder::Build& build, const Toolset& tools) {
  build.cmake = installHelper(p.tmp / "cmake", "args " + p.record("cmake") + "\n" + tools.cmake);
  p.programs["cmake"] = build.cmake;
  // $1 is the folder that the VU1 compiler is told to write to. The extra commands come before the
  // writes, so a script of "exit 5" leaves that folder without output. Of the two files just
  // vu1p_a.cpp counts as a microprogram, hence the "1 microprogram(s)" in the learn tests.
  p.install(build.layout.vuCompiler, "compiler",
            tools.compiler +
                (tools.compilerWrites ? "\nwrite $1/vu1_programs.cpp r\nwrite $1/vu1p_a.cpp a\n" : ""));
  p.install(build.layout.runner, "runner",
            "envs " + p.record("env") + "\ncwd " + p.record("cwd") + "\n" + tools.runner);
}

// Both the port compile and the learn passes configure with this define, so the command stays the
// same whether or not there are microprograms yet.
Args configureArgs(const builder::Build& build) {
  return build.configureCommand({"-DVORL_VU1_PROGRAMS=" + build.layout.programsDir});
}

// Takes the job count of this machine, which fits the tests that have no compile farm. The farm
// test spells its commands out with its own number.
Args compileArgs(const builder::Build& build, bool clean) {
  Args args{build.cmake,      "--build", build.layout.buildDir, "--target",
            "ps2EntryRunner", "-j",      builder::jobCount()};
  if (clean) args.emplace_back("--clean-first");
  return args;
}

// What a clean compile removed of the port's tools and the later steps need.
Args vuCompilerArgs(const builder::Build& build) {
  return {build.cmake, "--build", build.layout.buildDir, "--target", "vu1_recomp", "-j", builder::jobCount()};
}

// The runs of one port compile: an interrupted build's clean compile brings
// the VU1 compiler back after it.
std::vector<Args> compileRuns(const builder::Build& build, bool clean) {
  // Two runs for an ordinary compile, three after an interrupted build. The order is part of what
  // is compared.
  std::vector<Args> runs{configureArgs(build), compileArgs(build, clean)};
  if (clean) runs.push_back(vuCompilerArgs(build));
  return runs;
}

// The learn-pass entries a run of the runner saw, in the order it saw them.
std::vector<Lines> learnEnvironments(const FakePort& p) {
  // One list for each start of the runner. A run that saw none of these settings still adds an
  // empty list, so the positions match the passes.
  std::vector<Lines> runs;
  for (const Args& entries : p.ran("env")) {
    Lines vorl;
    // Only the entries a learn pass sets: the test's own environment may
    // hold other VORL_ settings.
    for (const std::string& entry : entries)
      for (const char* name :
           {"VORL_HIDDEN_WINDOW=", "VORL_NO_LAUNCH_MENU=", "VORL_VU1_LEARN=", "VORL_NO_AUDIO=",
            "VORL_PAD_SCRIPT=", "VORL_EXIT_AFTER_FRAME=", "VORL_VU1_NO_COMPILED="})
        if (entry.rfind(name, 0) == 0) vorl.push_back(entry);
    runs.push_back(vorl);
  }
  return runs;
}

TEST(CompilePort, configuresWithTheMicroprogramFolderAndCompilesTheRunner) {
  for (const bool interrupted : {false, true}) {
    FakePort p(stagePort());
    builder::Build& build = p.build();
    // Set by hand, in place of the leavings of a killed build that would set it.
    build.interrupted = interrupted;
    // A compile killed outright leaves the compile marker: it stands while
    // every compile runs (9 otherwise), never while the configure does.
    const std::string marker = testing_support::forScript(build.layout.compilingMarker);
    // "exists path n" ends the helper with n when nothing is at the path. A build run without the
    // marker therefore returns 9, and with it goes on to exit 0. A configure run skips both "when"
    // lines and ends with 0 if the marker is absent. If it is there, the script reaches exit 8 and
    // the stage fails.
    installToolset(
        p, build,
        {"when $1 --build exists " + marker + " 9\nwhen $1 --build exit 0\nexists " + marker + " 0\nexit 8"});
    EXPECT_TRUE(testing_support::runStage(builder::stageCompilePort, build));
    EXPECT_FALSE(exists(build.layout.compilingMarker));
    EXPECT_EQ(p.ran("cmake"), compileRuns(build, interrupted));
    EXPECT_EQ(configureArgs(build).back(), "-DVORL_VU1_PROGRAMS=" + p.port + "/build/vu1");
    // This port has neither a layout nor recordings, so the stage compiles the runner without
    // microprograms and leaves them to the learn passes.
    EXPECT_FALSE(build.vuCompiled);
    EXPECT_FALSE(exists(p.record("compiler")));
    EXPECT_TRUE(p.lines.empty());
  }
}

TEST(CompilePort, failuresOfTheTwoCMakeRuns) {
  struct Case {
    const char* script;
    const char* said;
  };
  // The two messages differ in their verb, so the log tells which of the runs failed even if both
  // use the same exit status.
  const Case cases[] = {
      {"when $1 -S exit 2", "configuring the port failed (exit 2). Everything it printed is in the log."},
      {"when $1 --build exit 3", "compiling the port failed (exit 3). Everything it printed is in the log."},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    builder::Build& build = p.build();
    installToolset(p, build, {c.script});
    EXPECT_FALSE(testing_support::runStage(builder::stageCompilePort, build));
    EXPECT_EQ(p.lines, Lines{c.said});
    // A compile that fails on its own is no interrupted build.
    EXPECT_FALSE(exists(build.layout.compilingMarker));
    // Either marker would make the next build start with a clean compile, which an ordinary
    // compile error does not call for.
    EXPECT_FALSE(exists(build.layout.interruptedMarker));
  }
}

// The player's compile farm goes behind the compiler cache: its distcc as the
// cache's prefix for every tool, its slots the -j of every compile, and one
// line before the port compile. Without it the player's own CCACHE_PREFIX is
// no more ours than any other CCACHE_ setting, and nothing is said.
TEST(CompilePort, aCompileFarmBehindTheCacheGivesEveryCompileItsSlots) {
  struct Case {
    const char* name;
    // nullptr leaves the setting out, and the first row shows that both cache and farm are in use
    // then.
    const char* cache;  // VORL_COMPILER_CACHE
    const char* farm;   // VORL_COMPILE_FARM
    bool used;
  };
  const Case cases[] = {
      {"cache and farm", nullptr, nullptr, true},
      {"the farm turned off", nullptr, "off", false},
      {"the cache turned off", "off", nullptr, false},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    const std::string bin = p.tmp / "bin";
    const std::string distcc = installHelper(bin + "/distcc", "line 8");
    const testing_support::ScopedEnv path("PATH", testing_support::pathStartingWith(bin).c_str());
    // Fixed paths keep the compiler lookup off the rest of PATH, which still holds the machine's
    // own programs here.
    const testing_support::ScopedEnv cxx("CXX", "/opt/tools/c++");
    const testing_support::ScopedEnv cc("CC", "/opt/tools/cc");
    const testing_support::ScopedEnv cache("VORL_COMPILER_CACHE", c.cache);
    // Keeps the cache in the test's own folder and away from the one of whoever runs the tests.
    const testing_support::ScopedEnv cacheHome("XDG_CACHE_HOME", (p.tmp / "cache").c_str());
    const testing_support::ScopedEnv farm("VORL_COMPILE_FARM", c.farm);
    const testing_support::ScopedEnv hosts("DISTCC_HOSTS", "red green");
    // Has to disappear when the cache is on, and to survive untouched when the cache is off.
    const testing_support::ScopedEnv playersOwn("CCACHE_PREFIX", "/usr/bin/icecc");
    builder::Build& build = p.build();
    p.placeToolchains();
    // The compiler stage decides about cache and farm and sets build.jobs; the two stages after it
    // only use the result. It says nothing of the farm yet.
    ASSERT_TRUE(testing_support::runStage(builder::stageCompiler, build)) << c.name;
    EXPECT_EQ(p.lines.size(), 1U) << c.name << ": only the compiler is named";
    p.lines.clear();
    const bool used = c.used && !kWindows;  // Windows builds have no farm
    const std::string jobs = used ? "8" : builder::jobCount();
    EXPECT_EQ(build.jobs, jobs) << c.name;

    installToolset(p, build, {"envs " + p.record("cmake-env")});
    // The tools stage fails unless it finds these two after its build, and installToolset puts
    // only the VU1 compiler there.
    p.install(build.layout.recompiler, "");
    p.install(build.layout.discTool, "");
    ASSERT_TRUE(testing_support::runStage(builder::stageTools, build)) << c.name;
    ASSERT_TRUE(testing_support::runStage(builder::stageCompilePort, build)) << c.name;
    // Covers both stages since the clear above, so the farm is named once although the tools were
    // built on it too.
    EXPECT_EQ(p.lines, used ? Lines{"compile farm: red green with 8 slots (distcc)"} : Lines{}) << c.name;
    const std::vector<Args> runs = p.ran("cmake");
    // Each of the two stages configures and then builds, so the builds with their -j are entries 1
    // and 3.
    ASSERT_EQ(runs.size(), 4U) << c.name;
    EXPECT_EQ(runs[1], (Args{build.cmake, "--build", build.layout.buildDir, "--target", "elfmill", "vorl_iso",
                             "vu1_recomp", "-j", jobs}))
        << c.name;
    EXPECT_EQ(runs[3],
              (Args{build.cmake, "--build", build.layout.buildDir, "--target", "ps2EntryRunner", "-j", jobs}))
        << c.name;
    // With the cache off the player's environment is left as it is.
    const Lines prefix = used ? Lines{distcc} : c.cache ? Lines{"/usr/bin/icecc"} : Lines{};
    // Every CMake run has to see the same prefix: the distcc program with the farm, the player's
    // own icecc with the cache off, and no such entry at all with the cache on and no farm.
    for (const Args& entries : readArgRecords(p.record("cmake-env"))) {
      // A list, so that a missing entry and a doubled one both differ from the expected value.
      // "CCACHE_PREFIX=" is 14 characters long, which leaves the bare value.
      Lines prefixes;
      for (const std::string& entry : entries)
        if (entry.rfind("CCACHE_PREFIX=", 0) == 0) prefixes.push_back(entry.substr(14));
      EXPECT_EQ(prefixes, prefix) << c.name;
    }
  }
}

// Play starts only a real game: whatever else stands in the runner's place
// (an empty file, a folder, a link) goes before the compile, so that the
// compile links the game again, and a compile that leaves none fails the
// stage instead of calling the build done.
TEST(CompilePort, whatStandsInTheRunnersPlaceMustBeAGame) {
  // A real program of this host, so the copy passes for a game that can start, which an empty file
  // does not.
  const std::string helper = testing_support::binPath("tool_helper");
  struct Case {
    const char* name;
    std::function<void(const std::string& runner, const std::string& elsewhere)> place;
    // Also the expected result: the stage succeeds just where the compile puts a program in the
    // runner's place.
    bool links;  // the compile links a runner
  };
  // The third row's folder is not empty, so a plain remove would not be enough. The link row leads
  // to an empty file outside, whose content shows afterwards whether the link or its target was
  // removed.
  const Case cases[] = {
      {"an empty file, linked again",
       [](const std::string& runner, const std::string&) { writeTextFile(runner, ""); }, true},
      {"an empty file, not linked",
       [](const std::string& runner, const std::string&) { writeTextFile(runner, ""); }, false},
      {"a folder",
       [](const std::string& runner, const std::string&) { writeTextFile(runner + "/inside", "kept?"); },
       true},
      {"a link to a game elsewhere",
       [](const std::string& runner, const std::string& elsewhere) {
         writeTextFile(elsewhere, "");
         fs::remove(platform::toPath(runner));
         std::error_code ec;
         // The error is dropped on purpose: a host without links leaves nothing at the runner's
         // path, and the check after place() skips the row.
         fs::create_symlink(platform::toPath(elsewhere), platform::toPath(runner), ec);
       },
       true},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    builder::Build& build = p.build();
    const std::string& runner = build.layout.runner;
    installToolset(p, build,
                   {c.links ? "when $1 --build copy " + testing_support::forScript(helper) + " " +
                                  testing_support::forScript(runner)
                            : ""});
    const std::string elsewhere = p.tmp / "elsewhere";
    // installToolset has just put a working runner here. It has to go first, or the row would not
    // start from what it describes.
    fs::remove(platform::toPath(runner));
    c.place(runner, elsewhere);
    if (!exists(runner)) continue;  // no links here (Windows without the right)
    const bool built = testing_support::runStage(builder::stageCompilePort, build);
    EXPECT_EQ(built, c.links) << c.name;
    ASSERT_FALSE(p.lines.empty()) << c.name;
    // The first line, so the removal comes before the compile. After it, a link step that found
    // its output in place could leave the file as it was.
    EXPECT_EQ(p.lines[0], "removing " + runner + ", which is not a game that can start") << c.name;
    if (!c.links) {
      EXPECT_EQ(p.lines.back(), "the port compile left no game that can start at " + runner +
                                    "; the next build links it again")
          << c.name;
    }
    // Asked after the stage as well, since success should mean that play can start this runner.
    EXPECT_EQ(builder::usableRunner(runner), c.links) << c.name;
    // A link goes itself, never what it leads to.
    if (exists(elsewhere)) {
      EXPECT_EQ(readTextFile(elsewhere), "") << c.name;
    }
  }
}

TEST(CompilePort, microprogramsFromTheElfOrEarlierRecordings) {
  const std::string fromElf = "compiled the VU programs from the game's own ELF, so no learn passes";
  const std::string elfFailed = "compiling from the ELF failed; the learn passes will run";
  const std::string reusing =
      "reusing 3 VU recording(s) from earlier builds and play, so the passes can be skipped";
  const std::string reuseFailed = "those recordings did not compile with this source; the passes will run";
  // The first three fields say what earlier builds left, compiled is the expected
  // build.vuCompiled, and the last four say which compiler runs happen and which marks remain.
  struct Case {
    const char* name;
    bool layout, recordings, learned;
    // An empty script lets the compiler succeed with its default output.
    const char* compiler;  // the VU1 compiler's script
    bool compiled;
    Lines said;
    // sourceAfter stands for the note that the programs came from the ELF, markerAfter for the
    // mark of finished recordings. No row ends with both.
    bool elfRun, reuseRun, sourceAfter, markerAfter;
  };
  // The ELF is tried first, if the recipe has a layout. Recordings are reused only if that did not
  // work, the learned marker stands and the learn folder holds some. In the third row $2 is --elf
  // in the first run, which fails, and a recording in the second, which passes. The last two rows
  // show that marker and recordings do not count without each other.
  const Case cases[] = {
      {"from the ELF", true, true, false, "", true, {fromElf}, true, false, true, false},
      {"the ELF fails", true, true, false, "exit 5", false, {elfFailed}, true, false, false, false},
      {"the ELF fails, the recordings compile",
       true,
       true,
       true,
       "when $2 --elf exit 5",
       true,
       {elfFailed, reusing},
       true,
       true,
       false,
       true},
      {"recordings", false, true, true, "", true, {reusing}, false, true, false, true},
      {"recordings that do not compile",
       false,
       true,
       true,
       "exit 5",
       false,
       {reusing, reuseFailed},
       false,
       true,
       false,
       false},
      {"marker, empty learn folder", false, false, true, "", false, {}, false, false, false, true},
      {"recordings without the marker", false, true, false, "", false, {}, false, false, false, false},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    const std::string layout = p.port + "/games/ryn/layout.bin";
    const std::string learn = p.port + "/build/vu1_learn", played = p.port + "/build/vu_played";
    if (c.layout) {
      writeTextFile(layout, "layout");
      p.recipe.layout = layout;
    }
    if (c.recordings) {
      // Written in the wrong order on purpose. The expected command lists a before b, so the stage
      // has to sort instead of using the order the folder gives.
      writeTextFile(learn + "/vu1_learn_b.bin", "b");
      writeTextFile(learn + "/vu1_learn_a.bin", "a");
    }
    // Present in every row. With a and b it makes the 3 recordings of the message, but alone it
    // does not lead to a reuse, as the row with the empty learn folder shows.
    writeTextFile(played + "/vu1_learn_p.bin", "p");
    if (c.learned) writeTextFile(learn + "/.vorl-learned", "complete\n");
    writeTextFile(p.port + "/build/disc/SLUS_900.11", "elf");
    // A program of an earlier build, which must not be mixed with new ones.
    writeTextFile(p.port + "/build/vu1/vu1p_old.cpp", "from before");
    builder::Build& build = p.build();
    Toolset tools;
    tools.compiler = c.compiler;
    installToolset(p, build, tools);

    // Success in all rows, the failing compilers included: without microprograms the port still
    // compiles, and the learn stage has yet to come.
    EXPECT_TRUE(testing_support::runStage(builder::stageCompilePort, build)) << c.name;
    EXPECT_EQ(p.lines, c.said) << c.name;
    EXPECT_EQ(build.vuCompiled, c.compiled) << c.name;
    EXPECT_EQ(exists(build.layout.vuSource), c.sourceAfter) << c.name;
    if (c.sourceAfter) {
      // Two lines, the ELF and the layout, which tell later stages what the programs were made
      // from.
      EXPECT_EQ(readTextFile(build.layout.vuSource), build.elf + "\n" + layout + "\n") << c.name;
    }
    EXPECT_EQ(exists(build.layout.learnedMarker), c.markerAfter) << c.name;
    // One configure and one compile whichever way was taken. The microprograms are settled before
    // CMake runs, so they are part of this one compile.
    EXPECT_EQ(p.ran("cmake"), (std::vector<Args>{configureArgs(build), compileArgs(build, false)})) << c.name;

    // The compiler writes to a folder beside vu1 and the result shows up in vu1 itself, so a
    // failed run cannot leave a half-filled folder under the final name.
    const std::string fresh = p.port + "/build/vu1.new";
    // The learn folder's recordings by name, then those made in play.
    const Args recorded{learn + "/vu1_learn_a.bin", learn + "/vu1_learn_b.bin", played + "/vu1_learn_p.bin"};
    std::vector<Args> expected;
    if (c.elfRun)
      expected.push_back({build.layout.vuCompiler, fresh, "--elf", build.elf, "--layout", layout});
    if (c.reuseRun) expected.push_back({build.layout.vuCompiler, fresh});
    // The run from the ELF gets the recordings as well, behind its own options.
    for (Args& run : expected) run.insert(run.end(), recorded.begin(), recorded.end());
    // The recordings' paths come in the platform's own form.
    std::vector<Args> ran = p.ran("compiler");
    for (Args& run : ran)
      for (std::string& arg : run) std::replace(arg.begin(), arg.end(), '\\', '/');
    EXPECT_EQ(ran, expected) << c.name;
    if (c.compiled) {
      EXPECT_TRUE(exists(p.port + "/build/vu1/vu1_programs.cpp")) << c.name;
    } else if (c.reuseRun) {
      // When the reuse fails, the old programs go too. The compile that follows must not pick up
      // what no longer fits the source.
      EXPECT_FALSE(exists(p.port + "/build/vu1")) << c.name;
    }
  }
}

TEST(Learn, afterACompileInStageSixOnlySaysWhereTheProgramsCameFrom) {
  // Stage 6 is not run here; its results are laid out by hand. The two rounds differ only in the
  // source note, which alone decides between the two messages.
  for (const bool fromElf : {true, false}) {
    FakePort p(stagePort());
    builder::Build& build = p.build();
    installToolset(p, build, {});
    if (fromElf) writeTextFile(build.layout.vuSource, "elf\nlayout\n");
    writeTextFile(build.layout.learnedMarker, "complete\n");
    build.vuCompiled = true;
    EXPECT_TRUE(testing_support::runStage(builder::stageLearn, build));
    EXPECT_EQ(p.lines, Lines{fromElf ? "the microprograms were compiled from the game's ELF"
                                     : "the microprograms were compiled from the last build's recordings"});
    // With neither runner nor cmake started, the stage cost nothing beyond its message.
    EXPECT_FALSE(exists(p.record("runner")));
    EXPECT_FALSE(exists(p.record("cmake")));
    EXPECT_TRUE(exists(build.layout.learnedMarker));
  }
}

// The runner records "a" in the first pass and "b" in every later one (the
// first pass is the one told not to use compiled programs), and a log file
// that is no capture.
const char* kRecordingRunner =
    "ifenv VORL_VU1_NO_COMPILED write vu1_learn_a.bin a\n"
    "ifenv VORL_VU1_NO_COMPILED write vu1_learn_log.txt log\n"
    "ifnoenv VORL_VU1_NO_COMPILED write vu1_learn_b.bin b\n";

TEST(Learn, eachPassRecordsCompilesAndRelinks) {
  struct Case {
    const char* name;
    const char* padScript;
    const char* frames;
    bool interrupted;
  };
  const Case cases[] = {
      {"plain", "", "", false},
      {"pad script, frames, interrupted build", "pads/boss \"fight\" 'x'.txt", "300", true},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    p.recipe.learnPadScript = c.padScript;
    p.recipe.learnFrames = c.frames;
    const std::string learn = p.port + "/build/vu1_learn", played = p.port + "/build/vu_played";
    // Left by a build that did not finish. The stage starts from an empty learn folder, so this
    // must not be compiled, while the play recording in its own folder is kept and used.
    writeTextFile(learn + "/vu1_learn_stale.bin", "from an unfinished build");
    writeTextFile(learn + "/.vorl-learned", "complete\n");
    writeTextFile(played + "/vu1_learn_p.bin", "p");
    builder::Build& build = p.build();
    build.interrupted = c.interrupted;
    // The default limit for one pass, 20 minutes, which the time limit test lowers to one second.
    EXPECT_EQ(build.learnPassSeconds, 1200);
    Toolset tools;
    tools.runner = kRecordingRunner;
    installToolset(p, build, tools);
    // Filled in here because this test runs the learn stage alone.
    build.playedRecordings = builder::recordingsIn(build.layout.playedDir);

    EXPECT_TRUE(testing_support::runStage(builder::stageLearn, build)) << c.name;
    EXPECT_EQ(p.lines, (Lines{"pass 1 of 2", "2 capture(s), 1 microprogram(s) so far", "pass 2 of 2",
                              "3 capture(s), 1 microprogram(s) so far"}))
        << c.name;
    EXPECT_EQ(readTextFile(build.layout.learnedMarker), "complete\n") << c.name;
    EXPECT_FALSE(exists(learn + "/vu1_learn_stale.bin")) << c.name;
    EXPECT_EQ(p.ran("runner"),
              (std::vector<Args>{{build.layout.runner, build.elf}, {build.layout.runner, build.elf}}))
        << c.name;
    // The runner writes its captures by relative name, so they are found only if it is started in
    // the learn folder.
    EXPECT_TRUE(fs::equivalent(platform::toPath(readTextFile(p.record("cwd"))), platform::toPath(learn)));

    // In the order the runner sees them. The pad script entry is there even when the recipe has
    // none, with an empty value, whereas the frame limit is left out.
    Lines environment{"VORL_HIDDEN_WINDOW=1", "VORL_NO_LAUNCH_MENU=1", "VORL_VU1_LEARN=" + learn,
                      "VORL_NO_AUDIO=1", "VORL_PAD_SCRIPT=" + std::string(c.padScript)};
    if (*c.frames) environment.push_back("VORL_EXIT_AFTER_FRAME=" + std::string(c.frames));
    // Only the first pass is told to do without compiled programs. The second runs on the relinked
    // runner, so it can record what the first did not reach.
    Lines first = environment;
    first.emplace_back("VORL_VU1_NO_COMPILED=1");
    EXPECT_EQ(learnEnvironments(p), (std::vector<Lines>{first, environment})) << c.name;

    const std::string fresh = p.port + "/build/vu1.new";
    std::vector<Args> compiled = p.ran("compiler");
    for (Args& run : compiled)
      for (std::string& arg : run) std::replace(arg.begin(), arg.end(), '\\', '/');
    // Each pass compiles everything recorded so far, not just its own captures, so the result of
    // the last pass is complete by itself.
    EXPECT_EQ(compiled, (std::vector<Args>{{build.layout.vuCompiler, fresh, learn + "/vu1_learn_a.bin",
                                            played + "/vu1_learn_p.bin"},
                                           {build.layout.vuCompiler, fresh, learn + "/vu1_learn_a.bin",
                                            learn + "/vu1_learn_b.bin", played + "/vu1_learn_p.bin"}}))
        << c.name;
    // Each pass configures and compiles once: four CMake runs for the plain row, and six after an
    // interruption, where each compile also brings the VU1 compiler back.
    std::vector<Args> cmakeRuns = compileRuns(build, c.interrupted);
    const std::vector<Args> secondPass = compileRuns(build, c.interrupted);
    cmakeRuns.insert(cmakeRuns.end(), secondPass.begin(), secondPass.end());
    EXPECT_EQ(p.ran("cmake"), cmakeRuns) << c.name;
  }
}

TEST(Learn, aPassThatRecordsNothingHiddenRunsOnceMoreVisible) {
  struct Case {
    const char* name;
    const char* runner;
    bool ok;
    Lines said;
  };
  const std::string retry =
      "the pass recorded nothing with a hidden window; running it once more with a visible one";
  // In the first row the runner fails while VORL_HIDDEN_WINDOW is set and records once it is not.
  // In the second it fails both times. The early end by itself is no error in either; what counts
  // is whether a capture exists.
  const Case cases[] = {
      {"records when visible",
       "ifenv VORL_HIDDEN_WINDOW exit 3\nwrite vu1_learn_a.bin a\n",
       true,
       {"pass 1 of 1", "that pass ended early; that is fine if it recorded something", retry,
        "1 capture(s), 1 microprogram(s) so far"}},
      {"records nothing at all",
       "exit 3\n",
       false,
       {"pass 1 of 1", "that pass ended early; that is fine if it recorded something", retry,
        "that visible pass ended early too",
        "no microprograms were recorded; the game did not reach gameplay"}},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    p.recipe.learnPasses = 1;
    builder::Build& build = p.build();
    // Programs of an earlier build must not stay in use after a learn stage that recorded nothing.
    writeTextFile(build.layout.programsDir + "/vu1p_old.cpp", "old");
    Toolset tools;
    tools.runner = c.runner;
    installToolset(p, build, tools);
    EXPECT_EQ(testing_support::runStage(builder::stageLearn, build), c.ok) << c.name;
    EXPECT_EQ(p.lines, c.said) << c.name;
    const std::vector<Lines> environments = learnEnvironments(p);
    // Two starts of the runner although the recipe asks for one pass: the repeat belongs to the
    // same pass.
    ASSERT_EQ(environments.size(), 2u) << c.name;
    // The entry for the hidden window normally comes first, so this one in front means that it was
    // left out.
    EXPECT_EQ(environments[1].front(), "VORL_NO_LAUNCH_MENU=1") << c.name;
    // The repeat is still a first pass, so it has to do without compiled programs too.
    EXPECT_EQ(environments[1].back(), "VORL_VU1_NO_COMPILED=1") << c.name;
    EXPECT_EQ(exists(build.layout.learnedMarker), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(fs::is_empty(platform::toPath(build.layout.programsDir))) << c.name;
      EXPECT_FALSE(exists(p.record("compiler"))) << c.name;
    }
  }
}

TEST(Learn, aPassEndedByTheTimeLimitCountsByWhatItRecorded) {
  FakePort p(stagePort());
  p.recipe.learnPasses = 1;
  builder::Build& build = p.build();
  build.learnPassSeconds = 1;
  Toolset tools;
  // The capture is written before the sleep, so it is there when the limit ends the runner.
  tools.runner = "write vu1_learn_a.bin a\nsleep 60000\n";
  installToolset(p, build, tools);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing_support::runStage(builder::stageLearn, build));
  // Far above the one-second limit, to allow for slow machines, and yet short enough to show that
  // the stage did not wait for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(p.lines, (Lines{"pass 1 of 1", "that pass ended early; that is fine if it recorded something",
                            "1 capture(s), 1 microprogram(s) so far"}));
  EXPECT_EQ(readTextFile(build.layout.learnedMarker), "complete\n");
}

TEST(Learn, failuresAfterAPass) {
  struct Case {
    const char* name;
    const char* compiler;
    bool compilerWrites;
    const char* cmake;
    const char* said;
  };
  // In the order of the steps after a recording: compile the microprograms, check for the
  // registry, configure, compile the port. A fault in one has to be reported as its own.
  const Case cases[] = {
      // The compiler's own status, not a made-up one.
      {"the VU1 compiler fails", "exit 5", true, "",
       "the VU1 compiler failed (exit 5). Everything it printed is in the log."},
      {"the VU1 compiler writes no registry", "", false, "", "the VU1 compiler wrote no registry"},
      {"configure fails", "", true, "when $1 -S exit 2",
       "configuring the port with the microprograms failed (exit 2). Everything it printed is in the log."},
      {"compile fails", "", true, "when $1 --build exit 3",
       "compiling the port with the microprograms failed (exit 3). Everything it printed is in the log."},
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    builder::Build& build = p.build();
    // Must be gone after the failure, or the next build would take unfinished recordings for a
    // complete set.
    writeTextFile(build.layout.learnedMarker, "complete\n");
    Toolset tools;
    tools.runner = "write vu1_learn_a.bin a\n";
    tools.compiler = c.compiler;
    tools.compilerWrites = c.compilerWrites;
    tools.cmake = c.cmake;
    installToolset(p, build, tools);
    EXPECT_FALSE(testing_support::runStage(builder::stageLearn, build)) << c.name;
    ASSERT_FALSE(p.lines.empty()) << c.name;
    EXPECT_EQ(p.lines.back(), c.said) << c.name;
    // The failure comes in the first pass and ends the stage, so the runner is not started for a
    // second one.
    EXPECT_EQ(p.ran("runner").size(), 1u) << c.name;
    EXPECT_FALSE(exists(build.layout.learnedMarker)) << c.name;
  }
}

TEST(Learn, aStopEndsTheBuildWithoutBlamingTheGame) {
  struct Case {
    const char* name;
    int yes;  // keepGoing's answers before it says no
    Lines said;
    std::size_t runs;
  };
  const Case cases[] = {
      {"before the first pass", 0, {}, 0},
      {"during the first pass", 2, {"pass 1 of 2"}, 1},  // yes before the pass and to start it
  };
  for (const Case& c : cases) {
    FakePort p(stagePort());
    int asked = 0;
    // Counts the questions: with yes at 2 the first two get a yes and the third, once the runner
    // has ended, a no. With 0 the very first is a no and no pass is announced.
    p.callbacks.keepGoing = [&asked, &c] { return asked++ < c.yes; };
    builder::Build& build = p.build();
    Toolset tools;
    tools.runner = "exit 1\n";  // as a runner ended by builder::stop
    installToolset(p, build, tools);
    EXPECT_FALSE(testing_support::runStage(builder::stageLearn, build)) << c.name;
    // Neither the remark about an early end nor the repeat with a visible window may appear,
    // because after a stop a failing runner says nothing about the game.
    EXPECT_EQ(p.lines, c.said) << c.name;
    EXPECT_EQ(p.ran("runner").size(), c.runs) << c.name;
    EXPECT_FALSE(exists(p.record("compiler"))) << c.name;
  }
}

TEST(Learn, aSecondBuildReusesTheRecordingsAndRunsNoPass) {
  FakePort p(stagePort());
  p.recipe.learnPasses = 1;
  Toolset tools;
  tools.runner = "write vu1_learn_a.bin a\n";
  builder::Build& first = p.build();
  installToolset(p, first, tools);
  // Nothing is recorded yet, so this run compiles the port alone and the learn stage after it
  // makes the recording that the second build reuses.
  ASSERT_TRUE(testing_support::runStage(builder::stageCompilePort, first));
  ASSERT_TRUE(testing_support::runStage(builder::stageLearn, first));
  // Copied into a string, so the second part does not rely on the first Build any more.
  const std::string cmake = first.cmake;

  p.lines.clear();
  builder::Build& second = p.build();
  // The path to cmake is a setting of the Build, so the new one needs it again. The other programs
  // are found at their places under the port.
  second.cmake = cmake;
  EXPECT_TRUE(testing_support::runStage(builder::stageCompilePort, second));
  EXPECT_TRUE(testing_support::runStage(builder::stageLearn, second));
  EXPECT_EQ(p.lines,
            (Lines{"reusing 1 VU recording(s) from earlier builds and play, so the passes can be skipped",
                   "the microprograms were compiled from the last build's recordings"}));
  // The one run is the first build's; the record was not cleared in between.
  EXPECT_EQ(p.ran("runner").size(), 1u);
  EXPECT_EQ(readTextFile(second.layout.learnedMarker), "complete\n");
}

TEST(Learn, aLayoutMakesTheElfTheSourceAndNoPassRuns) {
  FakePort p(stagePort());
  const std::string layout = p.port + "/games/ryn/layout.bin";
  writeTextFile(layout, "layout");
  // Set before p.build(), as the other recipe changes in these tests are.
  p.recipe.layout = layout;
  writeTextFile(p.port + "/build/disc/SLUS_900.11", "elf");
  builder::Build& build = p.build();
  installToolset(p, build, {});
  EXPECT_TRUE(testing_support::runStage(builder::stageCompilePort, build));
  EXPECT_TRUE(testing_support::runStage(builder::stageLearn, build));
  EXPECT_EQ(p.lines, (Lines{"compiled the VU programs from the game's own ELF, so no learn passes",
                            "the microprograms were compiled from the game's ELF"}));
  EXPECT_FALSE(exists(p.record("runner")));
  // The marker stands for finished recordings, and there are none when the ELF is the source.
  EXPECT_FALSE(exists(build.layout.learnedMarker));
}

// ---- Names with blanks, quotes and UTF-8 --------------------------------------

TEST(OddNames, stagesTwoToSevenBuildAsWithPlainNames) {
  // Windows forbids double quotes in file names; tool_helper reads its
  // arguments in the ANSI code page there, so its records of non-ASCII text
  // would differ from what was passed.
  const std::string odd = kWindows ? " it's a 'port' " : " it's a \"port\" é ";
  FakePort p(stagePort("port" + odd + "dir", "disc" + odd + ".iso"));
  p.recipe.learnPasses = 1;
  p.recipe.learnPadScript = "pads/" + odd + ".txt";
  builder::Build& build = p.build();
  // One script serves two stages: $1 is check in stage 2, which needs the digest, and extract in
  // stage 3, which needs the ELF in the target folder.
  p.install(build.layout.discTool, "disc",
            "when $1 check line boot hash: " + kHash + "\nwhen $1 extract write $3/SLUS_900.11 elf\n");
  p.install(build.layout.recompiler, "recompiler",
            "write build/generated/a.cpp a\nwrite build/generated/a.h h\n");
  Toolset tools;
  tools.runner = "write vu1_learn_a.bin a\n";
  installToolset(p, build, tools);

  // All six stages share one Build and run in pipeline order, because each works on what the one
  // before it left: the extracted ELF, the generated sources, the installed sources, the compiled
  // runner. A failure stops the test and shows the last line printed.
  for (builder::Stage stage : {builder::stageCheckDisc, builder::stageExtract, builder::stageRecompile,
                               builder::stageInstall, builder::stageCompilePort, builder::stageLearn})
    ASSERT_TRUE(testing_support::runStage(stage, build)) << (p.lines.empty() ? "" : p.lines.back());

  // The lines of all six stages together. Extraction and the port compile print nothing when all
  // goes well, and the install copies a.cpp and a.h.
  EXPECT_EQ(p.lines, (Lines{"boot hash: " + kHash, "generated 1 files", "copied 2, left 0 alone",
                            "pass 1 of 1", "1 capture(s), 1 microprogram(s) so far"}));
  EXPECT_EQ(p.ran("disc"),
            (std::vector<Args>{{build.layout.discTool, "check", p.image, "--boot", "SLUS_900.11"},
                               {build.layout.discTool, "extract", p.image, p.port + "/build/disc"}}));
  // Tests the beginning only: the stamp must start with the odd path exactly as given. Size and
  // time are covered by the extraction tests.
  EXPECT_EQ(readTextFile(p.port + "/build/disc/.vorl-extracted").rfind(p.image + "|", 0), 0u);
  EXPECT_EQ(p.ran("recompiler"),
            (std::vector<Args>{{build.layout.recompiler, p.port + "/build/kop_clean.toml"}}));
  // The path goes into the quoted value as it is, with its quotes and blanks.
  EXPECT_NE(
      readTextFile(p.port + "/build/kop_clean.toml").find("output = \"" + p.port + "/build/generated/\""),
      std::string::npos);
  EXPECT_EQ(readTextFile(p.port + "/vorlRuntime/src/runner/a.cpp"), "a");
  const std::vector<Lines> environments = learnEnvironments(p);
  ASSERT_EQ(environments.size(), 1u);
  // Positions 2 and 4 follow the order that the learn test lists in full: hidden window, launch
  // menu, learn folder, audio, pad script.
  EXPECT_EQ(environments[0][2], "VORL_VU1_LEARN=" + p.port + "/build/vu1_learn");
  EXPECT_EQ(environments[0][4], "VORL_PAD_SCRIPT=" + p.recipe.learnPadScript);
  // Configure and compile once for the port and once more for the single learn pass.
  EXPECT_EQ(p.ran("cmake").size(), 4u);
  EXPECT_EQ(p.ran("cmake")[0], configureArgs(build));
  EXPECT_EQ(readTextFile(build.layout.learnedMarker), "complete\n");
}

}  // namespace
