#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "builder/files.h"
#include "builder/game_state.h"
#include "builder/layout.h"
#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"

namespace {

TEST(Layout, fixedPlacesAreJoinedWithSlashes) {
  EXPECT_EQ(builder::builtRunner("C:/p"), "C:/p/build/vorlRuntime/ps2EntryRunner");
  EXPECT_EQ(builder::builtGameDir("C:/p"), "C:/p/build/disc");
  EXPECT_EQ(builder::windowsOutDir("C:/p"), "C:/p/dist/windows");
  EXPECT_EQ(builder::PortLayout("src").playedDir, "src/build/vu_played");
  EXPECT_EQ(builder::PortLayout("src").vuSource, "src/build/.vorl-vu-source");
  // Separators the caller wrote stay; a trailing one doubles.
  EXPECT_EQ(builder::builtGameDir("src/"), "src//build/disc");
  EXPECT_EQ(builder::builtRunner("C:\\games\\port\\src"),
            "C:\\games\\port\\src/build/vorlRuntime/ps2EntryRunner");
}

// Where a rebuild starts when no image is known takes the platform's path
// rules, not the slashes above: a trailing separator does not double.
TEST(Layout, theRebuildsDiscFolderKeepsThePlatformsSpelling) {
  const std::string spelled = builder::appendPath(builder::appendPath("src/", "build"), "disc");
  EXPECT_EQ(builder::PortLayout("src/").builtGameImage, spelled);
  EXPECT_NE(spelled, builder::builtGameDir("src/"));
  EXPECT_EQ(builder::rebuildImage("src/"), spelled);
}

TEST(Layout, toolchainsLieBesideThePortDirectory) {
  EXPECT_EQ(builder::PortLayout("/games/port/src").toolchains, "/games/port/toolchains");
  EXPECT_EQ(builder::PortLayout("src").toolchains, "/toolchains");
  // "src/" and "src/." name src itself: the toolchains still lie beside it.
  EXPECT_EQ(builder::PortLayout("/games/port/src/").toolchains, "/games/port/toolchains");
  EXPECT_EQ(builder::PortLayout("/games/port/src/.").toolchains, "/games/port/toolchains");
  if (std::string(platform::executableSuffix()) == ".exe") {
    EXPECT_EQ(builder::PortLayout("C:\\games\\port\\src").toolchains, "C:/games/port/toolchains");
  } else {
    // A backslash is an ordinary character in a POSIX file name, yet the
    // result never holds one.
    EXPECT_EQ(builder::PortLayout("/a/b\\c/src").toolchains, "/a/b/c/toolchains");
  }
}

// Tool and runner paths get the suffix: with it they name the programs that a
// build of this system makes, and without it nothing.
TEST(Layout, executableSuffixNamesTheSystemsPrograms) {
  const std::string suffix = platform::executableSuffix();
  const std::string stem = platform::executableDirectory() + "/vorl_tests";
  EXPECT_TRUE(std::filesystem::is_regular_file(platform::toPath(stem + suffix))) << stem + suffix;
  if (!suffix.empty()) {
    EXPECT_FALSE(testing_support::somethingAt(stem));
  }
}

// The port folder a command line names becomes absolute, so that the
// toolchains lie beside the port whatever the user typed.
TEST(Layout, thePortFolderBecomesAbsolute) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path src = here / "src";
  for (const char* given : {"src", "src/", "./src", "src/.", "src//", "x/../src"})
    EXPECT_EQ(platform::toPath(builder::portFolder(given)), src) << given;
  EXPECT_EQ(platform::toPath(builder::portFolder(platform::toUtf8(src) + "/")), src);
  const std::filesystem::path root = here.root_path();
  EXPECT_EQ(platform::toPath(builder::portFolder(platform::toUtf8(root))), root);
  EXPECT_EQ(builder::portFolder(""), "");
}

}  // namespace
