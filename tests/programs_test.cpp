// vorl_build and placeholder_runner as a user or the launcher starts them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "support.h"

namespace {

using testing_support::binPath;
using testing_support::runProgram;
using Args = std::vector<std::string>;

TEST(VorlBuildProgram, noArgumentsAsksForTheDiscImage) {
  // An option without its value and an empty argument are treated like no image at all: each case
  // ends with status 2 and the same sentence, and none gets as far as looking for a port.
  for (const Args& args : {Args{}, Args{"--game"}, Args{"--prepare", "", "--id", "ryn"}}) {
    const auto outcome = runProgram(binPath("vorl_build"), args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "error: no disc image given (--game <image>)\n");
  }
}

TEST(VorlBuildProgram, helpPrintsExactlyTheUsage) {
  // Spelled out in full, so any change to the usage text, down to a blank, has to be made here as
  // well.
  const std::string usage =
      "usage: vorl_build --prepare --game <disc image> [--id <game>] [--source <dir>]\n"
      "       vorl_build --optimize [--source <dir>]\n"
      "       vorl_build --play [--source <dir>] -- <game arguments>\n"
      "       vorl_build --package [--source <dir>] [--out <folder or archive>]\n"
      "       vorl_build --identify <image or folder>... [--source <dir>]\n"
      "       vorl_build --report [--source <dir>] [--out <file.zip>]\n"
      "       vorl_build <port dir> <disc image> [game id]\n";
  // The last case shows that -h is honoured even after other options, and that the image named
  // before it is neither opened nor missed.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--game", "x.iso", "-h"}}) {
    const auto outcome = runProgram(binPath("vorl_build"), args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, usage);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(VorlBuildProgram, versionPrintsTheVersion) {
  const auto outcome = runProgram(binPath("vorl_build"), {"--version"});
  EXPECT_EQ(outcome.status, 0);
  // The expected text is the program's own constant, so a new version needs no edit here; what is
  // tested is that the version stands alone on one line.
  EXPECT_EQ(outcome.out, std::string(cli::versionText) + "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(VorlBuildProgram, aModeItCannotRunFailsWithAnError) {
  // Whatever a mode does, it must never end in silence with status 0 unless it
  // worked: a missing or unusable port is always an error.
  testing_support::TempDir empty;
  // Each mode is pointed at a folder that exists but holds nothing, so the failure comes from the
  // port's missing content and not from a wrong path.
  for (const Args& args :
       {Args{"--prepare", "--game", "x.iso", "--source", empty.path()},
        Args{"--play", "--source", empty.path()}, Args{"--package", "--source", empty.path()}}) {
    const auto outcome = runProgram(binPath("vorl_build"), args);
    EXPECT_NE(outcome.status, 0) << args[0];
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: anything printed to standard error ahead of the message fails it.
    EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u) << outcome.err;
  }
}

TEST(PlaceholderRunner, tellsHowToBuildTheGame) {
  const std::string message =
      "The game has not been built yet.\n"
      "\n"
      "In Vanterra, run the setup step for this game. By hand:\n"
      "    vorl_build --prepare --game <your disc image> --id ryn\n"
      "\n"
      "It reads your own copy of the disc; nothing derived from it is shipped.\n";
  // Arguments make no difference, not even --help. The status stays 1, so whoever starts it in
  // place of the game sees a failure, and the message goes to standard error alone.
  for (const Args& args : {Args{}, Args{"--help"}, Args{"a b", "", "--play"}}) {
    const auto outcome = runProgram(binPath("placeholder_runner"), args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, message);
  }
}

}  // namespace
