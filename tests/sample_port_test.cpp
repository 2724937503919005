// The sample port's own programs, proven with real peers: its discs made with
// xorriso, digests checked against xxhsum, its tools and game built with the
// system's CMake, Ninja and compiler. They run in the native suite only: the
// sanitizer builds would not change the port's programs, and the port is not
// built for Windows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "builder/operations.h"
#include "builder/recipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#ifndef VORL_SAMPLE_PORT_DIR
// The fallback keeps the file compiling where the build passes no path. Nothing reads it then as
// long as VORL_SAMPLE_PORT_TESTS is off, because the fixtures and the full-disk test look at that
// switch before they copy the port or make a disc.
#define VORL_SAMPLE_PORT_DIR ""
#endif
#ifndef VORL_SCRIPTS_DIR
#define VORL_SCRIPTS_DIR ""
#endif

namespace fs = std::filesystem;
using testing_support::binPath;
using testing_support::Outcome;
using testing_support::Process;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::waitUntil;

namespace {

// The port's tree as the repository holds it, without what a build in place
// may have added.
void copyPort(const fs::path& from, const fs::path& to) {
  // The walk below only creates folders it meets under the source, so the target itself, with any
  // missing parents such as the "my games" folder of Game, has to exist first.
  fs::create_directories(to);
  // The iterator yields a folder before what is in it, so by the time a file is copied its parent
  // folder has already been created in the target.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), from);
    const std::string name = it->path().filename().string();
    // "build" is left out at the top level only, so a folder of that name deeper in the tree is
    // still copied. The vorl_game prefix is left out at any depth: vorl_game.h and
    // vorl_game_code.cpp are names the recompiler's output is installed under, and a copy that
    // held them would start with an old translation.
    if ((it.depth() == 0 && name == "build") || name.rfind("vorl_game", 0) == 0) {
      // Skipping the entry alone would still let the iterator walk into the folder and try to copy
      // files whose parent was never made in the target.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      fs::create_directories(to / relative);
    else
      fs::copy_file(it->path(), to / relative, fs::copy_options::overwrite_existing);
  }
}

// Used as the text of failed checks. Standard output and standard error are joined in that order,
// not interleaved as the program wrote them.
std::string describe(const Outcome& o) { return "status " + std::to_string(o.status) + "\n" + o.out + o.err; }

// The 32 hex digits of the first "boot hash: " in the output, or "".
std::string digestIn(const std::string& output) {
  // The pattern wants exactly 32 lower-case digits right before the line's end, so a shorter,
  // longer or upper-case digest yields "" just as a missing line does. Callers that compare two
  // results must first check that one is not empty.
  std::smatch m;
  return std::regex_search(output, m, std::regex("boot hash: ([0-9a-f]{32})\n")) ? m[1].str() : "";
}

// The two small sample discs, made once for the whole test program.
struct Discs {
  // Declared first because the folder's initialiser uses it, and members are initialised in the
  // order they are declared.
  TempDir tmp;
  std::string folder = tmp / "discs";
  // Empty means the discs were made. The constructor keeps the failure as text, since a fatal
  // gtest assertion cannot return from a constructor; the fixtures check the text in SetUp, where
  // a fatal assertion does stop the case.
  std::string failure;

  // Makes only ryn and kop. The third game, vel, is made by the tests that need it, in folders of
  // their own.
  Discs() {
    const Outcome o =
        runProgram("bash", {std::string(VORL_SAMPLE_PORT_DIR) + "/make-discs.sh", folder, "ryn", "kop"});
    if (o.status != 0) failure = "make-discs.sh failed: " + describe(o);
  }
};

const Discs& sampleDiscs() {
  // A function-local static is built on the first call, not at program start, so a run that skips
  // the sample port's tests never starts the script. It lives until the program exits, so the path
  // stays valid for each suite that copied it.
  static const Discs discs;
  return discs;
}

// What the suite shares: the discs and one direct build of the port's tools.
struct Shared {
  // The paths below are built from this folder, so it must stay the first member.
  TempDir tmp;
  std::string port = tmp / "port";
  std::string build = tmp / "port/build";
  // Making a Shared is what first makes the discs, if no other suite has asked for them. Both
  // fields are copies of what sampleDiscs() holds.
  std::string discs = sampleDiscs().folder;
  // Starts with whatever went wrong while making the discs; SetUpTestSuite puts its own failure
  // here too, so SetUp has one text to look at.
  std::string setupFailure = sampleDiscs().failure;

