// `vorl_build --prepare` and `--play` as the launcher starts them: what
// reaches standard output and error, the exit status, and stopping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder/internal.h"
#include "cli/command_line.h"
#include "fake_port.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using testing_support::FakePort;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Args = std::vector<std::string>;

const std::string vorlBuild = testing_support::binPath("vorl_build");

// The line stage 1 ends with on this host.
std::string compilerLine(const std::string& port) {
  if (std::string(platform::executableSuffix()) == ".exe")
    return "compiler: " + builder::toolchainsDir(port) + "/llvm-mingw-20241217-ucrt-x86_64/bin";
  return "";  // the system's compiler: checked by prefix
}

TEST(BuildCommand, aFailedStageEndsWithItsLineAndStatus1) {
  FakePort fake("line configure output\nexit 3\n");
  const auto outcome =
      runProgram(vorlBuild, {"--prepare", "--game", fake.image, "--source", fake.port, "--id", "ryn"});
  EXPECT_EQ(outcome.status, 1);
  const std::string gameDir = fake.recipe().gameDir;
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
}

TEST(BuildCommand, refusesBeforeAnyStage) {
  FakePort fake;
  struct Case {
    Args args;
    int status;
    std::string err;
  };
  const std::string missing = fake.tmp / "no such.iso";
  const Case cases[] = {
      {{"--prepare", "--game", missing, "--source", fake.port},
       2,
       "error: no disc image at " + missing + "\n"},
      {{"--prepare", "--game", fake.image, "--source", fake.tmp / "nothing"},
       3,
       "error: no game.toml under " +
           builder::appendPath(cli::absolutePortDir(fake.tmp / "nothing"), "games") +
           " - is this the port's source?\n"},
  };
  for (const Case& c : cases) {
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

TEST(PlayCommand, startsAnUpToDateGameWithExactlyItsArguments) {
  TempDir tmp;
  const std::string port = cli::absolutePortDir(tmp / "src"), record = tmp / "args";
  makeRunner(port, "args " + testing_support::scriptPath(record) + "\nexit 7\n", true);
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
    std::string image;  // "IMAGE", "STAMP" or "DISC" (the extracted folder)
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
      {"nothing known", false, "", "", "", "-", "", "", true, "DISC", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string port = cli::absolutePortDir(tmp / "src"), record = tmp / "args";
    const std::string image = tmp / "image.iso", stamped = tmp / "stamped.iso";
    writeTextFile(image, "disc");
    writeTextFile(stamped, "disc");
    writeTextFile(port + "/games/a/game.toml", "");
    writeTextFile(port + "/games/b/game.toml", "");
    makeRunner(port, "args " + testing_support::scriptPath(record) + "\n", c.bigRunner);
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
    const std::string expectedImage = c.image == "IMAGE" ? image
                                      : c.image == "STAMP"
                                          ? stamped
                                          : builder::appendPath(builder::appendPath(port, "build"), "disc");
    EXPECT_EQ(outcome.status, 3) << c.name;
    EXPECT_EQ(outcome.out, "The game needs building for this version: building from " + expectedImage + "\n")
        << c.name;
    EXPECT_EQ(outcome.err,
              "error: more than one game in " + builder::appendPath(cli::absolutePortDir(port), "games") +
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
  const std::string port = cli::absolutePortDir(tmp / "src");
  makeRunner(port, "", true);
  std::filesystem::permissions(builder::runnerProgram(port),
                               std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::remove);
  const auto outcome = runProgram(vorlBuild, {"--play", "--source", port});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "error: could not start " + builder::runnerProgram(port) + "\n");
}

}  // namespace
