// The sample port's own programs, proven with real peers: its discs made with
// xorriso, digests checked against xxhsum, its tools and game built with the
// system's CMake, Ninja and compiler. They run in the native suite only: the
// sanitizer builds would not change the port's programs, and the port is not
// built for Windows here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "support.h"

#ifndef VORL_SAMPLE_PORT_DIR
#define VORL_SAMPLE_PORT_DIR ""
#endif

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;

namespace {

// The port's tree as the repository holds it, without what a build in place
// may have added.
void copyPort(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), from);
    const std::string name = it->path().filename().string();
    if ((it.depth() == 0 && name == "build") || name.rfind("vorl_game", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      fs::create_directories(to / relative);
    else
      fs::copy_file(it->path(), to / relative, fs::copy_options::overwrite_existing);
  }
}

std::string describe(const Outcome& o) { return "status " + std::to_string(o.status) + "\n" + o.out + o.err; }

// The 32 hex digits of the first "boot hash: " in the output, or "".
std::string digestIn(const std::string& output) {
  std::smatch m;
  return std::regex_search(output, m, std::regex("boot hash: ([0-9a-f]{32})\n")) ? m[1].str() : "";
}

// What the suite shares: the discs and one direct build of the port's tools.
struct Shared {
  TempDir tmp;
  std::string port = tmp / "port";
  std::string build = tmp / "port/build";
  std::string discs = tmp / "discs";
  std::string setupFailure;

  std::string tool(const std::string& relative) const { return build + "/" + relative; }
  std::string isoTool() const { return tool("vorlBuilder/vorl_iso"); }
};

Shared* shared = nullptr;

class SamplePort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VORL_SAMPLE_PORT_TESTS) return;
    shared = new Shared;
    copyPort(VORL_SAMPLE_PORT_DIR, shared->port);
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"bash", {shared->port + "/make-discs.sh", shared->discs}},
        {"cmake", {"-S", shared->port, "-B", shared->build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"}},
        {"cmake", {"--build", shared->build, "--target", "elfmill", "vorl_iso", "vu1_recomp", "-j", "2"}},
    };
    for (const auto& [program, args] : steps) {
      const Outcome o = runProgram(program, args);
      if (o.status != 0) {
        shared->setupFailure = program + " " + args[0] + " failed: " + describe(o);
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!VORL_SAMPLE_PORT_TESTS)
      GTEST_SKIP() << "the sample port is built and played in the native suite only";
    ASSERT_TRUE(shared->setupFailure.empty()) << shared->setupFailure;
  }

  static Outcome extract(const std::string& game) {
    return runProgram(shared->isoTool(),
                      {"extract", shared->discs + "/" + game + ".iso", shared->tmp / ("disc-" + game)});
  }
};

TEST_F(SamplePort, bootDigestsAgreeWithXxhsumAndTheManifests) {
  for (const auto& [game, boot] :
       std::map<std::string, std::string>{{"ryn", "SLUS_900.11"}, {"kop", "SLUS_900.22"}}) {
    SCOPED_TRACE(game);
    ASSERT_EQ(extract(game).status, 0);
    const std::string extracted = shared->tmp / ("disc-" + game + "/" + boot);
    const Outcome fromImage =
        runProgram(shared->isoTool(), {"check", shared->discs + "/" + game + ".iso", "--boot", boot});
    const Outcome fromFile = runProgram(shared->isoTool(), {"hashfile", extracted});
    const Outcome peer = runProgram("xxhsum", {"-H2", extracted});
    ASSERT_EQ(fromImage.status, 0) << describe(fromImage);
    ASSERT_EQ(fromFile.status, 0) << describe(fromFile);
    ASSERT_EQ(peer.status, 0) << describe(peer);

    const std::string digest = digestIn(fromImage.out);
    ASSERT_EQ(digest.size(), 32U) << fromImage.out;
    EXPECT_EQ(peer.out.substr(0, 32), digest);
    EXPECT_EQ(digestIn(fromFile.out), digest);
    const builder::Recipe recipe = builder::readRecipe(shared->port, game);
    ASSERT_TRUE(recipe.ok) << recipe.error;
    EXPECT_EQ(recipe.bootHash, digest);
    EXPECT_EQ(recipe.bootFile, boot);
  }
}