  std::string tool(const std::string& relative) const { return build + "/" + relative; }
  std::string isoTool() const { return tool("vorlBuilder/vorl_iso"); }
};

// Null until SetUpTestSuite runs and again after the teardown. It also stays null when the sample
// port's tests are switched off, so nothing may follow it before SetUp has looked at that switch.
Shared* shared = nullptr;

// Runs the port's tools directly, without vorl_build. The cases share one port tree and one build
// folder, and one of them installs a translation there and configures the folder anew. Each
// extracts the disc it needs by itself, so a case does not depend on another having run before it.
class SamplePort : public ::testing::Test {
 protected:
  // Runs once, before the first case. On a failure it returns early and leaves the reason in
  // setupFailure, so each case fails with that text instead of running tools that were never
  // built.
  static void SetUpTestSuite() {
    if (!VORL_SAMPLE_PORT_TESTS) return;
    shared = new Shared;
    if (!shared->setupFailure.empty()) return;
    copyPort(VORL_SAMPLE_PORT_DIR, shared->port);
    // Configuring must come before building. The runner is not among the targets: the case that
    // plays the game builds it once elfmill's output lies in the source tree.
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"cmake", {"-S", shared->port, "-B", shared->build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"}},
        {"cmake", {"--build", shared->build, "--target", "elfmill", "vorl_iso", "vu1_recomp", "-j", "2"}},
    };
    for (const auto& [program, args] : steps) {
      const Outcome o = runProgram(program, args);
      if (o.status != 0) {
        // args[0] is the option that tells the two cmake calls apart, so a failed build reads
        // "cmake --build failed: status 1" followed by its output.
        shared->setupFailure = program + " " + args[0] + " failed: " + describe(o);
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also serves a run in which the suite was
    // switched off and shared was never made.
    delete shared;
    shared = nullptr;
  }
  // The skip must come first, because shared is null when the tests are off and the line after it
  // follows the pointer. A fatal failure in SetUp keeps gtest from running the case's body.
  void SetUp() override {
    if (!VORL_SAMPLE_PORT_TESTS)
      GTEST_SKIP() << "the sample port is built and played in the native suite only";
    ASSERT_TRUE(shared->setupFailure.empty()) << shared->setupFailure;
  }

  // Unpacks into disc-<game> under the shared folder. Several cases extract the same game, so the
  // target may already hold the files of an earlier extraction.
  static Outcome extract(const std::string& game) {
    return runProgram(shared->isoTool(),
                      {"extract", shared->discs + "/" + game + ".iso", shared->tmp / ("disc-" + game)});
  }
};

// Takes the boot program's digest in three ways: by vorl_iso from inside the image, by vorl_iso
// from the extracted file, and by xxhsum as the independent judge. The recipe's recorded hash and
// boot file must then agree with them.
TEST_F(SamplePort, bootDigestsAgreeWithXxhsumAndTheManifests) {
  // A map is walked in key order, so kop comes before ryn. The fatal checks inside the loop end
  // the whole test, so a broken kop leaves ryn unchecked in that run.
  for (const auto& [game, boot] :
       std::map<std::string, std::string>{{"ryn", "SLUS_900.11"}, {"kop", "SLUS_900.22"}}) {
    SCOPED_TRACE(game);
    ASSERT_EQ(extract(game).status, 0);
    const std::string extracted = shared->tmp / ("disc-" + game + "/" + boot);
    const Outcome fromImage =
        runProgram(shared->isoTool(), {"check", shared->discs + "/" + game + ".iso", "--boot", boot});
    const Outcome fromFile = runProgram(shared->isoTool(), {"hashfile", extracted});
    // -H2 selects the 128-bit XXH3 hash, which is 16 bytes and so prints as 32 hex digits.
    const Outcome peer = runProgram("xxhsum", {"-H2", extracted});
    ASSERT_EQ(fromImage.status, 0) << describe(fromImage);
    ASSERT_EQ(fromFile.status, 0) << describe(fromFile);
    ASSERT_EQ(peer.status, 0) << describe(peer);

    const std::string digest = digestIn(fromImage.out);
    // Checked before the comparisons because digestIn gives "" when it finds no line, and two
    // empty results would compare equal below.
    ASSERT_EQ(digest.size(), 32U) << fromImage.out;
    // xxhsum prints the digest first and the file name after it, so the first 32 characters are
    // the digest alone.
    EXPECT_EQ(peer.out.substr(0, 32), digest);
    EXPECT_EQ(digestIn(fromFile.out), digest);
    const builder::Recipe recipe = builder::readRecipe(shared->port, game);
    ASSERT_TRUE(recipe.ok) << recipe.error;
    EXPECT_EQ(recipe.bootHash, digest);
    EXPECT_EQ(recipe.bootFile, boot);
  }
}

// Derives bad images from the good ryn disc and gives each to both commands of vorl_iso. A case
// passes only with status 1 and a single line that carries the tool's name and the fitting reason.
TEST_F(SamplePort, unreadableImagesAreClearErrorsNeverCrashes) {
  const std::string good = shared->discs + "/ryn.iso";
  std::string image;
  {
    std::ifstream in(good, std::ios::binary);
    // The default-constructed second iterator stands for the end of the stream, so this reads the
    // whole file, zero bytes and line ends included.
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed on and a tool opens it.
  const auto writeImage = [&](const std::string& name, const std::string& bytes) {
    const std::string path = shared->tmp / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string noVolume = image;
  // ISO 9660 puts the first volume descriptor in sector 16. With 2048-byte sectors that is offset
  // 32768; the byte there is the type, and the five-byte mark follows at 32769. Five bytes replace
  // five, so nothing after them moves.
  noVolume.replace(16 * 2048 + 1, 5, "XXXXX");  // the primary volume descriptor's mark
  std::string badDescriptors = image;
  // Overwrites sectors 17 and 18, offsets 34816 to 38911, and keeps sector 16 intact. The image
  // thus still has a valid first descriptor, and only what follows it is broken. The length stays
  // the same here too.
  badDescriptors.replace(17 * 2048, 2 * 2048, std::string(2 * 2048, '\xff'));
  struct Case {
    const char* what;
    std::string image;
    const char* says;
  };
  // The expected texts tell two kinds of cut apart. The stub's 4096 bytes are two sectors and end
  // long before sector 16, so it is no ISO 9660 image at all, while half of the disc still has its
  // descriptors and must be called cut short.
  const Case cases[] = {
      {"cut short", writeImage("short.iso", image.substr(0, image.size() / 2)), "is cut short"},
      {"cut before its volume descriptor", writeImage("stub.iso", image.substr(0, 4096)),
       "is not an ISO 9660"},
      {"not a disc image", writeImage("notes.iso", "these are notes, not a disc\n"), "is not an ISO 9660"},
      {"without its volume descriptor", writeImage("novolume.iso", noVolume), "is not an ISO 9660"},
      {"with broken volume descriptors", writeImage("baddesc.iso", badDescriptors), "is not an ISO 9660"},
      {"missing", shared->tmp / "missing.iso", "there is no disc image at"},
      {"a folder", shared->tmp.path(), "is a folder, not a disc image"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", c.image, "--boot", "SLUS_900.11"},
          std::vector<std::string>{"extract", c.image, shared->tmp / "out"}}) {
      const Outcome o = runProgram(shared->isoTool(), args);
      EXPECT_EQ(o.status, 1) << c.what << " (" << args[0] << "): " << describe(o);
      EXPECT_NE(o.err.find("vorl_iso: "), std::string::npos) << c.what;
      EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << " (" << args[0] << "): " << o.err;
      // The first line break must be the last character. For empty text both sides would be npos
      // and the check would pass, so it is the searches above that demand a message.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.what << ": one line";
    }
  }
  // A sound image of another game is an error too, since check looks for the boot file it was told
  // to expect.
  const Outcome otherGame =
      runProgram(shared->isoTool(), {"check", shared->discs + "/kop.iso", "--boot", "SLUS_900.11"});
  EXPECT_EQ(otherGame.status, 1);
  EXPECT_NE(otherGame.err.find("there is no SLUS_900.11 on this disc"), std::string::npos) << otherGame.err;
}

// elfmill's translation played by the runner, interpreted and then with the
// VU1 compiler's output linked in: both must reach the same score, and a game
// built without the compiled programs must record what it meets.
TEST_F(SamplePort, theTranslatedGamePlaysTheSameCompiledAsInterpreted) {
  ASSERT_EQ(extract("ryn").status, 0);
  const std::string elf = shared->tmp / "disc-ryn/SLUS_900.11";
  const std::string generated = shared->tmp / "generated";
  const std::string config = shared->tmp / "ryn_clean.toml";
  // Writes the settings elfmill reads. The output path ends in a slash, and ghidra_output names
  // the port's function map, from which the translation takes its function names.
  std::ofstream(config) << "input = \"" << elf << "\"\noutput = \"" << generated << "/\"\nghidra_output = \""
                        << shared->port << "/games/ryn/ryn.map\"\n";
  const Outcome mill = runProgram(shared->tool("vorlRecomp/elfmill"), {config});
  ASSERT_EQ(mill.status, 0) << describe(mill);
  // Installs the translation by hand, with headers going to the include folder and the other files
  // to the runner's sources. The build tests below expect the same split from vorl_build's Install
  // stage.
  for (const auto& entry : fs::directory_iterator(generated)) {
    const bool header = entry.path().extension() == ".h";
    fs::copy_file(entry.path(),
                  fs::path(shared->port) / (header ? "vorlRuntime/include" : "vorlRuntime/src/runner") /
                      entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
  // The function map named the functions: the translation calls them by name.
  EXPECT_NE(readTextFile(generated + "/vorl_game_code.cpp").find("fn_meadow(c);"), std::string::npos);

  // Nothing has written this folder when the runner is first built, so that runner has no compiled
  // microprograms. vu1_recomp fills it further down, and the second buildRunner links the result.
  const std::string vu1 = shared->tmp / "vu1";
  // Gives "" on success and the output of both commands otherwise, so the caller can compare with
  // "" and see the logs in the failure. The generator is not named again because CMake keeps the
  // one an existing build folder was configured with.
  const auto buildRunner = [&] {
    const Outcome configure = runProgram(
        "cmake", {"-S", shared->port, "-B", shared->build, "-DVORL_VU1_PROGRAMS=" + vu1,
                  "-DVORL_BUILD_STUDIO=OFF", "-DVORL_BUILD_TEST=OFF", "-DVORL_BUILD_ANALYZER=OFF"});
    const Outcome built =
        runProgram("cmake", {"--build", shared->build, "--target", "ps2EntryRunner", "-j", "2"});
    return configure.status == 0 && built.status == 0 ? std::string() : describe(configure) + describe(built);
  };
  ASSERT_EQ(buildRunner(), "");
  const std::string runner = shared->tool("vorlRuntime/ps2EntryRunner");
  EXPECT_GE(fs::file_size(runner), 1048576U);
  // The options turned off build nothing of theirs.
  for (const char* target : {"vorl_studio", "vorl_analyzer", "port_tests"})
    EXPECT_NE(runProgram("cmake", {"--build", shared->build, "--target", target}).status, 0) << target;

  // Given to the runner as VORL_VU1_LEARN, so this run's recordings land here and not in the
  // folder beside the runner that the last runs of this test look at.
  const std::string learn = shared->tmp / "learn";
  // The scripted pad leads the game through each of its parts. In the build tests a run without it
  // ends at frame 91 having met three microprograms; with it the run ends at frame 141 having met
  // six.
  const std::string reachesEverything = "VORL_PAD_SCRIPT=25-55:down,95-115:up";
  const Outcome learned =
      runProgram(runner, {elf}, {"VORL_VU1_LEARN=" + learn, "VORL_NO_LAUNCH_MENU=1", reachesEverything});
  ASSERT_EQ(learned.status, 0) << describe(learned);
  EXPECT_NE(learned.out.find("vu1: 'lantern' runs interpreted (recorded"), std::string::npos) << learned.out;
  std::smatch score;
  // Keeps the matched text, frame and score together, for the comparison with the compiled run.
  // The match points into learned.out, so that string must stay alive and unchanged until
  // score.str() is called below.
  ASSERT_TRUE(std::regex_search(learned.out, score, std::regex("home at frame 141 with score [0-9]+")))
      << learned.out;
  std::vector<std::string> recordings;
  for (const auto& entry : fs::directory_iterator(learn)) recordings.push_back(entry.path().string());
  // One file for each microprogram met, and nothing else in the folder: a run told where to record
  // leaves no PENDING mark there.
  EXPECT_EQ(recordings.size(), 6U);

  // The first argument is the folder to write to; the recordings follow in whatever order the
  // directory gave them.
  std::vector<std::string> compileArgs{vu1};
  compileArgs.insert(compileArgs.end(), recordings.begin(), recordings.end());
  const Outcome compiled = runProgram(shared->tool("vorlRuntime/vu1_recomp"), compileArgs);
  ASSERT_EQ(compiled.status, 0) << describe(compiled);
  ASSERT_EQ(buildRunner(), "");
  // Played with the same pad script but without the ELF argument and without a learn folder. The
  // score text must match the interpreted run's to the letter.
  const Outcome played = runProgram(runner, {}, {reachesEverything});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find(score.str()), std::string::npos) << played.out;
  EXPECT_NE(played.out.find("VU1 programs: 6 compiled, 0 interpreted"), std::string::npos) << played.out;
  // With no program interpreted there is nothing to record, so the runner's own folder must not be
  // marked.
  EXPECT_FALSE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/PENDING")));

  // Asked to leave the compiled programs alone, play records into the runner's
  // own folder and marks the recordings pending.
  const Outcome interpreted =
      runProgram(runner, {}, {reachesEverything, "VORL_VU1_NO_COMPILED=1", "VORL_EXIT_AFTER_FRAME=25"});
  ASSERT_EQ(interpreted.status, 0) << describe(interpreted);
  EXPECT_NE(interpreted.out.find("stopping after frame 25"), std::string::npos) << interpreted.out;
  EXPECT_TRUE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/vu1_learn_grass.bin")));
  EXPECT_TRUE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/PENDING")));

  // SYSTEM.CNF comes from the same disc but is not the boot program, so the runner must refuse it
  // by content. The refusal has a status of its own, 3, and is printed on standard output.
  const Outcome wrongElf = runProgram(runner, {shared->tmp / "disc-ryn/SYSTEM.CNF"});
  EXPECT_EQ(wrongElf.status, 3);
  EXPECT_NE(wrongElf.out.find("is not the boot program this game was built from"), std::string::npos);
}

// Damages kop's boot program in three ways and expects elfmill to name the file and the reason.
// The last part then uses the sound ELF for the other source of microprograms, the executable
// itself.
TEST_F(SamplePort, aDamagedBootProgramIsAClearErrorOfTheRecompiler) {
  ASSERT_EQ(extract("kop").status, 0);
  std::string elf = readTextFile(shared->tmp / "disc-kop/SLUS_900.22");
  std::string wrongMachine = elf;
  // In an ELF header 16 identification bytes and a 2-byte type come first, so byte 18 begins the
  // machine field. Everything else in the file stays sound.
  wrongMachine[18] = 62;  // another processor
  // The key is the label for failures; the value pairs the file's contents with the sentence
  // elfmill must end its message with.
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"cut short", {elf.substr(0, elf.size() / 3), "is damaged"}},
      {"not an ELF", {"#!/bin/sh\n", "is not an ELF file"}},
      {"for another processor", {wrongMachine, "is not an executable for the console's processor"}},
  };
  for (const auto& [what, c] : cases) {
    // The same two files serve each case in turn. Opening them for writing empties what the last
    // case left, and both streams are closed again before elfmill starts.
    const std::string path = shared->tmp / "bad.elf", config = shared->tmp / "bad.toml";
    std::ofstream(path, std::ios::binary) << c.first;
    std::ofstream(config) << "input = \"" << path << "\"\noutput = \"" << (shared->tmp / "bad-out")
                          << "/\"\n";
    const Outcome o = runProgram(shared->tool("vorlRecomp/elfmill"), {config});
    EXPECT_EQ(o.status, 1) << what << ": " << describe(o);
    // The path must stand directly before the reason, so that the message says which file is at
    // fault as well as what is wrong.
    EXPECT_NE(o.err.find("elfmill: " + path + " " + c.second), std::string::npos) << what << ": " << o.err;
  }
  // The layout names where the microprograms lie; the VU1 compiler reads them from the ELF.
  const Outcome fromElf = runProgram(shared->tool("vorlRuntime/vu1_recomp"),
                                     {shared->tmp / "kop-vu1", "--elf", shared->tmp / "disc-kop/SLUS_900.22",
                                      "--layout", shared->port + "/games/kop/kop.layout"});
  ASSERT_EQ(fromElf.status, 0) << describe(fromElf);
  // The compiler writes one vu1p_ file for each of the three microprograms the layout names, and
  // vu1_programs.cpp beside them.
  for (const char* file : {"vu1_programs.cpp", "vu1p_heat.cpp", "vu1p_glaze.cpp", "vu1p_coins.cpp"})
    EXPECT_TRUE(fs::exists(shared->tmp / ("kop-vu1/" + std::string(file)))) << file;
}

// The whole chain through vorl_build itself, as a player's launcher drives it:
// one copy of the sample port beside a toolchains folder that links the
// system's CMake and Ninja, built once and then prepared again, played,
// optimized, stopped and resumed, in this order. Each case starts from what
// the cases before it left.
struct Game {
  // Must stay the first member, because the paths below and the cache folder are built from it.
  TempDir tmp;
  // Where a player keeps games: a blank and an accent. (Not an apostrophe:
  // Ninja 1.11 misreads one in the compiler's dependency lists, and then
  // compiles everything again on every build.)
  std::string root = tmp / "my games \xc3\xa9";
  // The port lies in a folder of its own under root, so that root/toolchains is its neighbour. The
  // link script fills that neighbour in SetUpTestSuite.
  std::string port = root + "/src";
  std::string build = port + "/build";
  std::string discs = sampleDiscs().folder;
  // Plays the same part as in Shared: empty when all is well, otherwise the text with which SetUp
  // fails each case.
  std::string setupFailure = sampleDiscs().failure;
  bool built = false;  // the first --prepare worked
  // The builds go through the compiler cache, as a player's do, with a cache
  // folder of their own.
  testing_support::ScopedEnv cacheOn{"VORL_COMPILER_CACHE", "on"};
  // The folder is new with each Game, so the cache is empty when the first build starts. Both
  // variables stay set for as long as game lives, which lets later cases count on hits from
  // earlier builds.
  testing_support::ScopedEnv cacheHome{"XDG_CACHE_HOME", (tmp / "cache").c_str()};

  std::string runner() const { return build + "/vorlRuntime/ps2EntryRunner"; }
  // Compared as text with the launcher recorded in CMakeCache.txt, so it has to spell the folder
  // name just as the linked toolchain has it.
  std::string compilerCache() const { return root + "/toolchains/ccache-4.10.2-linux-x86_64/ccache"; }
};

// The compiles and the hits of a compile stage's "compiler cache: ..." line;
// {-1, -1} when it has none.
std::pair<long, long> cacheCounts(const std::string& stage) {
  std::smatch m;
  // Group 1 is the line's start, group 2 the hits, group 3 the compiles. The optional "s" admits
  // "1 of 1 compile", and the commas in the classes admit grouped thousands.
  const std::regex line("(^|\n)compiler cache: ([0-9,]+) of ([0-9,]+) compiles? from the cache\n");
  if (!std::regex_search(stage, m, line)) return {-1, -1};
  // Drops the grouping commas before converting, since std::stol stops at the first character that
  // is no digit and would read "1,234" as 1.
  const auto number = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return std::stol(text);
  };
  // The line says hits first, the pair holds compiles first. "compiler cache: 3 of 5 compiles from
  // the cache" therefore gives {5, 3}.
  return {number(m[3].str()), number(m[2].str())};
}

// Null while the suite is not running or the tests are off, like shared. Its build folder passes
// from case to case, so a case that leaves another game or an edited source behind changes what
// the next one starts from.
Game* game = nullptr;

// The lines from the progress line of one stage to the next progress line.
std::string stageOutput(const std::string& out, const std::string& stage) {
  std::istringstream in(out);
  std::string line, section;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("progress ", 0) == 0) {
      // The next progress line ends the section, so only the first run of a stage is returned.
      if (inside) break;
      // Compares the tail of the line with a blank and the stage's name. For "progress 0.375
      // Extract", 22 characters, and "Extract" it takes the text from 22 - 7 - 1 = 14, which is "
      // Extract". The length test comes first because the subtraction is unsigned and would wrap
      // on a shorter line.
      inside = line.size() > stage.size() + 1 && line.substr(line.size() - stage.size() - 1) == " " + stage;
    } else if (inside) {
      section += line + "\n";
    }
  }
  // Empty both when the stage never began and when it printed nothing. Each line in it ends in a
  // line break, as hasLine needs.
  return section;
}

// May be empty, when a build ends before its first stage. Taking back() of the result needs at
// least one progress line in the output.
std::vector<std::string> progressLines(const std::string& out) {
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("progress ", 0) == 0) lines.push_back(line);
  return lines;
}

