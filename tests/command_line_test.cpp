/*
 * Pins down how an argument list becomes a cli::CommandLine, and which Mode chooseMode then picks
 * from it. Most of the rules sit in one table whose rows run through the same parameterised body:
 * parse, compare the fields, choose the mode. The tests after it cover what the table has no
 * columns for: help, the package's target, identify, the version and the default port folder. Each
 * test parses its own lists and shares no state with the others, so they can run in any order.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executables.h"
#include "platform/text.h"

namespace {

using cli::Mode;
using Args = std::vector<std::string>;

// One row: the arguments, then what the parser and chooseMode must make of them. The name becomes
// part of the test's name, so GoogleTest needs it unique and made of letters and digits.
struct Case {
  const char* name;
  Args args;
  std::string portDir, discImage, gameId;
  Args gameArguments;
  Mode mode;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineCase : public ::testing::TestWithParam<Case> {};

// Help must stay false for every row, so a row holding "--help" also proves that the word went to
// the game.
TEST_P(CommandLineCase, fillsValuesAndChoosesMode) {
  const Case& c = GetParam();
  const cli::CommandLine line = cli::parseCommandLine(c.args);
  EXPECT_FALSE(line.help);
  EXPECT_EQ(line.portDir, c.portDir);
  EXPECT_EQ(line.discImage, c.discImage);
  EXPECT_EQ(line.gameId, c.gameId);
  EXPECT_EQ(line.gameArguments, c.gameArguments);
  EXPECT_EQ(cli::chooseMode(line), c.mode);
}

// The modes rank prepare (which builds), optimize, package, play, with build when none is asked
// for; the exception is prepare with play, which plays. Loose arguments fill port, disc and id in
// that order, skipping a slot an option has filled: after "--game g.iso", "port" is the folder and
// "id" the game id. In dashesBeforePlayAreUnknown the first "--" is ignored because "--play" has
// not come yet, while the second hands everything after it to the game.
INSTANTIATE_TEST_SUITE_P(
    Parse, CommandLineCase,
    ::testing::Values(
        Case{"nothing", {}, "", "", "", {}, Mode::build},
        Case{"prepareForm",
             {"--prepare", "--game", "g.iso", "--id", "ryn", "--source", "s"},
             "s",
             "g.iso",
             "ryn",
             {},
             Mode::build},
        Case{"spellings", {"--iso", "a", "--game-id", "b", "--port", "c"}, "c", "a", "b", {}, Mode::build},
        Case{"imageSpelling", {"--image", "x"}, "", "x", "", {}, Mode::build},
        Case{"positional", {"port", "disc", "id", "surplus"}, "port", "disc", "id", {}, Mode::build},
        Case{"sourceTakesPlayAsValue", {"--source", "--play"}, "--play", "", "", {}, Mode::build},
        Case{"dashesBeforePlayAreUnknown",
             {"--", "p", "--play", "--", "a", "", "--help"},
             "p",
             "",
             "",
             {"a", "", "--help"},
             Mode::play},
        Case{"playThenDashesHelp", {"--play", "--", "--help"}, "", "", "", {"--help"}, Mode::play},
        Case{"playWithoutDashes", {"--play", "a", "b"}, "a", "b", "", {}, Mode::play},
        Case{"valueOptionLast", {"--game"}, "", "", "", {}, Mode::build},
        Case{"valueOptionLastAfterPositional", {"p", "--id"}, "p", "", "", {}, Mode::build},
        Case{"mixedPositionalAndOptions",
             {"--game", "g.iso", "port", "id"},
             "port",
             "g.iso",
             "id",
             {},
             Mode::build},
        Case{"emptyArgumentsFillNoSlot", {"", "port", "", "disc"}, "port", "disc", "", {}, Mode::build},
        Case{"emptyValueIsTaken", {"--game", "", "port"}, "port", "", "", {}, Mode::build},
        Case{"dashValueIsTaken", {"--id", "-x"}, "", "", "-x", {}, Mode::build},
        Case{"repeatedOptionKeepsLater", {"--game", "a", "--game", "b"}, "", "b", "", {}, Mode::build},
        Case{"optionOverwritesPositional",
             {"p", "d", "--source", "q", "--iso", "e"},
             "q",
             "e",
             "",
             {},
             Mode::build},
        Case{"unknownOptionsIgnored", {"--verbose", "-x", "p"}, "p", "", "", {}, Mode::build},
        Case{"prepareBeatsOptimize", {"--prepare", "--optimize"}, "", "", "", {}, Mode::build},
        Case{"package", {"--package", "--source", "s", "--out", "p"}, "s", "", "", {}, Mode::package},
        Case{"prepareBeatsPackage", {"--package", "--prepare", "--game", "g"}, "", "g", "", {}, Mode::build},
        Case{"optimizeBeatsPackage", {"--package", "--optimize"}, "", "", "", {}, Mode::optimize},
        Case{"packageBeatsPlay", {"--play", "--package", "--", "a"}, "", "", "", {"a"}, Mode::package},
        Case{"optimizeBeatsPlay", {"--optimize", "--play"}, "", "", "", {}, Mode::optimize},
        Case{"prepareAndPlayPlays", {"--prepare", "--play"}, "", "", "", {}, Mode::play},
        Case{"optimizeAlone", {"--optimize", "--source", "s"}, "s", "", "", {}, Mode::optimize}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(CommandLine, helpStopsParsingWhereverItStands) {
  // The third list ends in a "--source" without its value, which must not matter once "-h" is
  // seen.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--game", "x", "-h", "--source"},
                           Args{"--play", "--help", "--", "a"}}) {
    const cli::CommandLine line = cli::parseCommandLine(args);
    EXPECT_TRUE(line.help) << args.size();
    // The fourth list gives this its weight: parsing on past "--help" would leave "a" here.
    EXPECT_TRUE(line.gameArguments.empty());
  }
  // As a value it is a value, and after "--" in play mode it belongs to the game.
  EXPECT_FALSE(cli::parseCommandLine({"--game", "--help"}).help);
  EXPECT_FALSE(cli::parseCommandLine({"--play", "--", "-h"}).help);
}

TEST(CommandLine, outNamesWhereThePackageGoesAndTheUsageListsIt) {
  EXPECT_EQ(cli::parseCommandLine({"--package", "--out", "ryn.zip"}).out, "ryn.zip");
  // "--out" takes the next argument whatever it looks like, so the package flag is not set.
  const cli::CommandLine taken = cli::parseCommandLine({"--out", "--package"});
  EXPECT_EQ(taken.out, "--package");
  EXPECT_FALSE(taken.package);
  // The newlines at both ends make this match a whole line of the usage, not a part of one.
  EXPECT_NE(std::string(cli::usageText)
                .find("\n       vorl_build --package [--source <dir>] [--out <folder or archive>]\n"),
            std::string::npos);
}

TEST(CommandLine, identifyTakesEveryLooseArgumentAsAnImageAndThePortOnlyFromSource) {
  struct IdentifyCase {
    const char* what;
    Args args;
    std::vector<std::string> paths;
    std::string portDir;
  };
  // In "source anywhere" a.iso stands before "--identify" and still counts as an image, so the
  // order of the flag and the images is free. The value of "--game" joins the same list in its
  // place.
  const IdentifyCase cases[] = {
      {"images and a folder", {"--identify", "a.iso", "discs", "b.iso"}, {"a.iso", "discs", "b.iso"}, ""},
      {"source anywhere", {"a.iso", "--source", "s", "--identify", "b.iso"}, {"a.iso", "b.iso"}, "s"},
      {"an image named by --game", {"--identify", "--game", "g.iso", "h.iso"}, {"g.iso", "h.iso"}, ""},
      {"none", {"--identify", "--source", "s"}, {}, "s"},
      {"beats prepare", {"--prepare", "--identify", "x.iso"}, {"x.iso"}, ""},
  };
  for (const IdentifyCase& c : cases) {
    const cli::CommandLine line = cli::parseCommandLine(c.args);
    EXPECT_EQ(cli::chooseMode(line), Mode::identify) << c.what;
    EXPECT_EQ(line.identifyPaths, c.paths) << c.what;
    EXPECT_EQ(line.portDir, c.portDir) << c.what;
    // Holds even for the "--game" row: g.iso must be among the paths and not here as well.
    EXPECT_EQ(line.discImage, "") << c.what;
  }
  // Without it the loose arguments fill the slots as before.
  EXPECT_TRUE(cli::parseCommandLine({"p", "d"}).identifyPaths.empty());
  EXPECT_NE(std::string(cli::usageText)
                .find("\n       vorl_build --identify <image or folder>... [--source <dir>]\n"),
            std::string::npos);
}

TEST(CommandLine, versionIsRecognised) {
  EXPECT_TRUE(cli::parseCommandLine({"--version"}).version);
  // Searching backwards from position 0 can only match at the very start, so this tests a prefix.
  EXPECT_EQ(std::string(cli::versionText).rfind("vorl_build ", 0), 0u);
}

TEST(CommandLine, defaultPortDirIsSrcBesideTheProgram) {
  const std::filesystem::path dir = platform::toPath(cli::defaultPortDir());
  EXPECT_EQ(dir.filename(), "src");
  std::error_code ec;
  // Compares the folders on disk, not their spelling, so a link or another form of the path
  // passes. Only the parent has to exist, not "src" itself. With ec an error gives false instead
  // of throwing, and the test fails with the path printed.
  EXPECT_TRUE(
      std::filesystem::equivalent(dir.parent_path(), platform::toPath(platform::executableDirectory()), ec))
      << platform::toUtf8(dir);
}

}  // namespace
