// `vorl_build --prepare` and `--play` as the launcher starts them: what
// reaches standard output and error, the exit status, and stopping.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "cli/command_line.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"

namespace {

using testing_support::FakePort;
using testing_support::forScript;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Args = std::vector<std::string>;

const std::string vorlBuild = testing_support::binPath("vorl_build");
const bool kWindows = std::string(platform::executableSuffix()) == ".exe";

// The line stage 1 ends with on this host.
std::string compilerLine(const std::string& port) {
  if (std::string(platform::executableSuffix()) == ".exe")
    return "compiler: " + builder::PortLayout(port).toolchains + "/llvm-mingw-20241217-ucrt-x86_64/bin";
  return "";  // the system's compiler: checked by prefix
}

TEST(BuildCommand, aFailedStageEndsWithItsLineAndStatus1) {
  FakePort fake("line configure output\nexit 3\n");
  const auto outcome =
      runProgram(vorlBuild, {"--prepare", "--game", fake.image, "--source", fake.port, "--id", "ryn"});
  EXPECT_EQ(outcome.status, 1);
  const std::string gameDir = fake.recipe.gameDir;
  const std::string failure = "configuring the build failed (exit 3). Everything it printed is in the log.";
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < outcome.out.size();) {
    const std::size_t end = outcome.out.find('\n', start);
    lines.push_back(outcome.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << outcome.out;
  EXPECT_EQ(lines[0], "Building " + gameDir + " from " + fake.image);
  EXPECT_EQ(lines[1], "progress 0.000 Compiler");
  EXPECT_EQ(lines[2].rfind("compiler: ", 0), 0u);
  if (!compilerLine(fake.port).empty()) {
    EXPECT_EQ(lines[2], compilerLine(fake.port));
  }
  EXPECT_EQ(lines[3], "progress 0.125 Tools");
  EXPECT_EQ(lines[4], "configure output");
  EXPECT_EQ(lines[5], failure);
  EXPECT_EQ(outcome.err, "error: the build did not finish: " + failure + "\n");
  EXPECT_FALSE(builder::somethingAt(fake.port + "/build/.vorl-built"));

  // Where the log cannot be written (here a folder stands in its place), the
  // failure's "in the log" must not send the reader to nothing.
  const std::string log = builder::PortLayout(fake.port).log;
  std::filesystem::remove(platform::toPath(log));
  writeTextFile(log + "/in the way", "");
  const auto unlogged =
      runProgram(vorlBuild, {"--prepare", "--game", fake.image, "--source", fake.port, "--id", "ryn"});
  EXPECT_EQ(unlogged.status, 1);
  EXPECT_EQ(unlogged.err, "error: the build did not finish: " + failure +
                              "\nwarning: the output could not be kept in " + log +
                              "; what is printed here is the only log of this run\n");
}

TEST(BuildCommand, binaryBytesAndAHugeLineReachThePipeAndTheLogWhole) {
  FakePort fake("out \\x00\\xff\\x1b[31m\\xc3\\x28 bytes\\n\nlines 1 10485760\nexit 3\n");
  const auto outcome =
      runProgram(vorlBuild, {"--prepare", "--game", fake.image, "--source", fake.port, "--id", "ryn"});
  EXPECT_EQ(outcome.status, 1);
  const std::string failure = "configuring the build failed (exit 3). Everything it printed is in the log.";
  EXPECT_EQ(outcome.err, "error: the build did not finish: " + failure + "\n");
  const char binary[] = "\0\xff\x1b[31m\xc3\x28 bytes";
  const std::string tools = "progress 0.125 Tools\n" + std::string(binary, sizeof binary - 1) + "\n";
  const std::size_t from = outcome.out.find(tools), to = outcome.out.find("\n" + failure + "\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The 10 MB line arrives in lines of at most 1 MiB, every byte kept.
  std::string huge;
  for (std::size_t at = from + tools.size(); at < to;) {
    const std::size_t end = outcome.out.find('\n', at);
    EXPECT_LE(end - at, std::size_t{1} << 20);
    huge += outcome.out.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_EQ(huge, std::string(10485759, 'x'));
  // The log holds the same lines behind their time stamps.
  const std::string log = readTextFile(fake.port + "/build/vorl_build.log");
  EXPECT_NE(log.find("] " + std::string(binary, sizeof binary - 1) + "\n"), std::string::npos);
  EXPECT_GT(log.size(), huge.size());
}

TEST(BuildCommand, refusesBeforeAnyStage) {
  FakePort fake;
  struct Case {
    Args args;
    int status;
    std::string err;
  };
  const std::string missing = fake.tmp / "no such.iso";
  // It exists: a line break would otherwise end up in the build marker.
  const std::string broken = fake.tmp / "disc\none.iso";
  writeTextFile(broken, "image");
  const std::string lineBreak =
      "error: the disc image's path has a line break in it; rename the image or its folder, then try again\n";
  // A device is read for ever at the disc check (a pipe alike); Windows has
  // no such file to give.
  const std::string device = kWindows ? fake.image : "/dev/null";
  const std::string fifo = fake.tmp / "disc.iso.fifo";
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const Case cases[] = {
      {{"--prepare", "--game", broken, "--source", fake.port}, 2, lineBreak},
      // Given, but not an image that can be used: the status of a failed build.
      {{"--prepare", "--game", device, "--source", fake.port},
       kWindows ? 0 : 1,
       kWindows
           ? ""
           : "error: /dev/null is neither a disc image file nor a folder with an extracted disc; give the "
             "image itself\n"},
      {{"--prepare", "--game", fifo, "--source", fake.port},
       kWindows ? 0 : 1,
       "error: " + fifo +
           " is neither a disc image file nor a folder with an extracted disc; give the image itself\n"},
      {{"--prepare", "--game", fake.tmp / "disc\r.iso", "--source", fake.port}, 2, lineBreak},
      // The port has one game, which any id would find.
      {{"--prepare", "--game", fake.image, "--source", fake.port, "--id", "ryn\nx"},
       2,
       "error: the game id has a line break in it; give the name of the game's folder under games\n"},
      {{"--prepare", "--game", missing, "--source", fake.port},
       2,
       "error: no disc image at " + missing + "\n"},
      {{"--prepare", "--game", fake.image, "--source", fake.tmp / "nothing"},
       3,
       "error: no game.toml under " +
           builder::appendPath(builder::portFolder(fake.tmp / "nothing"), "games") +
           " - is this the port's source?\n"},
  };
  for (const Case& c : cases) {
    if (c.status == 0) continue;
    const auto outcome = runProgram(vorlBuild, c.args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
  EXPECT_FALSE(builder::somethingAt(fake.port + "/build"));
}

// A runner of the size of a built game (the play driver's rule), or a small
// file that only stands where one will be.
void makeRunner(const std::string& port, const std::string& script, bool built) {
  const std::string runner = installHelper(builder::builtRunner(port), script);
  if (!built) {
    writeTextFile(runner, "placeholder");
    return;
  }
  std::ofstream out(runner, std::ios::binary | std::ios::app);
  const std::string padding(1 << 20, '\0');
  out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
}

// A whole build and a game start, as the launcher runs them: vorl_build
// beside the port's "src" folder, no --source. Every program of the port is
// tool_helper, and CMake's port compile "links" the runner by copying one of
// the size of a built game into place. Odd names build as plain ones do; a
// stopped build, or recordings from play, change only what they must.
TEST(WholeBuild, preparesAndPlays) {
  // Windows forbids double quotes in file names, and drops blanks at the end
  // of one; the manifest's value may still hold quotes.
  const std::string odd = kWindows ? " it's a 'port' \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE "
                                   : " it's a \"port\" \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE ";
  // CMake cannot build in a folder with a double quote in its path.
  const std::string apostrophes = " it's a 'port' \xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE ";
  // Beyond Windows' MAX_PATH, where the runtime's own listing gives the
  // current folder's names.
  std::string deep = "launcher \xC3\xA9";
  for (char c = 'a'; c < 'h'; ++c) deep += "/" + std::string(40, c);
  struct Case {
    const char* name;
    std::string folder;     // holds vorl_build, src and toolchains
    std::string imageName;  // beside it
    std::string config;     // the manifest's recompiler configuration
    std::string padScript;  // the manifest's learn pad script
    bool stopped;           // an earlier build was stopped, its runner half-linked
    bool pending;           // a recording from play waits to be compiled
    bool cache;             // CMake's configure leaves a cache, as a real one does
  };
  const Case cases[] = {
      {"plain", "launcher", "disc.iso", "kop.toml", "", false, false, false},
      {"blanks, quotes, UTF-8", "launcher" + apostrophes + "dir", "disc" + odd + ".iso",
       "kop" + odd + ".toml", "pads/boss \"fight\"" + odd + ".txt", false, false, false},
      {"after a stopped build", "launcher", "disc.iso", "kop.toml", "", true, false, false},
      {"a recording from play", "launcher", "disc.iso", "kop.toml", "", false, true, true},
      {"a recording from play, nothing to add it to", "launcher", "disc.iso", "kop.toml", "", false, true,
       false},
      {"a folder over 300 characters, a recording from play", deep, "disc.iso", "kop.toml", "", false, true,
       true},
  };
  const std::string compiling = "Compiling the VU programs recorded during play";
  const std::string notBuilt =
      "this game has not been built here, so there is nothing to add the programs to";
  const std::string hash = "00112233445566778899aabbccddeeff";
  // Where the runner lies in the build folder.
  const std::string runnerInBuild =
      builder::PortLayout("p").runner.substr(builder::PortLayout("p").buildDir.size());
  for (const Case& c : cases) {
    if (c.folder == deep && testing_support::underWine()) {
      std::cout << "skipped under Wine, which starts no program from a path beyond MAX_PATH: " << c.name
                << "\n";
      continue;
    }
    TempDir records;
    const std::string discArgs = records / "disc", runnerArgs = records / "runner", env = records / "env",
                      cmakeArgs = records / "cmake";
    // The linked game: one word in a script, so in a folder without blanks.
    const std::string game = installHelper(records / "game", "");
    {
      std::ofstream out(game, std::ios::binary | std::ios::app);
      const std::string padding(1 << 20, '\0');
      out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
    }
    FakePort::Shape shape = FakePort::readyToBuild(
        "args " + forScript(cmakeArgs) + "\nwhen $4 ps2EntryRunner copy " + forScript(game) + " $2" +
        runnerInBuild + "\n" +
        (c.cache ? "when $1 -S write $4/CMakeCache.txt CMAKE_GENERATOR:INTERNAL=Ninja\n" : ""));
    shape.folder = c.folder + "/src";
    shape.image = c.imageName;
    FakePort fake(shape);
    // Nothing of the user's own recordings takes part.
    const std::vector<std::string> isolated{"XDG_CONFIG_HOME=" + records / "config",
                                            "APPDATA=" + records / "appdata", "HOME=" + records / "home"};
    const std::string& port = fake.port;
    const std::string recording = port + "/build/vorlRuntime/config/vu_learn/vu1_learn_p.bin";
    if (c.pending) writeTextFile(recording, "p");
    const std::string program =
        builder::appendPath(fake.tmp / c.folder, "vorl_build") + platform::executableSuffix();
    std::filesystem::copy_file(platform::toPath(vorlBuild), platform::toPath(program));
    writeTextFile(port + "/games/ryn/game.toml",
                  "[game]\nboot_file = \"SLUS_900.11\"\nboot_hash_xxh3_128 = \"" + hash +
                      "\"\n[recompiler]\nconfig = \"" + c.config + "\"\n[vu1]\nlearn_pad_script = \"" +
                      c.padScript + "\"\n");
    writeTextFile(port + "/games/ryn/" + c.config, "input = \"x\"\noutput = \"y\"\n");
    writeTextFile(port + "/SOURCE_REVISION", "r1\n");
    const auto tool = [](const std::string& path, const std::string& script) {
      installHelper(testing_support::withoutExecutableSuffix(path), script);
    };
    tool(builder::PortLayout(port).discTool, "args " + forScript(discArgs) +
                                                 "\nwhen $1 check line boot hash: " + hash +
                                                 "\nwhen $1 extract write $3/SLUS_900.11 elf\n");
    tool(builder::PortLayout(port).recompiler,
         "write build/generated/a.cpp a\nwrite build/generated/a.h h\n");
    tool(builder::PortLayout(port).vuCompiler, "write $1/vu1_programs.cpp r\nwrite $1/vu1p_a.cpp a\n");
    // The runner's script, for the game the port compile puts beside it.
    writeTextFile(testing_support::withoutExecutableSuffix(builder::PortLayout(port).runner) + ".script",
                  "ifenv VORL_VU1_LEARN envs " + forScript(env) +
                      "\nifenv VORL_VU1_LEARN write vu1_learn_a.bin a\nifenv VORL_VU1_LEARN exit 0\nargs " +
                      forScript(runnerArgs) + "\nexit 7\n");
    if (c.stopped) {
      writeTextFile(builder::PortLayout(port).runner, "half-linked");
      writeTextFile(port + "/build/.vorl-build-interrupted", "interrupted\n");
    }

    // A package of the game this build replaces is stale, whichever system it was made for.
    for (const char* packaged : {"/dist/windows/game", "/dist/linux/game"})
      writeTextFile(port + packaged, "old");
    const auto built = runProgram(program, {"--prepare", "--game", fake.image, "--id", "ryn"}, isolated);
    EXPECT_EQ(built.status, 0) << c.name;
    EXPECT_EQ(built.err, c.pending && !c.cache
                             ? "warning: the recorded VU programs could not be compiled; the "
                               "game runs them interpreted\n"
                             : "")
        << c.name;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < built.out.size();) {
      const std::size_t end = built.out.find('\n', start);
      lines.push_back(built.out.substr(start, end - start));
      start = end == std::string::npos ? end : end + 1;
    }
    const std::size_t compiler = c.stopped ? 3 : 2;
    ASSERT_GT(lines.size(), compiler) << c.name << "\n" << built.out;
    EXPECT_EQ(lines[compiler].rfind("compiler: ", 0), 0u) << c.name;
    if (!compilerLine(port).empty()) {
      EXPECT_EQ(lines[compiler], compilerLine(port)) << c.name;
    }
    lines[compiler] = "compiler: ...";
    std::vector<std::string> expected{
        "Building " + fake.recipe.gameDir + " from " + fake.image,
        "progress 0.000 Compiler",
        "compiler: ...",
        "progress 0.125 Tools",
        "progress 0.250 Check the disc",
        "boot hash: " + hash,
        "progress 0.375 Extract",
        "progress 0.500 Recompile",
        "generated 1 files",
        "progress 0.625 Install",
        "copied 2, left 0 alone",
        "progress 0.750 Compile the port",
        "progress 0.875 Learn the VU1 microprograms",
        "pass 1 of 2",
        "1 capture(s), 1 microprogram(s) so far",
        "pass 2 of 2",
        "1 capture(s), 1 microprogram(s) so far",
        "Built " + builder::PortLayout(port).runner,
        "progress 1.000 Ready",
    };
    if (c.stopped)
      expected.insert(expected.begin() + 1, "an earlier build was interrupted; rebuilding what it touched");
    if (c.pending) {
      const std::vector<std::string> followUp =
          c.cache ? std::vector<std::string>{"progress 0.950 " + compiling, "1 new recording(s) from play",
                                             "1 compiled program(s) now; relinking the game"}
                  : std::vector<std::string>{"progress 0.950 " + compiling, notBuilt};
      expected.insert(expected.end() - 2, followUp.begin(), followUp.end());
    }
    EXPECT_EQ(lines, expected) << c.name;
    EXPECT_EQ(readTextFile(port + "/build/.vorl-built"), fake.image + "\nryn\nr1\n") << c.name;
    EXPECT_FALSE(builder::somethingAt(port + "/build/.vorl-build-interrupted")) << c.name;
    EXPECT_FALSE(builder::somethingAt(port + "/dist/windows")) << c.name;
    EXPECT_FALSE(builder::somethingAt(port + "/dist/linux")) << c.name;
    EXPECT_EQ(
        readTextFile(builder::PortLayout(port).runtimeBuildDir + "/portable.txt"),
        "This folder is self-contained: settings, saves and generated\nprompt art stay beside the game.\n")
        << c.name;
    // The odd names reached the programs exactly.
    EXPECT_EQ(readArgRecords(discArgs),
              (std::vector<std::vector<std::string>>{
                  {"check", fake.image, "--boot", "SLUS_900.11"},
                  {"extract", fake.image, builder::join(builder::PortLayout(port).buildDir, "disc")}}))
        << c.name;
    const auto passes = readArgRecords(env);
    ASSERT_EQ(passes.size(), 2u) << c.name;
    for (const auto& entries : passes)
      EXPECT_NE(std::find(entries.begin(), entries.end(), "VORL_PAD_SCRIPT=" + c.padScript), entries.end())
          << c.name;
    EXPECT_NE(readTextFile(port + "/build/kop_clean.toml").find("output = \"" + forScript(port)),
              std::string::npos)
        << c.name;
    // The port compile and the two relinks start clean after a stopped build only.
    std::size_t compiles = 0;
    for (const auto& run : readArgRecords(cmakeArgs)) {
      if (std::find(run.begin(), run.end(), "ps2EntryRunner") == run.end()) continue;
      ++compiles;
      EXPECT_EQ(run.back() == "--clean-first", c.stopped) << c.name;
    }
    // The follow-up compile relinks once more.
    EXPECT_EQ(compiles, c.pending && c.cache ? 4u : 3u) << c.name;
    EXPECT_EQ(builder::somethingAt(recording), c.pending && !c.cache) << c.name;
    EXPECT_EQ(builder::somethingAt(port + "/build/vu_played/vu1_learn_p.bin"), c.pending && c.cache)
        << c.name;

    // The recording that could not be compiled is tried again before the game starts.
    const bool retried = c.pending && !c.cache;
    const auto played = runProgram(program, {"--play", "--", "a", "b"}, isolated);
    EXPECT_EQ(played.status, 7) << c.name;
    EXPECT_EQ(played.out, retried ? "progress 0.050 " + compiling + "\n" + notBuilt + "\n" : "") << c.name;
    EXPECT_EQ(played.err, retried ? "error: the VU programs could not be compiled\nwarning: playing with the "
                                    "recorded VU programs interpreted\n"
                                  : "")
        << c.name;
    EXPECT_EQ(readArgRecords(runnerArgs), (std::vector<std::vector<std::string>>{{"a", "b"}})) << c.name;
    if (c.folder == deep) {
      const auto packaged = runProgram(program, {"--package"}, isolated);
      EXPECT_EQ(packaged.status, 0) << packaged.out << packaged.err;
      EXPECT_TRUE(builder::somethingAt(builder::PortLayout(port).packageDir + "/portable.txt")) << c.name;
    }
  }
}

// A game that crashes is no game that could not start: its status is the
// play driver's.
TEST(PlayCommand, aGameThatCrashesEndsWithItsOwnStatus) {
  struct Case {
    const char* script;
    int status;
  };
  // Windows passes an exception code on as the exit code; POSIX reports a
  // death by signal S as 128+S, as shells do.
  const std::vector<Case> cases = kWindows
                                      ? std::vector<Case>{{"exit 0xC0000005", static_cast<int>(0xC0000005u)},
                                                          {"exit 0x80000000", static_cast<int>(0x80000000u)},
                                                          {"exit 0xFFFFFFFF", -1}}
                                      : std::vector<Case>{{"raise 6", 134}, {"raise 9", 137}};
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string port = builder::portFolder(tmp / "src");
    makeRunner(port, c.script, true);
    const auto outcome = runProgram(vorlBuild, {"--play", "--source", port});
    EXPECT_EQ(outcome.status, c.status) << c.script;
    EXPECT_EQ(outcome.out, "") << c.script;
    EXPECT_EQ(outcome.err, "") << c.script;
  }
}

TEST(PlayCommand, startsAnUpToDateGameWithExactlyItsArguments) {
  TempDir tmp;
  const std::string port = builder::portFolder(tmp / "src"), record = tmp / "args";
  makeRunner(port, "args " + forScript(record) + "\nexit 7\n", true);
  const auto outcome = runProgram(vorlBuild, {"--play", "--source", port, "--", "a", "b c", ""});
  EXPECT_EQ(outcome.status, 7);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(readArgRecords(record), (std::vector<std::vector<std::string>>{{"a", "b c", ""}}));
}

TEST(PlayCommand, decidesWhetherAndFromWhatToRebuild) {
  // Two games that match no id: the build driver's manifest error names the
  // id the play driver chose, and nothing else runs.
  struct Case {
    const char* name;
    bool bigRunner;
    std::string markerImage;  // "IMAGE": a file that exists; other: as written
    std::string markerId;
    std::string markerRevision;
    std::string revision;  // SOURCE_REVISION; "-": no file
    std::string stampImage;
    std::string discFile;  // a file in build/disc
    bool rebuilds;
    std::string image;  // "IMAGE", "STAMP", "DISC" (the extracted folder) or "NONE" (nothing to build from)
    std::string id;
  };
  const Case cases[] = {
      {"no marker", true, "", "", "", "r1", "", "", false, "", ""},
      {"same revision", true, "IMAGE", "x", "r1", "r1", "", "", false, "", ""},
      {"built without a revision", true, "IMAGE", "x", "", "r2", "", "", false, "", ""},
      {"carriage return kept", true, "IMAGE", "x", "r1\r", "r1\r", "", "", false, "", ""},
      {"other revision", true, "IMAGE", "x", "r1", "r2", "", "", true, "IMAGE", "x"},
      {"revision gone", true, "IMAGE", "x", "r1", "-", "", "", true, "IMAGE", "x"},
      {"placeholder runner", false, "IMAGE", "x", "r1", "r1", "", "", true, "IMAGE", "x"},
      {"image from the stamp", false, "gone.iso", "", "", "-", "STAMP", "SLUS_900.11", true, "STAMP", "ryn"},
      {"extracted folder", false, "gone.iso", "", "", "-", "gone.iso", "SLUS_900.22", true, "DISC", "kop"},
      {"nothing known", false, "", "", "", "-", "", "", true, "NONE", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string port = builder::portFolder(tmp / "src"), record = tmp / "args";
    const std::string image = tmp / "image.iso", stamped = tmp / "stamped.iso";
    writeTextFile(image, "disc");
    writeTextFile(stamped, "disc");
    writeTextFile(port + "/games/a/game.toml", "");
    writeTextFile(port + "/games/b/game.toml", "");
    makeRunner(port, "args " + forScript(record) + "\n", c.bigRunner);
    if (c.revision != "-") writeTextFile(port + "/SOURCE_REVISION", c.revision + "\nignored\n");
    const std::string markerImage = c.markerImage == "IMAGE" ? image : c.markerImage;
    if (!c.markerImage.empty() || !c.markerId.empty() || !c.markerRevision.empty())
      writeTextFile(port + "/build/.vorl-built",
                    markerImage + "\n" + c.markerId + "\n" + c.markerRevision + "\n");
    if (!c.stampImage.empty())
      writeTextFile(port + "/build/disc/.vorl-extracted",
                    (c.stampImage == "STAMP" ? stamped : c.stampImage) + "|4|1234");
    if (!c.discFile.empty()) writeTextFile(port + "/build/disc/" + c.discFile, "elf");

    const auto outcome = runProgram(vorlBuild, {"--play", "--source", port, "--", "x"});
    if (!c.rebuilds) {
      EXPECT_EQ(outcome.status, 0) << c.name;
      EXPECT_EQ(outcome.out, "") << c.name;
      EXPECT_EQ(readArgRecords(record).size(), 1u) << c.name;
      continue;
    }
    if (c.image == "NONE") {
      // Never built here: no build is tried, and the line says what to do.
      EXPECT_EQ(outcome.status, 3) << c.name;
      EXPECT_EQ(outcome.out, "") << c.name;
      EXPECT_EQ(outcome.err,
                "error: the game is not built yet: run vorl_build --prepare --game <disc image> first\n")
          << c.name;
      EXPECT_TRUE(readArgRecords(record).empty()) << c.name;
      continue;
    }
    const std::string expectedImage = c.image == "IMAGE" ? image
                                      : c.image == "STAMP"
                                          ? stamped
                                          : builder::appendPath(builder::appendPath(port, "build"), "disc");
    EXPECT_EQ(outcome.status, 3) << c.name;
    EXPECT_EQ(outcome.out, "The game needs building for this version: building from " + expectedImage + "\n")
        << c.name;
    EXPECT_EQ(outcome.err,
              "error: more than one game in " + builder::appendPath(builder::portFolder(port), "games") +
                  ", and none named " + c.id +
                  "\nerror: the update's build did not finish. Run the game's setup in Vanterra again "
                  "(it reads your disc image).\n")
        << c.name;
    EXPECT_FALSE(builder::somethingAt(record)) << c.name;
  }
}

TEST(PlayCommand, aGameThatCannotStart) {
  if (std::string(platform::executableSuffix()) == ".exe")
    GTEST_SKIP() << "every existing file counts as a program on Windows";
  TempDir tmp;
  const std::string port = builder::portFolder(tmp / "src");
  makeRunner(port, "", true);
  std::filesystem::permissions(builder::PortLayout(port).runner,
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::remove);
  // A runner that cannot start is no built game: with nothing to build it
  // again from, play says what to do instead of failing to start it.
  const auto outcome = runProgram(vorlBuild, {"--play", "--source", port});
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.err,
            "error: the game is not built yet: run vorl_build --prepare --game <disc image> first\n");
}

}  // namespace