bool hasLine(const std::string& out, const std::string& line) {
  // The line break put in front lets the very first line match as well. The whole line must be
  // equal, so "copied 3, left 0 alone" is not found within "copied 13, left 0 alone". A last line
  // without its line break does not count.
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// The names of folders and dot files are in the list too. A folder that is missing or cannot be
// read gives an empty list instead of an exception, so a comparison with an empty list holds for
// an empty folder and for an absent one.
std::vector<std::string> fileNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(platform::toUtf8(it->path().filename()));
  // Directory order is unspecified, so the names are sorted for comparison. The order is by bytes:
  // ".vorl-learned" and "PENDING" come before names in lower case, which some cases rely on.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that is not there gives the smallest possible time and no exception, so two missing files
// would compare as unchanged.
fs::file_time_type modified(const std::string& path) {
  std::error_code ec;
  return fs::last_write_time(platform::toPath(path), ec);
}

// Drives vorl_build through one life of a port. The cases rely on gtest running them in the order
// they are defined; a new case belongs where the state it needs exists, and a filter that leaves
// out the first case makes the others stop at requireTheFirstBuild.
class SamplePortBuild : public ::testing::Test {
 protected:
  // Copies the port and links the tools, but builds nothing: the first build is itself a case. A
  // failure is kept as text, as in the other suite.
  static void SetUpTestSuite() {
    if (!VORL_SAMPLE_PORT_TESTS) return;
    game = new Game;
    if (!game->setupFailure.empty()) return;
    copyPort(VORL_SAMPLE_PORT_DIR, game->port);
    const Outcome linked = runProgram(
        "bash", {std::string(VORL_SCRIPTS_DIR) + "/link-system-toolchain.sh", game->root + "/toolchains"});
    if (linked.status != 0) game->setupFailure = "link-system-toolchain.sh failed: " + describe(linked);
  }
  static void TearDownTestSuite() {
    delete game;
    game = nullptr;
  }
  void SetUp() override {
    if (!VORL_SAMPLE_PORT_TESTS)
      GTEST_SKIP() << "the sample port is built and played in the native suite only";
    ASSERT_TRUE(game->setupFailure.empty()) << game->setupFailure;
  }
  // Every case after the first builds on the game it made.
  static void requireTheFirstBuild() {
    // An ASSERT only returns from the function it stands in. Callers therefore wrap this in
    // ASSERT_NO_FATAL_FAILURE, which is what ends the case itself.
    ASSERT_TRUE(game->built) << "the first --prepare did not work; its case says why";
  }

  // The env entries are NAME=value pairs for this one run. They can override what the suite has
  // set, as the case that switches the compiler cache off does.
  static Outcome vorlBuild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runProgram(binPath("vorl_build"), args, env);
  }
  // Kept apart from prepare() for the cases that start a build in the background and stop or kill
  // it, or add variables to it.
  static std::vector<std::string> prepareArgs(const std::string& image, const std::string& id) {
    return {"--prepare", "--game", image, "--id", id, "--source", game->port};
  }
  static Outcome prepare(const std::string& image, const std::string& id) {
    return vorlBuild(prepareArgs(image, id));
  }
};

// Holding down in the meadow finds the caves, holding up by the river the
// tower: parts the learn passes, which only press start, never see.
const char* const reachesNewParts = "VORL_PAD_SCRIPT=25-55:down,95-115:up";

// The one case that starts from nothing, so it pins down in full what a build leaves: the stages,
// the recordings, the generated sources, the files beside the runner and the marker of the
// finished build. The later cases check only what changes.
TEST_F(SamplePortBuild, aFirstPrepareBuildsLearnsAndInstallsTheGame) {
  const Outcome o = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(o.err, "");
  // Eight stages come before Ready, and each line tells the share done when its stage starts.
  // Extract is the fourth, after three finished ones, so it shows 3/8 = 0.375.
  EXPECT_EQ(progressLines(o.out),
            (std::vector<std::string>{"progress 0.000 Compiler", "progress 0.125 Tools",
                                      "progress 0.250 Check the disc", "progress 0.375 Extract",
                                      "progress 0.500 Recompile", "progress 0.625 Install",
                                      "progress 0.750 Compile the port",
                                      "progress 0.875 Learn the VU1 microprograms", "progress 1.000 Ready"}))
      << o.out;
  EXPECT_TRUE(hasLine(o.out, "Built " + game->runner())) << o.out;

  // Every compile went through the compiler cache, cold: the port's sources
  // were all compiled, none taken from it.
  const std::string cmakeCache = readTextFile(game->build + "/CMakeCache.txt");
  // CMake writes the type UNINITIALIZED for a cache entry set with -D without a type. The full
  // path proves that the launcher is the ccache of the linked toolchain and not one found
  // elsewhere.
  EXPECT_NE(cmakeCache.find("CMAKE_CXX_COMPILER_LAUNCHER:UNINITIALIZED=" + game->compilerCache() + "\n"),
            std::string::npos);
  const std::pair<long, long> counted = cacheCounts(stageOutput(o.out, "Compile the port"));
  // cacheCounts gives -1 when the line is missing, so asking for at least 3 also demands that the
  // stage printed it.
  EXPECT_GE(counted.first, 3) << o.out;
  EXPECT_EQ(counted.second, 0) << o.out;
  EXPECT_NE(readTextFile(game->tmp / "cache/vorl_build/ccache/ccache.conf").find("max_size = 10G"),
            std::string::npos);

  // Two learn passes, each recording what the game met and relinking it.
  const std::string learn = stageOutput(o.out, "Learn the VU1 microprograms");
  EXPECT_TRUE(hasLine(learn, "pass 1 of 2")) << learn;
  EXPECT_TRUE(hasLine(learn, "pass 2 of 2")) << learn;
  EXPECT_NE(learn.find("vu1: 'grass' runs interpreted (recorded for the VU1 compiler)"), std::string::npos)
      << learn;
  EXPECT_TRUE(hasLine(learn, "3 capture(s), 3 microprogram(s) so far")) << learn;
  // .vorl-learned marks the passes as complete. A build that finds it missing runs them again,
  // which the full-disk test uses to bring work back to that stage.
  EXPECT_EQ(fileNames(game->build + "/vu1_learn"),
            (std::vector<std::string>{".vorl-learned", "vu1_learn_grass.bin", "vu1_learn_sky.bin",
                                      "vu1_learn_water.bin"}));
  EXPECT_EQ(readTextFile(game->build + "/vu1_learn/.vorl-learned"), "complete\n");
  // One source for each recorded microprogram, and vu1_programs.cpp beside them.
  EXPECT_EQ(fileNames(game->build + "/vu1"), (std::vector<std::string>{"vu1_programs.cpp", "vu1p_grass.cpp",
                                                                       "vu1p_sky.cpp", "vu1p_water.cpp"}));

  // The translation is installed into the runtime tree, byte for byte.
  const std::string generated = game->build + "/generated";
  EXPECT_EQ(fileNames(generated),
            (std::vector<std::string>{"vorl_game.h", "vorl_game_code.cpp", "vorl_game_data.cpp"}));
  for (const std::string& name : fileNames(generated)) {
    const bool header = name.size() > 2 && name.substr(name.size() - 2) == ".h";
    const std::string installed =
        game->port + (header ? "/vorlRuntime/include/" : "/vorlRuntime/src/runner/") + name;
    EXPECT_EQ(readTextFile(installed), readTextFile(generated + "/" + name)) << name;
  }
  // The three generated files, none of which were in the tree before, because copyPort leaves out
  // names that start with vorl_game.
  EXPECT_TRUE(hasLine(o.out, "copied 3, left 0 alone")) << o.out;

  // The achievements and the prompt art travel beside the runner.
  const std::string gameDir = game->port + "/games/ryn";
  const std::string beside = game->build + "/vorlRuntime";
  EXPECT_EQ(readTextFile(beside + "/achievements.toml"), readTextFile(gameDir + "/achievements.toml"));
  // The list is read from the port itself, so adding or removing art does not need a change here.
  const std::vector<std::string> prompts = fileNames(gameDir + "/prompts");
  EXPECT_EQ(fileNames(beside + "/prompts"), prompts);
  for (const std::string& name : prompts)
    EXPECT_EQ(readTextFile(beside + "/prompts/" + name), readTextFile(gameDir + "/prompts/" + name)) << name;
  EXPECT_TRUE(hasLine(o.out, "the achievement set travels with the game"));
  EXPECT_TRUE(hasLine(o.out, "the button-prompt art travels with the game"));
  EXPECT_TRUE(fs::exists(platform::toPath(beside + "/portable.txt")));
  const std::string revision = readTextFile(game->port + "/SOURCE_REVISION");
  // The marker holds three lines: the image's path, the game's id and the first line of
  // SOURCE_REVISION. If that file has no line break, find gives npos and substr takes all of it.
  EXPECT_EQ(readTextFile(game->build + "/.vorl-built"),
            game->discs + "/ryn.iso\nryn\n" + revision.substr(0, revision.find('\n')) + "\n");

  // The runner plays the main road with what the passes compiled into it.
  std::error_code ec;
  EXPECT_GE(fs::file_size(platform::toPath(game->runner()), ec), 1048576U);
  // No pad script here: the game takes the road the learn passes took, so the three programs they
  // met are all it needs.
  const Outcome played = runProgram(game->runner(), {});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 91; VU1 programs: 3 compiled, 0 interpreted"))
      << played.out;
  EXPECT_FALSE(fs::exists(platform::toPath(beside + "/config/vu_learn/PENDING")));
  // HasFailure also sees failed EXPECTs, which do not end the case, and a failed ASSERT returns
  // before this line. The later cases thus run only if the whole list above held.
  game->built = !HasFailure();
}

// Compares file times before and after as well as the messages, so a file that was rewritten with
// the same contents would be noticed.
TEST_F(SamplePortBuild, aSecondPrepareOfTheSamePortCompilesNothing) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::vector<std::string> programs = fileNames(game->build + "/vu1");
  // The runner's time comes first, then the programs' in name order. The list after the build is
  // made the same way, so that the two can be compared as wholes.
  std::vector<fs::file_time_type> before{modified(game->runner())};
  for (const std::string& name : programs) before.push_back(modified(game->build + "/vu1/" + name));

  const Outcome o = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  EXPECT_EQ(stageOutput(o.out, "Extract"), "this disc is already extracted\n");
  // Files with equal contents are left in place and so keep their times. Were they copied again,
  // Ninja would see newer sources and compile the runner anew.
  EXPECT_TRUE(hasLine(stageOutput(o.out, "Install"), "copied 0, left 3 alone")) << o.out;
  // The recordings of the passes are compiled again, to the same programs: the
  // files in place keep their times and Ninja finds nothing to do.
  const std::string compile = stageOutput(o.out, "Compile the port");
  EXPECT_TRUE(hasLine(compile,
                      "reusing 3 VU recording(s) from earlier builds and play, so the passes can be skipped"))
      << compile;
  EXPECT_TRUE(hasLine(compile, "ninja: no work to do.")) << compile;
  EXPECT_EQ(compile.find("Building CXX"), std::string::npos) << compile;
  EXPECT_EQ(compile.find("Linking"), std::string::npos) << compile;
  // The cache line belongs to a compile that ran; with nothing compiled the stage must not mention
  // it.
  EXPECT_EQ(compile.find("compiler cache"), std::string::npos) << compile;
  const std::string learn = stageOutput(o.out, "Learn the VU1 microprograms");
  EXPECT_TRUE(hasLine(learn, "the microprograms were compiled from the last build's recordings")) << learn;
  EXPECT_EQ(o.out.find("pass 1 of"), std::string::npos);

  EXPECT_EQ(fileNames(game->build + "/vu1"), programs);
  std::vector<fs::file_time_type> after{modified(game->runner())};
  for (const std::string& name : programs) after.push_back(modified(game->build + "/vu1/" + name));
  EXPECT_EQ(after, before);
}

// Every file below the folder, as "/"-separated relative paths, sorted.
std::vector<std::string> filesBelow(const std::string& folder) {
  // Folders themselves are not listed, so an empty one goes unnoticed. As with fileNames, a
  // missing root gives an empty list.
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path root = platform::toPath(folder);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) files.push_back(platform::toUtf8(it->path().lexically_relative(root)));
  std::sort(files.begin(), files.end());
  return files;
}