TEST_F(SamplePort, unreadableImagesAreClearErrorsNeverCrashes) {
  const std::string good = shared->discs + "/ryn.iso";
  std::string image;
  {
    std::ifstream in(good, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto writeImage = [&](const std::string& name, const std::string& bytes) {
    const std::string path = shared->tmp / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string noVolume = image;
  noVolume.replace(16 * 2048 + 1, 5, "XXXXX");  // the primary volume descriptor's mark
  std::string badDescriptors = image;
  badDescriptors.replace(17 * 2048, 2 * 2048, std::string(2 * 2048, '\xff'));
  struct Case {
    const char* what;
    std::string image;
    const char* says;
  };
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
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.what << ": one line";
    }
  }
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
  std::ofstream(config) << "input = \"" << elf << "\"\noutput = \"" << generated << "/\"\nghidra_output = \""
                        << shared->port << "/games/ryn/ryn.map\"\n";
  const Outcome mill = runProgram(shared->tool("vorlRecomp/elfmill"), {config});
  ASSERT_EQ(mill.status, 0) << describe(mill);
  for (const auto& entry : fs::directory_iterator(generated)) {
    const bool header = entry.path().extension() == ".h";
    fs::copy_file(entry.path(),
                  fs::path(shared->port) / (header ? "vorlRuntime/include" : "vorlRuntime/src/runner") /
                      entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
  // The function map named the functions: the translation calls them by name.
  EXPECT_NE(readTextFile(generated + "/vorl_game_code.cpp").find("fn_meadow(c);"), std::string::npos);

  const std::string vu1 = shared->tmp / "vu1";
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

  const std::string learn = shared->tmp / "learn";
  const std::string reachesEverything = "VORL_PAD_SCRIPT=25-55:down,95-115:up";
  const Outcome learned =
      runProgram(runner, {elf}, {"VORL_VU1_LEARN=" + learn, "VORL_NO_LAUNCH_MENU=1", reachesEverything});
  ASSERT_EQ(learned.status, 0) << describe(learned);
  EXPECT_NE(learned.out.find("vu1: 'lantern' runs interpreted (recorded"), std::string::npos) << learned.out;
  std::smatch score;
  ASSERT_TRUE(std::regex_search(learned.out, score, std::regex("home at frame 141 with score [0-9]+")))
      << learned.out;
  std::vector<std::string> recordings;
  for (const auto& entry : fs::directory_iterator(learn)) recordings.push_back(entry.path().string());
  EXPECT_EQ(recordings.size(), 6U);

  std::vector<std::string> compileArgs{vu1};
  compileArgs.insert(compileArgs.end(), recordings.begin(), recordings.end());
  const Outcome compiled = runProgram(shared->tool("vorlRuntime/vu1_recomp"), compileArgs);
  ASSERT_EQ(compiled.status, 0) << describe(compiled);
  ASSERT_EQ(buildRunner(), "");
  const Outcome played = runProgram(runner, {}, {reachesEverything});
  ASSERT_EQ(played.status, 0) << describe(played);
  EXPECT_NE(played.out.find(score.str()), std::string::npos) << played.out;
  EXPECT_NE(played.out.find("VU1 programs: 6 compiled, 0 interpreted"), std::string::npos) << played.out;
  EXPECT_FALSE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/PENDING")));

  // Asked to leave the compiled programs alone, play records into the runner's
  // own folder and marks the recordings pending.
  const Outcome interpreted =
      runProgram(runner, {}, {reachesEverything, "VORL_VU1_NO_COMPILED=1", "VORL_EXIT_AFTER_FRAME=25"});
  ASSERT_EQ(interpreted.status, 0) << describe(interpreted);
  EXPECT_NE(interpreted.out.find("stopping after frame 25"), std::string::npos) << interpreted.out;
  EXPECT_TRUE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/vu1_learn_grass.bin")));
  EXPECT_TRUE(fs::exists(shared->tool("vorlRuntime/config/vu_learn/PENDING")));

  const Outcome wrongElf = runProgram(runner, {shared->tmp / "disc-ryn/SYSTEM.CNF"});
  EXPECT_EQ(wrongElf.status, 3);
  EXPECT_NE(wrongElf.out.find("is not the boot program this game was built from"), std::string::npos);
}

TEST_F(SamplePort, aDamagedBootProgramIsAClearErrorOfTheRecompiler) {
  ASSERT_EQ(extract("kop").status, 0);
  std::string elf = readTextFile(shared->tmp / "disc-kop/SLUS_900.22");
  std::string wrongMachine = elf;
  wrongMachine[18] = 62;  // another processor
  const std::map<std::string, std::pair<std::string, std::string>> cases = {
      {"cut short", {elf.substr(0, elf.size() / 3), "is damaged"}},
      {"not an ELF", {"#!/bin/sh\n", "is not an ELF file"}},
      {"for another processor", {wrongMachine, "is not an executable for the console's processor"}},
  };
  for (const auto& [what, c] : cases) {
    const std::string path = shared->tmp / "bad.elf", config = shared->tmp / "bad.toml";
    std::ofstream(path, std::ios::binary) << c.first;
    std::ofstream(config) << "input = \"" << path << "\"\noutput = \"" << (shared->tmp / "bad-out")
                          << "/\"\n";
    const Outcome o = runProgram(shared->tool("vorlRecomp/elfmill"), {config});
    EXPECT_EQ(o.status, 1) << what << ": " << describe(o);
    EXPECT_NE(o.err.find("elfmill: " + path + " " + c.second), std::string::npos) << what << ": " << o.err;
  }
  // The layout names where the microprograms lie; the VU1 compiler reads them from the ELF.
  const Outcome fromElf = runProgram(shared->tool("vorlRuntime/vu1_recomp"),
                                     {shared->tmp / "kop-vu1", "--elf", shared->tmp / "disc-kop/SLUS_900.22",
                                      "--layout", shared->port + "/games/kop/kop.layout"});
  ASSERT_EQ(fromElf.status, 0) << describe(fromElf);
  for (const char* file : {"vu1_programs.cpp", "vu1p_heat.cpp", "vu1p_glaze.cpp", "vu1p_coins.cpp"})
    EXPECT_TRUE(fs::exists(shared->tmp / ("kop-vu1/" + std::string(file)))) << file;
}

}  // namespace