std::string lastLine(const std::string& out) {
  // Trailing line breaks are skipped first. In "a\nbc\n\n" the last other character is at 3 and
  // the break before it at 1, so two characters from 2 on are taken: "bc". Text of nothing but
  // line breaks, or none, gives "".
  const std::size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const std::size_t start = out.rfind('\n', end);
  return out.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Renames a folder away for the life of the object, and back.
struct MovedAway {
  // A constructor can report nothing through a gtest assertion, so the outcome of the rename is
  // left in ec for the test to check before it relies on the folder being gone.
  MovedAway(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {
    fs::rename(platform::toPath(from_), platform::toPath(to_), ec);
  }
  // Renames back only if the first rename worked. It runs on an early return from a failed ASSERT
  // as well, so the later cases find the port again, and the error_code overload keeps the
  // destructor from throwing.
  ~MovedAway() {
    std::error_code back;
    if (!ec) fs::rename(platform::toPath(to_), platform::toPath(from_), back);
  }
  // A copy would try to rename the folder back a second time.
  MovedAway(const MovedAway&) = delete;
  MovedAway& operator=(const MovedAway&) = delete;
  std::error_code ec;

 private:
  std::string from_, to_;
};

// The game packaged into the port's dist folder, a .zip and a .tar.gz, each
// moved or unpacked elsewhere, plays to the same end as --play with the port
// folder renamed away, so that nothing can point back into it; and from a
// clean environment in another working folder too.
TEST_F(SamplePortBuild, thePackagedGamePlaysAwayFromThePortFromAFolderAZipAndATarGz) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  // The last line of this run is the measure for each packaged copy further down.
  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  const std::string closing = lastLine(played.out);
  EXPECT_EQ(closing, "ps2EntryRunner: ended after frame 91; VU1 programs: 3 compiled, 0 interpreted");

  const std::string dist = game->port + "/dist/linux";
  const Outcome packaged = vorlBuild({"--package", "--source", game->port});
  ASSERT_EQ(packaged.status, 0) << describe(packaged);
  EXPECT_EQ(packaged.err, "");
  EXPECT_EQ(progressLines(packaged.out),
            (std::vector<std::string>{"progress 0.000 Package", "progress 1.000 Ready"}));
  EXPECT_TRUE(hasLine(packaged.out, "the port's install rules put 1 file(s) in the package")) << packaged.out;
  // Nine files in the byte order filesBelow returns; the second packaging must then leave 9 alone.
  // The disc folder carries the game's data files but neither the boot program nor SYSTEM.CNF.
  const std::vector<std::string> files{"achievements.toml", "disc/DATA/MEADOW.DAT", "disc/DATA/RIVER.DAT",
                                       "how to play.txt",   "portable.txt",         "prompts/down.svg",
                                       "prompts/start.svg", "prompts/up.svg",       "ps2EntryRunner"};
  EXPECT_EQ(filesBelow(dist), files);
  for (const char* data : {"DATA/MEADOW.DAT", "DATA/RIVER.DAT"})
    EXPECT_EQ(readTextFile(dist + "/disc/" + data), readTextFile(game->build + "/disc/" + data)) << data;
  EXPECT_EQ(readTextFile(dist + "/ps2EntryRunner"), readTextFile(game->runner()));
  const Outcome again = vorlBuild({"--package", "--source", game->port});
  ASSERT_EQ(again.status, 0) << describe(again);
  EXPECT_TRUE(hasLine(again.out, "copied 0, left 9 alone")) << again.out;

  const std::string copies = game->tmp / "copies";
  for (const char* archive : {"ryn.zip", "ryn.tar.gz"}) {
    // Only the name given to --out differs between the two runs, so its ending is what selects the
    // kind of archive.
    const Outcome o = vorlBuild({"--package", "--source", game->port, "--out", copies + "/" + archive});
    ASSERT_EQ(o.status, 0) << archive << "\n" << describe(o);
  }

  const std::string moved = game->tmp / "another computer/ryn";
  fs::create_directories(platform::toPath(moved).parent_path());
  // After this the port has no dist folder of its own any more, and the next case that needs a
  // package makes a new one.
  fs::rename(platform::toPath(dist), platform::toPath(moved));
  const std::vector<std::pair<std::string, std::vector<std::string>>> unpacks{
      {"unzip", {"-q", copies + "/ryn.zip", "-d", game->tmp / "from zip"}},
      {"tar", {"-xzf", copies + "/ryn.tar.gz", "-C", game->tmp / "from tar"}},
  };
  // tar does not create the folder named by -C, while unzip creates the one after -d, so only this
  // one is made beforehand.
  fs::create_directories(platform::toPath(game->tmp / "from tar"));
  for (const auto& [program, args] : unpacks) {
    const Outcome o = runProgram(program, args);
    ASSERT_EQ(o.status, 0) << program << "\n" << describe(o);
  }
  // Takes away the whole root, toolchains included. The moved copy and both unpacked ones lie
  // beside root under tmp, so they stay reachable. The object lasts to the end of the test and
  // then puts root back.
  const MovedAway away(game->root, game->root + " away");
  ASSERT_FALSE(away.ec) << away.ec.message();
  for (const std::string& folder : {moved, game->tmp / "from zip", game->tmp / "from tar"}) {
    EXPECT_EQ(filesBelow(folder), files) << folder;
    const Outcome o = runProgram(folder + "/ps2EntryRunner", {});
    EXPECT_EQ(o.status, 0) << folder << "\n" << describe(o);
    EXPECT_EQ(lastLine(o.out), closing) << folder << "\n" << o.out;
  }
  const std::string elsewhere = game->tmp / "another folder";
  fs::create_directories(platform::toPath(elsewhere));
  // "env -i" starts the runner with no variables at all, and the last argument makes another
  // folder the working one. It must therefore find its data from its own location.
  const Outcome clean = runProgram("env", {"-i", moved + "/ps2EntryRunner"}, {}, elsewhere);
  EXPECT_EQ(clean.status, 0) << describe(clean);
  EXPECT_EQ(lastLine(clean.out), closing) << clean.out;
}

// Follows three new microprograms through a full round: play interprets and records them,
// --optimize compiles and links them, the next play runs them compiled, and a second --optimize
// finds nothing left.
TEST_F(SamplePortBuild, playRecordsNewProgramsThatOptimizeCompilesIn) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string playedFolder = game->build + "/vorlRuntime/config/vu_learn";
  // The script leads to parts the learn passes never reached, so the run lasts until frame 141
  // instead of 91 and meets three more programs.
  const Outcome played = vorlBuild({"--play", "--source", game->port}, {reachesNewParts});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_EQ(played.out.find("needs building"), std::string::npos) << played.out;
  for (const char* program : {"ember", "crystal", "lantern"})
    EXPECT_TRUE(hasLine(
        played.out, "vu1: '" + std::string(program) + "' runs interpreted (recorded for the VU1 compiler)"))
        << program << "\n"
        << played.out;
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 141; VU1 programs: 3 compiled, 3 interpreted"))
      << played.out;
  EXPECT_EQ(fileNames(playedFolder),
            (std::vector<std::string>{"PENDING", "vu1_learn_crystal.bin", "vu1_learn_ember.bin",
                                      "vu1_learn_lantern.bin"}));

  const Outcome optimized = vorlBuild({"--optimize", "--source", game->port});
  ASSERT_EQ(optimized.status, 0) << describe(optimized);
  EXPECT_EQ(progressLines(optimized.out),
            (std::vector<std::string>{"progress 0.050 Compiling the VU programs recorded during play",
                                      "progress 1.000 Ready"}))
      << optimized.out;
  EXPECT_TRUE(hasLine(optimized.out, "3 new recording(s) from play")) << optimized.out;
  // The three from the learn passes and the three from play: the recordings of the passes must not
  // be lost when new ones come in.
  EXPECT_TRUE(hasLine(optimized.out, "6 compiled program(s) now; relinking the game")) << optimized.out;
  EXPECT_NE(optimized.out.find("Linking CXX executable vorlRuntime/ps2EntryRunner"), std::string::npos)
      << optimized.out;
  // The recordings now lie in the build folder. The folder beside the runner is emptied, PENDING
  // included, and that is why the last --optimize of this case has nothing to do.
  EXPECT_EQ(
      fileNames(game->build + "/vu_played"),
      (std::vector<std::string>{"vu1_learn_crystal.bin", "vu1_learn_ember.bin", "vu1_learn_lantern.bin"}));
  EXPECT_EQ(fileNames(playedFolder), std::vector<std::string>{});
  for (const char* program : {"ember", "crystal", "lantern"})
    EXPECT_TRUE(fs::exists(platform::toPath(game->build + "/vu1/vu1p_" + program + ".cpp"))) << program;

  const Outcome again = vorlBuild({"--play", "--source", game->port}, {reachesNewParts});
  ASSERT_EQ(again.status, 0) << describe(again);
  for (const char* program : {"ember", "crystal", "lantern"})
    EXPECT_TRUE(hasLine(again.out, "vu1: '" + std::string(program) + "' runs compiled")) << again.out;
  EXPECT_TRUE(
      hasLine(again.out, "ps2EntryRunner: ended after frame 141; VU1 programs: 6 compiled, 0 interpreted"))
      << again.out;
  EXPECT_EQ(fileNames(playedFolder), std::vector<std::string>{});

  const Outcome nothing = vorlBuild({"--optimize", "--source", game->port});
  EXPECT_EQ(nothing.status, 0);
  // The whole output is compared, so not even a stage line may appear when there is no work.
  EXPECT_EQ(nothing.out, "No new VU programs to compile.\nprogress 1.000 Nothing to do\n");
}

// What the game records while a packaged copy is played on this computer is
// compiled into the game by --optimize; the next build removes the package.
TEST_F(SamplePortBuild, optimizeTakesWhatAPackagedCopyRecordedAndTheNextPrepareRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string dist = game->port + "/dist/linux";
  const Outcome packaged = vorlBuild({"--package", "--source", game->port});
  ASSERT_EQ(packaged.status, 0) << describe(packaged);
  // With the compiled programs switched off, each program met is interpreted and recorded, though
  // the game already has it compiled. The recordings go beside this copy of the runner, not beside
  // the one in the build folder.
  const Outcome played =
      runProgram(dist + "/ps2EntryRunner", {}, {"VORL_VU1_NO_COMPILED=1", "VORL_EXIT_AFTER_FRAME=25"});
  ASSERT_EQ(played.status, 0) << describe(played);
  std::vector<std::string> recorded = fileNames(dist + "/config/vu_learn");
  ASSERT_FALSE(recorded.empty());
  // Upper case sorts before lower case, so the mark stands first. It is taken out so that recorded
  // holds the recordings alone, whose number the message below must name.
  EXPECT_EQ(recorded.front(), "PENDING");
  recorded.erase(recorded.begin());
  ASSERT_FALSE(recorded.empty());

  const Outcome optimized = vorlBuild({"--optimize", "--source", game->port});
  ASSERT_EQ(optimized.status, 0) << describe(optimized);
  EXPECT_TRUE(hasLine(optimized.out, std::to_string(recorded.size()) + " new recording(s) from play"))
      << optimized.out;
  EXPECT_EQ(fileNames(dist + "/config/vu_learn"), std::vector<std::string>{});
  for (const std::string& name : recorded)
    EXPECT_TRUE(fs::exists(platform::toPath(game->build + "/vu_played/" + name))) << name;

  const Outcome prepared = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(prepared.status, 0) << describe(prepared);
  EXPECT_FALSE(fs::exists(platform::toPath(dist)));
}

// Neither image may get past the check. The first can be read but has one bit changed in its boot
// program; the second is half an image. Both must give the reason in the stage's output and on
// standard error, and leave the earlier build as it was.
TEST_F(SamplePortBuild, aDiscThatIsNotThePressingOrIsCutShortFailsAtTheCheck) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string image = readTextFile(game->discs + "/ryn.iso");
  const std::string boot = readTextFile(game->build + "/disc/SLUS_900.11");
  // Finds the boot program's bytes within the image. The find succeeds only if they lie there
  // without a gap, and then offset n of the file is offset at + n of the image.
  const std::size_t at = image.find(boot);
  ASSERT_NE(at, std::string::npos) << "the boot program is not stored in one piece";
  std::string altered = image;
  // Flips the lowest bit of the middle byte, and the same bit is flipped in the loose copy. The
  // size stays the same, so the disc still reads without error and only the digest can give it
  // away.
  altered[at + boot.size() / 2] = static_cast<char>(altered[at + boot.size() / 2] ^ 1);
  std::string alteredBoot = boot;
  alteredBoot[boot.size() / 2] = static_cast<char>(alteredBoot[boot.size() / 2] ^ 1);
  const std::string alteredImage = game->tmp / "edited.iso", alteredFile = game->tmp / "SLUS_900.11";
  std::ofstream(platform::toPath(alteredImage), std::ios::binary) << altered;
  std::ofstream(platform::toPath(alteredFile), std::ios::binary) << alteredBoot;
  // The digest the message must name is worked out by xxhsum from the edited copy, so vorl_build
  // is not measured against itself.
  const Outcome peer = runProgram("xxhsum", {"-H2", alteredFile});
  ASSERT_EQ(peer.status, 0) << describe(peer);
  const std::string found = peer.out.substr(0, 32);

  const Outcome wrong = prepare(alteredImage, "ryn");
  EXPECT_EQ(wrong.status, 1) << describe(wrong);
  const std::string sentence =
      "this is a PlayStation 2 disc, but not the one this source was built for: its boot file (SLUS_900.11) "
      "hashes to " +
      found +
      ", and this source expects 18bb89b7344a54faf129c68da34538e7. A different region, a different pressing, "
      "or an image a tool has edited will do this.";
  EXPECT_TRUE(hasLine(stageOutput(wrong.out, "Check the disc"), sentence)) << wrong.out;
  // The check is the last stage reported, so nothing after it was started for a wrong disc.
  EXPECT_EQ(progressLines(wrong.out).back(), "progress 0.250 Check the disc");
  EXPECT_EQ(wrong.err, "error: the build did not finish: " + sentence + "\n");

  const std::string cut = game->tmp / "cut.iso";
  std::ofstream(platform::toPath(cut), std::ios::binary) << image.substr(0, image.size() / 2);
  const Outcome cutShort = prepare(cut, "ryn");
  EXPECT_EQ(cutShort.status, 1) << describe(cutShort);
  const std::string check = stageOutput(cutShort.out, "Check the disc");
  // The classes without a line break keep the match within one line, which must come from vorl_iso
  // itself and give the same reason as in its own test.
  EXPECT_TRUE(std::regex_search(check, std::regex("(^|\n)vorl_iso: [^\n]*is cut short[^\n]*\n"))) << check;
  const std::string failed = "reading the disc failed (exit 1). Everything it printed is in the log.";
  EXPECT_TRUE(hasLine(check, failed)) << check;
  EXPECT_EQ(progressLines(cutShort.out).back(), "progress 0.250 Check the disc");
  EXPECT_EQ(cutShort.err, "error: the build did not finish: " + failed + "\n");

  // Neither touched the game that was built.
  EXPECT_EQ(readTextFile(game->build + "/disc/SLUS_900.11"), boot);
  EXPECT_TRUE(fs::exists(platform::toPath(game->runner())));
}

// Every kind of disc a player may hold, told apart before any work: the three
// games' own pressings, an edited boot program, a file that is no disc, and an
// image the port's disc tool cannot read.
TEST_F(SamplePortBuild, identifyTellsEachDiscInOneLineBeforeAnyWork) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string folder = game->tmp / "identify";
  fs::create_directories(platform::toPath(folder));
  // The shared discs are ryn and kop only, so the third one is made straight into the folder to be
  // identified.
  const Outcome vel =
      runProgram("bash", {std::string(VORL_SAMPLE_PORT_DIR) + "/make-discs.sh", folder, "vel"});
  ASSERT_EQ(vel.status, 0) << describe(vel);
  const std::string image = readTextFile(game->discs + "/ryn.iso");
  const std::string boot = readTextFile(game->build + "/disc/SLUS_900.11");
  const std::size_t at = image.find(boot);
  ASSERT_NE(at, std::string::npos) << "the boot program is not stored in one piece";
  std::string edited = image, editedBoot = boot;
  // One bit of byte 100 is flipped both in the image and in the loose copy, so that xxhsum can
  // give the digest the answer must quote.
  edited[at + 100] = static_cast<char>(edited[at + 100] ^ 0x20);
  editedBoot[100] = static_cast<char>(editedBoot[100] ^ 0x20);
  std::ofstream(platform::toPath(game->tmp / "SLUS_900.11"), std::ios::binary) << editedBoot;
  const Outcome peer = runProgram("xxhsum", {"-H2", game->tmp / "SLUS_900.11"});
  ASSERT_EQ(peer.status, 0) << describe(peer);
  std::string noise(256 * 1024, '\0');
  std::uint32_t state = 12345;
  // A linear generator with a fixed start, so the file has the same bytes on each run. The
  // unsigned arithmetic wraps at 32 bits by definition, and the top eight bits are taken because
  // the low ones of such a generator repeat quickly.
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);

  struct Disc {
    std::string name;
    std::string bytes;  // "" for one made above
    std::string says;
  };
  // The half is computed just as the cut below is, so the two sizes in the message fit the file
  // for an odd length too.
  const std::string cutReason = "cannot be read: " + folder + "/short.iso is cut short: the disc is " +
                                std::to_string(image.size()) + " bytes, the image only " +
                                std::to_string(image.size() / 2) + ". Make the image again from the disc.";
  // Listed in name order, because the expected text is put together in list order and a folder's
  // images must be told in that order. Lines further down use discs[0], discs[2] and discs[5], so
  // a new entry has to be added with those in mind.
  const std::vector<Disc> discs = {
      {"edited.iso", edited,
       "a disc of Ryn and the Lantern Road, but another pressing: its boot file's digest is " +
           peer.out.substr(0, 32) +
           ", this port expects 18bb89b7344a54faf129c68da34538e7. This port needs that exact pressing: make "
           "an "
           "image of a disc of that region and revision."},
      {"kop.iso", readTextFile(game->discs + "/kop.iso"),
       "Kop's Kiln \xe2\x80\x94 the pressing this port was made for"},
      {"ryn.iso", image, "Ryn and the Lantern Road \xe2\x80\x94 the pressing this port was made for"},
      {"short.iso", image.substr(0, image.size() / 2), cutReason},
      {"vel.iso", "", "Vel and the Long Archive \xe2\x80\x94 the pressing this port was made for"},
      {"x.iso", noise, "not a disc of this port's games"},
  };
  std::string expected;
  for (const Disc& disc : discs) {
    // vel.iso was already made in the folder; writing its empty bytes would destroy it.
    if (!disc.bytes.empty())
      std::ofstream(platform::toPath(folder + "/" + disc.name), std::ios::binary) << disc.bytes;
    expected += folder + "/" + disc.name + ": " + disc.says + "\n";
  }
  const Outcome all = vorlBuild({"--identify", folder, "--source", game->port});
  // One image that fits is enough for status 0, though others in the folder do not. With none that
  // fits the status is 1, and with nothing named to identify it is 2.
  EXPECT_EQ(all.status, 0) << describe(all);
  EXPECT_EQ(all.out, expected);
  EXPECT_EQ(all.err, "");

  // None that will do: status 1, each still told; a folder that holds the
  // extracted disc is told like its image.
  const Outcome none =
      vorlBuild({"--identify", folder + "/x.iso", folder + "/edited.iso", "--source", game->port});
  EXPECT_EQ(none.status, 1) << describe(none);
  EXPECT_EQ(none.out,
            folder + "/x.iso: " + discs[5].says + "\n" + folder + "/edited.iso: " + discs[0].says + "\n");
  // The build folder holds ryn's extracted disc at this point, so the answer must be ryn's.
  const Outcome extracted = vorlBuild({"--identify", game->build + "/disc", "--source", game->port});
  EXPECT_EQ(extracted.status, 0) << describe(extracted);
  EXPECT_EQ(extracted.out, game->build + "/disc: " + discs[2].says + "\n");
  const Outcome nothing = vorlBuild({"--identify", "--source", game->port});
  EXPECT_EQ(nothing.status, 2) << describe(nothing);
#ifndef _WIN32
  // A pipe named like an image is told at once: opened, it would wait for a
  // writer for ever, and a stop would not end that wait.
  const std::string pipe = game->tmp / "pipe.iso";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The time limit turns a wait on the pipe into a failed check instead of a test program that
  // never ends.
  const Outcome piped = runProgram(binPath("vorl_build"), {"--identify", pipe, "--source", game->port}, {},
                                   "", std::chrono::seconds(60));
  EXPECT_EQ(piped.status, 1) << describe(piped);
  EXPECT_EQ(piped.out,
            pipe + ": cannot be read: " + pipe +
                " is neither a disc image file nor a folder with an extracted disc; give the image "
                "itself\n");
#endif
}

// Stops a build with a signal while Ninja compiles, then checks three things: what the stopped
// build says and leaves, that the next one cleans and compiles all again, and that the cache makes
// up for the work done twice.
TEST_F(SamplePortBuild, aBuildStoppedDuringThePortCompileResumesWithACleanCompile) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  // A header every runner source includes, so that the port compile has work
  // to be stopped in.
  fs::last_write_time(platform::toPath(game->port + "/vorlRuntime/include/vorl/runtime.h"),
                      fs::file_time_type::clock::now());
  // Started in the background, since the test has to watch the output and send a signal while the
  // build runs.
  Process stopped(binPath("vorl_build"), prepareArgs(game->discs + "/ryn.iso", "ryn"));
  ASSERT_TRUE(stopped.started());
  const auto compiling = [&stopped] {
    const std::string out = stopped.out();
    // Objects are looked for only from this line on, so that the signal is sent during the port's
    // compile and not in an earlier stage.
    const std::size_t stage = out.find("progress 0.750 Compile the port\n");
    return stage != std::string::npos &&
           out.find("Building CXX object vorlRuntime/CMakeFiles/ps2EntryRunner.dir", stage) !=
               std::string::npos;
  };
  ASSERT_TRUE(waitUntil(compiling, std::chrono::minutes(5))) << stopped.out() << stopped.err();
  stopped.signal(SIGTERM);
  // A build stopped by a signal ends with 130, which sets it apart from the 1 of a failed build.
  EXPECT_EQ(stopped.wait(), 130) << stopped.out() << stopped.err();
  EXPECT_EQ(progressLines(stopped.out()).back(), "progress 0.750 Compile the port") << stopped.out();
  EXPECT_EQ(stopped.err(), "error: the build was stopped by a stop signal from another program\n");
  // What the compile had finished is named, from the cache's own log.
  EXPECT_TRUE(std::regex_search(
      stopped.out(),
      std::regex("\nThe next build starts \"Compile the port\" again and compiles clean, taking "
                 "(the [0-9,]+ files|the one file|what was) compiled before the stop from the "
                 "compiler cache\\.\n$")))
      << stopped.out();
  EXPECT_EQ(stopped.out().find("failed"), std::string::npos) << stopped.out();
  // This file tells the next build that object files may be half written. It has to be gone once a
  // build has finished, which is checked below.
  EXPECT_EQ(readTextFile(game->build + "/.vorl-build-interrupted"), "interrupted\n");

  const Outcome resumed = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(resumed.status, 0) << describe(resumed);
  // The position after the first line break is the start of the second line. The notice must stand
  // there, directly followed by the first progress line.
  EXPECT_EQ(resumed.out.find(
                "an earlier build was interrupted; rebuilding what it touched\nprogress 0.000 Compiler\n"),
            resumed.out.find('\n') + 1)
      << resumed.out;
  EXPECT_EQ(progressLines(resumed.out).back(), "progress 1.000 Ready");
  EXPECT_FALSE(fs::exists(platform::toPath(game->build + "/.vorl-build-interrupted")));
  // "--clean-first": Ninja cleans, and then compiles even the objects that
  // the stopped compile had finished; the VU1 compiler it cleaned comes back.
  const std::string compile = stageOutput(resumed.out, "Compile the port");
  EXPECT_NE(compile.find("Cleaning"), std::string::npos) << compile;
  for (const char* object :
       {"src/runner/vorl_game_code.cpp.o", "src/runner/runner.cpp.o", "vu1_recomp.cpp.o"})
    EXPECT_NE(compile.find(object), std::string::npos) << object << "\n" << compile;
  EXPECT_TRUE(fs::exists(platform::toPath(game->build + "/vorlRuntime/vu1_recomp")));
  // Nothing had changed: the clean compile takes every object from the cache.
  const std::pair<long, long> counted = cacheCounts(compile);
  EXPECT_GE(counted.first, 3) << compile;
  // The touched header has new times but the same contents, and the cache goes by contents, so the
  // compiles are all hits.
  EXPECT_EQ(counted.second, counted.first) << compile;

  // The cleaned and rebuilt runner must still have the six programs, the ones --optimize added
  // included.
  const Outcome played = vorlBuild({"--play", "--source", game->port}, {reachesNewParts});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 141; VU1 programs: 6 compiled, 0 interpreted"))
      << played.out;
}

// kop has a layout that tells where its microprograms lie in the ELF, so they are compiled before
// the game has ever run. From here on the port folder holds kop, until a later case prepares ryn
// again.
TEST_F(SamplePortBuild, kopTakesItsMicroprogramsFromItsElfWithoutLearnPasses) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const Outcome o = prepare(game->discs + "/kop.iso", "kop");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  const std::string compile = stageOutput(o.out, "Compile the port");
  EXPECT_TRUE(hasLine(compile, "vu1_recomp: 3 microprogram(s) from SLUS_900.22")) << compile;
  EXPECT_TRUE(hasLine(compile, "compiled the VU programs from the game's own ELF, so no learn passes"))
      << compile;
  const std::string learn = stageOutput(o.out, "Learn the VU1 microprograms");
  EXPECT_TRUE(hasLine(learn, "the microprograms were compiled from the game's ELF")) << learn;
  EXPECT_EQ(o.out.find("pass 1 of"), std::string::npos);
  // Records the two files the microprograms came from, the ELF and the layout, one on each line.
  EXPECT_EQ(readTextFile(game->build + "/.vorl-vu-source"),
            game->build + "/disc/SLUS_900.22\n" + game->port + "/games/kop/kop.layout\n");
  for (const char* program : {"heat", "glaze", "coins"})
    EXPECT_TRUE(fs::exists(platform::toPath(game->build + "/vu1/vu1p_" + std::string(program) + ".cpp")))
        << program;

  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  for (const char* program : {"heat", "glaze", "coins"})
    EXPECT_TRUE(hasLine(played.out, "vu1: '" + std::string(program) + "' runs compiled")) << played.out;
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 66; VU1 programs: 3 compiled, 0 interpreted"))
      << played.out;
}

// What an unlucky player leaves behind must not spoil every later build: a
// runner emptied or replaced by a folder is linked again, and thousands of
// copies of one recording from play count once.
TEST_F(SamplePortBuild, anEmptiedRunnerAndCopiedRecordingsStillBuildAndPlay) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string runner = game->runner();
  testing_support::writeTextFile(runner, "");
  // --play is given a runner that cannot start and must build first, so this one call both repairs
  // and plays the game.
  const Outcome rebuilt = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(rebuilt.status, 0) << describe(rebuilt);
  EXPECT_TRUE(hasLine(rebuilt.out, "removing " + runner + ", which is not a game that can start"))
      << rebuilt.out;
  EXPECT_TRUE(hasLine(rebuilt.out, "progress 1.000 Ready")) << rebuilt.out;
  EXPECT_NE(rebuilt.out.find("ps2EntryRunner: ended after frame"), std::string::npos) << rebuilt.out;

  fs::remove(platform::toPath(runner));
  // Writing a file below the runner's path makes that path a folder. The file had to be removed
  // first, because a file and a folder cannot share a name.
  testing_support::writeTextFile(runner + "/left by a tool", "");
  const Outcome prepared = prepare(game->discs + "/kop.iso", "kop");
  ASSERT_EQ(prepared.status, 0) << describe(prepared);
  EXPECT_TRUE(hasLine(prepared.out, "removing " + runner + ", which is not a game that can start"))
      << prepared.out;

  const std::string played = game->build + "/vorlRuntime/config/vu_learn";
  const std::vector<std::string> learned = fileNames(game->build + "/vu1_learn");
  ASSERT_FALSE(learned.empty());
  const std::string bytes = readTextFile(game->build + "/vu1_learn/" + learned[0]);
  // The names differ and the bytes are the same, so each one counts as new while there is only one
  // recording in them. No PENDING file is written here with them.
  for (int copy = 0; copy < 2000; ++copy)
    testing_support::writeTextFile(played + "/vu1_learn_copy" + std::to_string(copy) + ".bin", bytes);
  // No --optimize comes before it: --play itself takes in what was recorded and then starts the
  // game.
  const Outcome optimized = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(optimized.status, 0) << describe(optimized);
  EXPECT_TRUE(hasLine(optimized.out, "2000 new recording(s) from play")) << optimized.out;
  EXPECT_TRUE(hasLine(optimized.out, "progress 1.000 Ready")) << optimized.out;
  EXPECT_NE(optimized.out.find("ps2EntryRunner: ended after frame 66"), std::string::npos) << optimized.out;
}

// Two --prepare started together (a double click in a launcher): one builds
// and reaches Ready, the other stops at once with one line, as do an
// --optimize and a --play started meanwhile. A build killed outright leaves
// no lock behind: the next one builds.
TEST_F(SamplePortBuild, oneBuildAtATimeAndAKilledOneLeavesNoLock) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  // Work for the build that runs: every source of the runner compiles again.
  fs::last_write_time(platform::toPath(game->port + "/vorlRuntime/include/vorl/runtime.h"),
                      fs::file_time_type::clock::now());
  const std::vector<std::string> args = prepareArgs(game->discs + "/ryn.iso", "ryn");
  // Either of the two may get the lock, so which one is working is only settled after one has
  // ended.
  Process first(binPath("vorl_build"), args), second(binPath("vorl_build"), args);
  ASSERT_TRUE(first.started() && second.started());
  ASSERT_TRUE(waitUntil([&] {
    return !testing_support::processRunning(first.id()) || !testing_support::processRunning(second.id());
  }));
  const bool firstStopped = !testing_support::processRunning(first.id());
  // References give the two their roles, so that the checks below hold whichever process won.
  Process& stopped = firstStopped ? first : second;
  Process& working = firstStopped ? second : first;
  // The message must carry the number of the process that is working. The brackets around it are
  // escaped because they are part of the text and not a group.
  const std::regex busy("error: another vorl_build is working on this port \\(process " +
                        std::to_string(working.id()) +
                        ", started [0-9: -]+\\); wait for it to finish, then try again\n");
  // Status 4 stands for a port that is busy. The empty output shows that the second build did not
  // even begin a stage.
  EXPECT_EQ(stopped.wait(), 4) << stopped.out() << stopped.err();
  EXPECT_EQ(stopped.out(), "");
  EXPECT_TRUE(std::regex_match(stopped.err(), busy)) << stopped.err();
  for (const std::vector<std::string>& meanwhile :
       {std::vector<std::string>{"--optimize", "--source", game->port},
        std::vector<std::string>{"--play", "--source", game->port}}) {
    const Outcome o = vorlBuild(meanwhile);
    EXPECT_EQ(o.status, 4) << meanwhile[0] << ": " << describe(o);
    EXPECT_EQ(o.out, "") << meanwhile[0];
    EXPECT_TRUE(std::regex_match(o.err, busy)) << meanwhile[0] << ": " << o.err;
  }
  // If the build had ended by now, the refusals above would not have been tested for the whole
  // time; this shows that it was still at work.
  EXPECT_TRUE(testing_support::processRunning(working.id()))
      << "the build ended before the others were tried";
  EXPECT_EQ(working.wait(), 0) << working.out() << working.err();
  EXPECT_EQ(progressLines(working.out()).back(), "progress 1.000 Ready");
  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find("ps2EntryRunner: ended after frame"), std::string::npos) << played.out;

  Process killed(binPath("vorl_build"), args);
  // The first progress line shows that the build is under way. Killed before it, the process might
  // not have taken the lock yet, and the test would prove nothing.
  ASSERT_TRUE(waitUntil([&killed] {
    return killed.out().find("progress 0.000 Compiler\n") != std::string::npos;
  })) << killed.out()
      << killed.err();
  killed.kill();
  EXPECT_NE(killed.wait(), 0);
  const Outcome next = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(next.status, 0) << describe(next);
  EXPECT_EQ(progressLines(next.out).back(), "progress 1.000 Ready");
}

// Switched off, the build folder loses the launcher in place and the build
// says nothing of a cache; switched on again, it takes it back and every
// compile comes from the cache.
TEST_F(SamplePortBuild, theCompilerCacheSwitchedOffAndOnAgain) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::vector<std::string> args = prepareArgs(game->discs + "/ryn.iso", "ryn");
  // The value for this run takes the place of the "on" the suite has set, and the later runs are
  // back to that.
  const Outcome off = vorlBuild(args, {"VORL_COMPILER_CACHE=off"});
  ASSERT_EQ(off.status, 0) << describe(off);
  EXPECT_EQ(progressLines(off.out).back(), "progress 1.000 Ready");
  // The word is looked for in the entire output, printed paths included, so no folder the build
  // names may contain it.
  EXPECT_EQ(off.out.find("cache"), std::string::npos) << off.out;
  EXPECT_EQ(off.out.find("starting the build folder again"), std::string::npos) << off.out;
  EXPECT_EQ(readTextFile(game->build + "/CMakeCache.txt").find("COMPILER_LAUNCHER"), std::string::npos);
  // Removing the launcher changes each compile command, and Ninja builds an output again when its
  // command has changed.
  EXPECT_NE(stageOutput(off.out, "Compile the port").find("Building CXX"), std::string::npos) << off.out;

  const Outcome on = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(on.status, 0) << describe(on);
  EXPECT_EQ(on.out.find("starting the build folder again"), std::string::npos) << on.out;
  EXPECT_NE(readTextFile(game->build + "/CMakeCache.txt").find("CMAKE_CXX_COMPILER_LAUNCHER:"),
            std::string::npos);
  const std::pair<long, long> counted = cacheCounts(stageOutput(on.out, "Compile the port"));
  // The commands change a second time, so all is compiled again. The entries of the earlier builds
  // are still in the cache, because the run without it did not touch them, and so each compile
  // must be a hit.
  EXPECT_GE(counted.first, 3) << on.out;
  EXPECT_EQ(counted.second, counted.first) << on.out;
  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find("ps2EntryRunner: ended after frame"), std::string::npos) << played.out;
}

// Ninja's log of a build folder: each output's last recorded modification
// time. Ninja compacts the log now and then, so runs are told apart by these.
std::map<std::string, std::string> ninjaLog(const std::string& buildDir) {
  std::istringstream in(readTextFile(buildDir + "/.ninja_log"));
  std::map<std::string, std::string> outputs;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string start, end, mtime, output;
    // A line gives start, end, modification time and output, followed by a hash that is not
    // needed; lines with # are the header. Ninja appends to the log, so a later line for an output
    // replaces the earlier one. Reading splits at blanks, which suits object names relative to the
    // build folder.
    if (!line.empty() && line[0] != '#' && fields >> start >> end >> mtime >> output) outputs[output] = mtime;
  }
  return outputs;
}

// The objects Ninja built since its log was `before`.
std::vector<std::string> objectsBuiltSince(const std::map<std::string, std::string>& before,
                                           const std::string& buildDir) {
  std::vector<std::string> objects;
  for (const auto& [output, mtime] : ninjaLog(buildDir)) {
    const auto was = before.find(output);
    // An object counts when the log did not have it before or has another time for it now. The map
    // keeps the outputs sorted, so the result is in name order.
    if (output.size() > 2 && output.substr(output.size() - 2) == ".o" &&
        (was == before.end() || was->second != mtime))
      objects.push_back(output);
  }
  return objects;
}

// A port update that changes one generated file (through the recompiler) and
// one runtime source: exactly those compile again, neither from the cache,
// and the game plays the change.
TEST_F(SamplePortBuild, aPortUpdateCompilesExactlyWhatChangedAndNothingStaleFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  // Replaces the first place where the text occurs. A text that is not there is a fatal failure,
  // since the build would otherwise find no change to compile; callers pass that on with
  // ASSERT_NO_FATAL_FAILURE.
  const auto edit = [](const std::string& path, const std::string& from, const std::string& to) {
    std::string text = readTextFile(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    testing_support::writeTextFile(path, text.replace(at, from.size(), to));
  };
  // The raw strings are needed because the text sought is C++ source, where \n is a backslash and
  // a letter. The edit makes elfmill write one more constant into the data file, so its other two
  // outputs stay as they were.
  ASSERT_NO_FATAL_FAILURE(edit(
      game->port + "/vorlRecomp/elfmill.cpp", R"(<< "namespace game {\n\nconst unsigned char memory)",
      R"(<< "extern const int vorlUpdated;\nconst int vorlUpdated = 1;\n\nnamespace game {\n\nconst unsigned char memory)"));
  // This changes what the runner prints at its end, so the play below proves that the new object
  // was linked in.
  ASSERT_NO_FATAL_FAILURE(edit(game->port + "/vorlRuntime/src/runner/runner.cpp",
                               "\"ps2EntryRunner: ended after frame \"",
                               "\"ps2EntryRunner: updated, ended after frame \""));
  const std::map<std::string, std::string> logged = ninjaLog(game->build);

  const Outcome o = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  // Only the generated data file differs. The two left alone keep their times, and so the large
  // code file is not compiled again.
  EXPECT_TRUE(hasLine(stageOutput(o.out, "Install"), "copied 1, left 2 alone")) << o.out;
  // In name order, as objectsBuiltSince returns them: the recompiler, the edited runner source and
  // the one generated file that changed.
  EXPECT_EQ(
      objectsBuiltSince(logged, game->build),
      (std::vector<std::string>{"vorlRecomp/CMakeFiles/elfmill.dir/elfmill.cpp.o",
                                "vorlRuntime/CMakeFiles/ps2EntryRunner.dir/src/runner/runner.cpp.o",
                                "vorlRuntime/CMakeFiles/ps2EntryRunner.dir/src/runner/vorl_game_data.cpp.o"}))
      << o.out;
  // Two compiles and no hit. The recompiler's own object is the third one built, but it belongs to
  // an earlier stage and is not counted here.
  EXPECT_EQ(cacheCounts(stageOutput(o.out, "Compile the port")), (std::pair<long, long>{2, 0})) << o.out;

  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find("ps2EntryRunner: updated, ended after frame"), std::string::npos) << played.out;
}

// A settings file of the compiler cache that ccache cannot read (a player's
// edit gone wrong) never fails the build: one line names the file and its
// line, the game builds and plays, and once the file is mended the next
// build's compiles go through the cache again.
TEST_F(SamplePortBuild, aCacheSettingsFileWithATypoNeverFailsTheBuild) {
  ASSERT_NO_FATAL_FAILURE(requireTheFirstBuild());
  const std::string conf = game->tmp / "cache/vorl_build/ccache/ccache.conf";
  // Kept whole, both to work out the number of the faulty line and to put the file back later.
  const std::string settings = readTextFile(conf);
  // The added line has no equal sign, which is what makes it unreadable.
  testing_support::writeTextFile(conf, settings + "max_size 20G\n");
  const std::string source = game->port + "/vorlRuntime/src/runner/runner.cpp";
  // Puts a mark before the words the runner prints, so that runner.cpp has to be compiled and the
  // play shows which version runs. After "typo, " and then "mended, " the text reads "typo,
  // mended, ended after frame".
  const auto change = [&source](const std::string& mark) {
    std::string text = readTextFile(source);
    const std::size_t at = text.find("ended after frame \"");
    ASSERT_NE(at, std::string::npos);
    testing_support::writeTextFile(source, text.insert(at, mark));
  };
  ASSERT_NO_FATAL_FAILURE(change("typo, "));

  const Outcome o = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  const std::string line = "the build goes on without a compiler cache: ccache cannot read its settings (" +
                           conf + ":" +
                           std::to_string(std::count(settings.begin(), settings.end(), '\n') + 1) +
                           ": missing equal sign); mend that line of " + conf +
                           ", or delete the file and the next build writes it anew";
  EXPECT_TRUE(hasLine(o.out, line)) << o.out;
  // The first mention of the file in the whole output must be the one inside this line, so nothing
  // before it spoke of the file.
  EXPECT_EQ(o.out.find("ccache.conf"), o.out.find(line) + line.find("ccache.conf")) << "one line names it\n"
                                                                                    << o.out;
  // The pair for "no such line": a build that goes on without the cache must not report counts.
  EXPECT_EQ(cacheCounts(stageOutput(o.out, "Compile the port")), (std::pair<long, long>{-1, -1})) << o.out;
  const Outcome played = vorlBuild({"--play", "--source", game->port});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find("typo, ended after frame"), std::string::npos) << played.out;

  testing_support::writeTextFile(conf, settings);
  ASSERT_NO_FATAL_FAILURE(change("mended, "));
  const Outcome mended = prepare(game->discs + "/ryn.iso", "ryn");
  ASSERT_EQ(mended.status, 0) << describe(mended);
  EXPECT_EQ(mended.out.find("without a compiler cache"), std::string::npos) << mended.out;
  // Only runner.cpp changed since the last build, so exactly one compile passes through the cache.
  // Had the settings still been rejected, the count would be -1.
  EXPECT_EQ(cacheCounts(stageOutput(mended.out, "Compile the port")).first, 1) << mended.out;
}

// The sample port built on a small file system of its own that fills at each
// place a build writes: the extraction, the install, the port compile, the
// learn passes. Each time the build ends with the one line and status 1; once
// space is freed, the next --prepare reaches Ready and the game plays. The
// disk fills on cue: the CMake that vorl_build runs is a script that fills it
// before or after the real one runs, as the test's environment asks. It takes
// minutes and a mount (root): set VORL_FULL_DISK_TESTS=1 to run it.
TEST(FullDiskSamplePort, fillsAtEachPlaceAndTheNextBuildIsReady) {
  // Both skips come before the first call of sampleDiscs(), so a run that leaves this test out
  // does not make the discs for it.
  if (!VORL_SAMPLE_PORT_TESTS) GTEST_SKIP() << "the sample port is built and played in the native suite only";
  if (std::getenv("VORL_FULL_DISK_TESTS") == nullptr)
    GTEST_SKIP() << "set VORL_FULL_DISK_TESTS=1 to build the sample port on a small file system that fills";
  ASSERT_TRUE(sampleDiscs().failure.empty()) << sampleDiscs().failure;
  testing_support::SmallDisk disk("64m");
  if (!disk.mounted()) GTEST_SKIP() << "no small file system to fill: " << disk.what();
  const std::string port = disk.path() + "/src", build = port + "/build", filler = disk.path() + "/filler";
  const std::string image = sampleDiscs().folder + "/ryn.iso";
  copyPort(VORL_SAMPLE_PORT_DIR, port);
  const Outcome linked = runProgram(
      "bash", {std::string(VORL_SCRIPTS_DIR) + "/link-system-toolchain.sh", disk.path() + "/toolchains"});
  ASSERT_EQ(linked.status, 0) << describe(linked);
  // Asks the shell for the real program's path while it can still be found through PATH. The
  // script calls it by this path, since by name it could find itself.
  const Outcome realCmake = runProgram("bash", {"-c", "command -v cmake"});
  ASSERT_EQ(realCmake.status, 0);
  const std::string cmake = disk.path() + "/toolchains/cmake-3.31.6-linux-x86_64/bin/cmake";
  // The entry is a link to the system's CMake. Opening it for writing would follow the link and
  // overwrite that program, so the link is removed first.
  fs::remove(cmake);
  {
    std::ofstream script(cmake);
    // fill() does nothing once the filler exists. Otherwise it reserves all free space but
    // VORL_FILL_LEAVE bytes: with 10000000 free and 65536 to leave, the filler takes 9934464. The
    // targets on the command line tell the script which stage is calling. The real CMake's status
    // is kept and returned, so the filling is felt only through the full disk.
    script
        << "#!/bin/bash\n"
           "# The test's CMake: fills the disk when VORL_FILL_AT says so, then or before running the real "
           "one.\n"
           "fill() {\n"
           "  [[ -e $VORL_FILL_FILE ]] && return\n"
           "  local avail size\n"
           "  avail=$(df --output=avail -B1 \"$(dirname \"$VORL_FILL_FILE\")\" | tail -1)\n"
           "  size=$((avail - VORL_FILL_LEAVE))\n"
           "  ((size > 0)) && fallocate -l \"$size\" \"$VORL_FILL_FILE\"\n"
           "}\n"
           "case \"${VORL_FILL_AT:-}:$*\" in before-port-compile:*'--target ps2EntryRunner'*) fill ;; esac\n"
        << realCmake.out.substr(0, realCmake.out.find('\n'))
        << " \"$@\"\n"
           "status=$?\n"
           "case \"${VORL_FILL_AT:-}:$*\" in\n"
           "  after-tools:*'--target elfmill'* | after-port-compile:*'--target ps2EntryRunner'*) fill ;;\n"
           "esac\n"
           "exit $status\n";
  }
  // A file made by a stream is not executable, and vorl_build has to start this one.
  fs::permissions(cmake, fs::perms::owner_exec, fs::perm_options::add);
  const std::vector<std::string> args{"--prepare", "--game", image, "--id", "ryn", "--source", port};
  const std::string played = disk.path() + "/config";
  // Each run gets the filler's path and a settings folder on the small disk. The variables that
  // make the script fill it are passed only for the run that is meant to fail; without them it
  // just calls the real CMake.
  const auto run = [&](const std::vector<std::string>& with, const std::vector<std::string>& env) {
    std::vector<std::string> all{"XDG_CONFIG_HOME=" + played, "VORL_FILL_FILE=" + filler};
    all.insert(all.end(), env.begin(), env.end());
    return runProgram(binPath("vorl_build"), with, all);
  };

  // A full build while there is room. The cases below then remove only what one stage wrote, so
  // that this stage has work again when the disk is full.
  const Outcome first = run(args, {});
  ASSERT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(first.err, "");
  // The record of the last good build. The failed ones must leave it unchanged.
  const std::string marker = readTextFile(build + "/.vorl-built");

  struct Place {
    const char* what;
    const char* stage;  // the one it fails in
    const char* fillAt;
    const char* leave;                 // bytes left free when it fills
    std::vector<std::string> removed;  // what the player lost, so that the build has it to write again
    // Run while the disk is still full, right after the failed build, to look at what that stage
    // left behind.
    std::function<void()> leftNothingHalfDone;
  };
  const std::string runner = port + "/vorlRuntime/src/runner/", include = port + "/vorlRuntime/include/";
  // The first two fill at the same moment, after the tools are built. The disc folder is removed
  // for the first, so the extraction has to write; for the second it is in place, and the
  // installed files are the ones missing. The functions hold references to the paths above, which
  // outlive the array.
  const Place places[] = {
      {"the extraction",
       "progress 0.375 Extract",
       "after-tools",
       "65536",
       {build + "/disc"},
       [&] { EXPECT_FALSE(fs::exists(build + "/disc/.vorl-extracted")); }},
      {"the install",
       "progress 0.625 Install",
       "after-tools",
       "12288",
       {include + "vorl_game.h", runner + "vorl_game_code.cpp", runner + "vorl_game_data.cpp"},
       [&] {
         for (const std::string& installed :
              {include + "vorl_game.h", runner + "vorl_game_code.cpp", runner + "vorl_game_data.cpp"}) {
           const std::string name = installed.substr(installed.rfind('/') + 1);
           // A file is either missing or complete. One with part of its contents would be taken
           // for a source by the next compile.
           EXPECT_TRUE(!fs::exists(installed) ||
                       readTextFile(installed) == readTextFile(build + "/generated/" + name))
               << installed;
           EXPECT_FALSE(fs::exists(installed + ".tmp")) << installed;
         }
       }},
      {"the port compile",
       "progress 0.750 Compile the port",
       "before-port-compile",
       "0",
       {build + "/vorlRuntime/CMakeFiles/ps2EntryRunner.dir"},
       [&] { EXPECT_TRUE(fs::exists(build + "/.vorl-compiling")); }},
      {"the learn passes",
       "progress 0.875 Learn the VU1 microprograms",
       "after-port-compile",
       "0",
       {build + "/vu1_learn/.vorl-learned"},
       [&] { EXPECT_FALSE(fs::exists(build + "/vu1_learn/.vorl-learned")); }},
  };
  // The port's path may go on to any folder below it, and the advice may name an amount or just
  // say some space. regex_match covers the entire text, so a second line would fail the check.
  const std::regex full("error: the build did not finish: the disk holding " + port +
                        "[^ ]* is full: free (at least [0-9]+ MB|some space on it), then build again\n");
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    // remove_all takes files and folders alike and does not mind a path that is already gone.
    for (const std::string& path : place.removed) fs::remove_all(path);
    const Outcome filled = run(
        args, {std::string("VORL_FILL_AT=") + place.fillAt, std::string("VORL_FILL_LEAVE=") + place.leave});
    EXPECT_EQ(filled.status, 1) << describe(filled);
    EXPECT_TRUE(std::regex_match(filled.err, full)) << describe(filled);
    // Fatal, because back() on the next line needs at least one element.
    ASSERT_FALSE(progressLines(filled.out).empty()) << describe(filled);
    EXPECT_EQ(progressLines(filled.out).back(), place.stage) << describe(filled);
    EXPECT_TRUE(fs::exists(filler));
    place.leftNothingHalfDone();
    EXPECT_EQ(readTextFile(build + "/.vorl-built"), marker);

    // Freeing the space is all a player does. The next build runs without the fill variables and
    // must repair by itself whatever the failed one left, which also restores the state the next
    // place starts from.
    fs::remove(filler);
    const Outcome next = run(args, {});
    ASSERT_EQ(next.status, 0) << describe(next);
    EXPECT_EQ(progressLines(next.out).back(), "progress 1.000 Ready");
    const Outcome playedGame = run({"--play", "--source", port}, {});
    ASSERT_EQ(playedGame.status, 0) << describe(playedGame);
    EXPECT_TRUE(hasLine(playedGame.out,
                        "ps2EntryRunner: ended after frame 91; VU1 programs: 3 compiled, 0 interpreted"))
        << playedGame.out;
  }
}

// The third game, vel, at a real port's scale: over a thousand generated
// files and minutes of compiling. Built only when asked (VORL_BIG=1), since a
// first build takes minutes of every core.
class BigGame : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VORL_SAMPLE_PORT_TESTS) GTEST_SKIP() << "the sample port is built in the native suite only";
    const char* big = std::getenv("VORL_BIG");
    // Only the value 1 switches it on, so VORL_BIG=0 skips as well. The full-disk test, in
    // contrast, runs with any value of its variable.
    if (!big || std::string(big) != "1") GTEST_SKIP() << "the large sample game is built with VORL_BIG=1";
  }
};

// Counts line breaks, so a last line without one is not included.
std::size_t lineCount(const std::string& path) {
  const std::string text = readTextFile(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(BigGame, buildsAtScaleThenFindsNothingToCompileThenHandsThePortToAnotherGame) {
  TempDir tmp;
  const std::string discs = tmp / "discs", port = tmp / "port", build = port + "/build";
  const Outcome made =
      runProgram("bash", {std::string(VORL_SAMPLE_PORT_DIR) + "/make-discs.sh", discs, "vel", "ryn"});
  ASSERT_EQ(made.status, 0) << describe(made);
  std::uint64_t data = 0;
  {
    // Asks a tool other than the port's own for the sizes, so the amount of data on the disc does
    // not rest on the script that made it.
    const Outcome listed =
        runProgram("xorriso", {"-indev", discs + "/vel.iso", "-find", "/DATA", "-exec", "lsdl"});
    ASSERT_EQ(listed.status, 0) << describe(listed);
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string mode, links, owner, group;
      std::uint64_t size = 0;
      // The listing has the form of "ls -l", with the size as the fifth word. Only lines whose
      // mode starts with "-", regular files, are added up; folders and other messages fall out
      // here or fail to parse.
      if (words >> mode >> links >> owner >> group >> size && mode[0] == '-') data += size;
    }
  }
  EXPECT_GE(data, 512ull << 20) << "the disc's game data";
  copyPort(VORL_SAMPLE_PORT_DIR, port);
  const Outcome linked =
      runProgram("bash", {std::string(VORL_SCRIPTS_DIR) + "/link-system-toolchain.sh", tmp / "toolchains"});
  ASSERT_EQ(linked.status, 0) << describe(linked);
  // A first build of vel takes about ten minutes on two busy cores.
  const auto prepare = [&](const std::string& id) {
    return runProgram(binPath("vorl_build"),
                      {"--prepare", "--game", discs + "/" + id + ".iso", "--id", id, "--source", port}, {},
                      "", std::chrono::minutes(50));
  };

  const Outcome first = prepare("vel");
  // The output of a build with over a thousand files would bury the reason, so a failure shows its
  // first 20000 characters.
  ASSERT_EQ(first.status, 0) << describe(first).substr(0, 20000);
  EXPECT_EQ(progressLines(first.out).back(), "progress 1.000 Ready");
  std::size_t files = 0, lines = 0;
  for (const std::string& name : fileNames(build + "/generated")) {
    // Counts only the .cpp files. The generated header is not among them, and that is the 1 added
    // to files when the second build tells how many it left alone.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp") continue;
    ++files;
    lines += lineCount(build + "/generated/" + name);
  }
  // These bounds keep the test honest about its scale: a generator that came to write fewer or
  // shorter files would fail here.
  EXPECT_GE(files, 1000U);
  EXPECT_GE(lines, 200000U);
  const std::string learn = stageOutput(first.out, "Learn the VU1 microprograms");
  EXPECT_TRUE(hasLine(learn, "pass 2 of 2")) << learn;
  EXPECT_NE(learn.find("vu1: 'lamp' runs interpreted (recorded for the VU1 compiler)"), std::string::npos)
      << learn;
  EXPECT_NE(learn.find("vel: out of the archive at frame 61 with score"), std::string::npos) << learn;
  EXPECT_EQ(fileNames(build + "/vu1"), (std::vector<std::string>{"vu1_programs.cpp", "vu1p_dawn.cpp",
                                                                 "vu1p_dust.cpp", "vu1p_lamp.cpp"}));

  // The same disc again: with all generated files left in place, even at this size Ninja must find
  // nothing to compile or link.
  const Outcome second = prepare("vel");
  ASSERT_EQ(second.status, 0) << describe(second).substr(0, 20000);
  EXPECT_TRUE(
      hasLine(stageOutput(second.out, "Install"), "copied 0, left " + std::to_string(files + 1) + " alone"))
      << stageOutput(second.out, "Install");
  const std::string compile = stageOutput(second.out, "Compile the port");
  EXPECT_TRUE(hasLine(compile, "ninja: no work to do.")) << compile;
  EXPECT_EQ(compile.find("Building CXX"), std::string::npos) << compile;
  EXPECT_EQ(compile.find("Linking"), std::string::npos) << compile;

  const Outcome played = runProgram(binPath("vorl_build"), {"--play", "--source", port});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find("vel: out of the archive at frame 61 with score"), std::string::npos)
      << played.out;
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 61; VU1 programs: 3 compiled, 0 interpreted"))
      << played.out;

  // The same port folder builds the small game next: vel's numbered files,
  // still in the runner's folder, add nothing to ryn's runner.
  const Outcome other = prepare("ryn");
  ASSERT_EQ(other.status, 0) << describe(other).substr(0, 20000);
  const Outcome ryn = runProgram(binPath("vorl_build"), {"--play", "--source", port});
  ASSERT_EQ(ryn.status, 0) << describe(ryn);
  EXPECT_NE(ryn.out.find("ryn: home at frame"), std::string::npos) << ryn.out;
}

}  // namespace

#ifndef _WIN32
// ---- A compile farm of two distccd on this machine's loopback ----------------

// A distccd of the test's own on 127.0.0.1, taking connections from there
// only and logging to a file of its own. It leads a process group of its own
// with its helpers; the object ends them all.
class Distccd {
 public:
  Distccd(const std::string& folder, const std::string& name, int firstPort)
      : log_(folder + "/" + name + ".log") {
    // Tries up to 40 ports one after the other and stops as soon as port_ is set. If none works,
    // port_ stays 0 and running() tells the test.
    for (int port = firstPort; port < firstPort + 40 && !port_; ++port) {
      // Emptied for each attempt, so that the text waited for below comes from this daemon and not
      // from an earlier one.
      testing_support::writeTextFile(log_, "");
      // Started as root it runs as nobody, who must be able to write its log.
      fs::permissions(platform::toPath(log_), fs::perms::all, fs::perm_options::add);
      // --no-detach keeps the daemon a child of this process, so that its id is the one to watch
      // and to signal.
      std::vector<std::string> args{
          "--daemon",           "--no-detach", "--allow", "127.0.0.1/32", "--listen", "127.0.0.1",   "--port",
          std::to_string(port), "--jobs",      "2",       "--log-file",   log_,       "--log-level", "info"};
      if (geteuid() == 0) args.insert(args.end(), {"--user", "nobody"});
      process_ = std::make_unique<Process>("distccd", args);
      // The program could not be started at all, and another port would not change that.
      if (!process_->started()) return;
      const long pid = process_->id();
      waitUntil(
          [&] {
            return log().find("listening on") != std::string::npos || !testing_support::processRunning(pid);
          },
          std::chrono::seconds(20));
      // Both are needed: the line shows that the port was obtained, and the process check that the
      // daemon did not end after writing it.
      if (log().find("listening on") != std::string::npos && testing_support::processRunning(pid))
        port_ = port;
      else
        end();  // the port is taken: the next one
    }
  }
  ~Distccd() { end(); }
  Distccd(const Distccd&) = delete;
  Distccd& operator=(const Distccd&) = delete;

  // Tells whether the constructor got a daemon listening. end() does not reset the port, so this
  // does not say that the daemon is still alive after end() was called.
  bool running() const { return port_ != 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readTextFile(log_); }
  // The compiles it ran to their end, as its log counts them.
  std::vector<std::string> compiled() const {
    // The blanks around the word keep it to the daemon's own result field. Jobs that were started
    // but not finished have no such line and are not counted.
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(" COMPILE_OK ") != std::string::npos) lines.push_back(line);
    return lines;
  }
  // Ends it and every helper it forked, as its own SIGTERM does.
  void end() {
    // May be called twice: the test ends one daemon itself, and the destructor then finds no
    // process and returns.
    if (!process_) return;
    // A negative id given to kill() means the whole process group. It is used only when the daemon
    // really leads its group; otherwise the signal would go to a group that does not exist, so
    // then the daemon alone gets it.
    const pid_t pid = static_cast<pid_t>(process_->id());
    if (process_->started()) {
      ::kill(getpgid(pid) == pid ? -pid : pid, SIGTERM);
      // Waits for the leader to end before looking whether helpers are left over.
      process_->wait(std::chrono::seconds(20));
      // A group that outlived its leader still holds its id, so this reaches only ours.
      if (::kill(-pid, 0) == 0) ::kill(-pid, SIGKILL);
    }
    process_.reset();
  }

 private:
  std::string log_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A fresh copy of the sample port with its toolchains linked, a cold
// compiler cache and a distcc folder of its own.
struct FarmPort {
  // The cache and the distcc folder lie in here too, so two FarmPorts never share a hit: whatever
  // one of them has compiled is still a miss for the other.
  TempDir tmp;
  std::string root = tmp / "games";
  std::string port = root + "/src";
  std::string failure;

  FarmPort() {
    copyPort(VORL_SAMPLE_PORT_DIR, port);
    fs::create_directories(tmp / "distcc");
    const Outcome linked = runProgram(
        "bash", {std::string(VORL_SCRIPTS_DIR) + "/link-system-toolchain.sh", root + "/toolchains"});
    if (linked.status != 0) failure = "link-system-toolchain.sh failed: " + describe(linked);
  }
  std::vector<std::string> prepareArgs() const {
    return {"--prepare", "--game", sampleDiscs().folder + "/ryn.iso", "--id", "ryn", "--source", port};
  }
  // The same hosts can be passed with the farm switched on or off, so the two builds that are
  // compared differ in this one variable.
  std::vector<std::string> environment(const std::string& hosts, const char* farm = "on") const {
    return {"VORL_COMPILER_CACHE=on", std::string("VORL_COMPILE_FARM=") + farm,
            "XDG_CACHE_HOME=" + (tmp / "cache"), "DISTCC_DIR=" + (tmp / "distcc"), "DISTCC_HOSTS=" + hosts};
  }
  Outcome prepare(const std::string& hosts, const char* farm = "on") const {
    return runProgram(binPath("vorl_build"), prepareArgs(), environment(hosts, farm), "",
                      std::chrono::minutes(20));
  }
  // What the game prints on a road through every part of it.
  Outcome play() const {
    // Starts the runner directly and not through --play, so nothing is compiled in between: the
    // parts beyond the learn passes stay interpreted, and the end line says 3 compiled and 3
    // interpreted.
    return runProgram(port + "/build/vorlRuntime/ps2EntryRunner", {}, {reachesNewParts});
  }
};

// The number N of "compiler cache: H of N compiles from the cache"; 0 when there is no such line.
static std::size_t cacheCompiles(const std::string& out) {
  // Takes the second number of the line: "compiler cache: 3 of 1,200 compiles from the cache"
  // gives 1200. The commas go first, because std::stoul would stop at one and return 1.
  std::smatch m;
  return std::regex_search(out, m,
                           std::regex("compiler cache: [0-9,]+ of ([0-9,]+) compiles? from the cache"))
             ? std::stoul(std::regex_replace(m[1].str(), std::regex(","), ""))
             : 0;
}

// Each test starts its own daemons and ports, so only the discs are shared. A machine without
// distcc skips the suite instead of failing it.
class FarmSamplePort : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VORL_SAMPLE_PORT_TESTS) GTEST_SKIP() << "the sample port is built in the native suite only";
    if (platform::findProgram("distccd").empty() || platform::findProgram("distcc").empty())
      GTEST_SKIP() << "distcc is not installed (on Debian: apt-get install distcc)";
    ASSERT_EQ(sampleDiscs().failure, "");
  }
  // Two daemons on ports of their own.
  const int firstPort = 20000 + static_cast<int>(getpid() % 20000);
};

TEST_F(FarmSamplePort, whatTheCacheMissesIsCompiledOnTheFarmAndTheGamePlaysTheSame) {
  TempDir logs;
  // Each daemon may try 40 ports from its first one, so a distance of 50 keeps the two ranges
  // apart.
  const Distccd red(logs.path(), "red", firstPort), green(logs.path(), "green", firstPort + 50);
  ASSERT_TRUE(red.running()) << red.log();
  ASSERT_TRUE(green.running()) << green.log();
  const std::string hosts = red.host() + " " + green.host();

  FarmPort farmed;
  ASSERT_EQ(farmed.failure, "");
  const Outcome o = farmed.prepare(hosts);
  ASSERT_EQ(o.status, 0) << describe(o) << red.log() << green.log();
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  const std::string compile = stageOutput(o.out, "Compile the port");
  // Position 0 makes this the first line of the stage, before anything is compiled. Two hosts give
  // 8 slots, and the single host in the other test gives 4.
  EXPECT_EQ(compile.find("compile farm: " + hosts + " with 8 slots (distcc)\n"), 0U) << compile;
  // A cold cache misses every compile: each of them ran on a daemon.
  const std::size_t missed = cacheCompiles(compile);
  EXPECT_GT(missed, 0U) << compile;
  std::vector<std::string> compiled = red.compiled();
  const std::vector<std::string> more = green.compiled();
  compiled.insert(compiled.end(), more.begin(), more.end());
  // At least as many, not exactly: missed counts the port's compile stage, while the daemons' logs
  // cover the whole build with its other stages.
  EXPECT_GE(compiled.size(), missed) << red.log() << green.log();
  // The translated game code must be among what the daemons compiled, not only smaller sources
  // around it.
  EXPECT_TRUE(std::any_of(
      compiled.begin(), compiled.end(),
      [](const std::string& line) { return line.find("vorl_game_code.cpp") != std::string::npos; }))
      << red.log() << green.log();

  FarmPort plain;
  ASSERT_EQ(plain.failure, "");
  // Gets the same hosts but with the farm off, and its own cold cache, so it is a build made here
  // alone to compare with.
  const Outcome without = plain.prepare(hosts, "off");
  ASSERT_EQ(without.status, 0) << describe(without);
  EXPECT_EQ(without.out.find("compile farm"), std::string::npos) << without.out;
  const Outcome played = farmed.play(), playedWithout = plain.play();
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_TRUE(
      hasLine(played.out, "ps2EntryRunner: ended after frame 141; VU1 programs: 3 compiled, 3 interpreted"))
      << played.out;
  // The whole output is compared, so code compiled on the farm must play the game to the same
  // lines, score included.
  EXPECT_EQ(played.out, playedWithout.out);
}

// distcc compiles here what a farm cannot take: a daemon that ends in the
// middle of the port compile, or a farm where nothing answers.
TEST_F(FarmSamplePort, aFarmThatGoesDownOrNeverAnswersStillBuildsTheGame) {
  TempDir logs;
  {
    Distccd red(logs.path(), "red", firstPort), green(logs.path(), "green", firstPort + 50);
    ASSERT_TRUE(red.running()) << red.log();
    ASSERT_TRUE(green.running()) << green.log();
    FarmPort farmed;
    ASSERT_EQ(farmed.failure, "");
    Process build(binPath("vorl_build"), farmed.prepareArgs(),
                  farmed.environment(red.host() + " " + green.host()));
    ASSERT_TRUE(build.started());
    // The first host takes the first jobs: it ends once one of the port's own runs on it.
    const bool caught = waitUntil(
        [&] {
          const std::string log = red.log();
          // The last job begun is compared with the last one finished. A start that lies further
          // on in the log than the last COMPILE_OK, or has none at all beside it, means a compile
          // is on the daemon at this moment.
          const std::size_t started = log.rfind("compile from"), done = log.rfind(" COMPILE_OK ");
          return build.out().find("progress 0.750 Compile the port") != std::string::npos &&
                 started != std::string::npos && (done == std::string::npos || started > done);
        },
        std::chrono::minutes(10));
    // Whether a job was caught depends on timing, so it is not a failure when none was. The trace
    // adds to any later failure which of the two situations it happened in.
    SCOPED_TRACE(caught ? "the first daemon ended with a compile of the port on it"
                        : "the port compile gave the first daemon no job to end it in");
    // Ends the daemon with its helpers while the build goes on, so an open job is cut off and
    // later ones find nothing listening on that port.
    red.end();
    EXPECT_EQ(build.wait(std::chrono::minutes(20)), 0) << build.out() << build.err();
    EXPECT_EQ(progressLines(build.out()).back(), "progress 1.000 Ready") << build.out();
    const Outcome played = farmed.play();
    ASSERT_EQ(played.status, 0) << describe(played);
    EXPECT_TRUE(
        hasLine(played.out, "ps2EntryRunner: ended after frame 141; VU1 programs: 3 compiled, 3 interpreted"))
        << played.out;
  }
  // Port 1 on the loopback: nothing listens there.
  FarmPort refused;
  ASSERT_EQ(refused.failure, "");
  const Outcome o = refused.prepare("127.0.0.1:1");
  ASSERT_EQ(o.status, 0) << describe(o);
  EXPECT_EQ(progressLines(o.out).back(), "progress 1.000 Ready");
  // The line tells what was configured, not what answered: the host is listed with its slots
  // although each connection is refused, and the compiles run on this machine.
  EXPECT_NE(stageOutput(o.out, "Compile the port").find("compile farm: 127.0.0.1:1 with 4 slots (distcc)"),
            std::string::npos)
      << o.out;
  const Outcome played = refused.play();
  ASSERT_EQ(played.status, 0) << describe(played);
}
#endif
