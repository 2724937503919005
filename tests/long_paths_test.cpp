// Paths well beyond Windows' MAX_PATH (260), through the program's own file
// operations and process starts; the same paths natively, where no such limit
// holds, so that the long-path forms change nothing there.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "builder/internal.h"
#include "fake_port.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;

// Some 300 characters below `dir`, with a name beyond ASCII on the way.
std::string longFolder(const TempDir& dir) {
  std::string path = dir / "Jos\xC3\xA9";
  for (char c = 'a'; c < 'h'; ++c) path += "/" + std::string(40, c);
  return path;
}

TEST(LongPaths, theBuildsOwnFilesAreWrittenReadAndRemoved) {
  TempDir dir;
  const std::string port = longFolder(dir) + "/src";
  ASSERT_GT(port.size(), 300u);
  std::error_code ec;
  fs::create_directories(platform::toPath(builder::join(port, "build/vu_played")), ec);
  ASSERT_TRUE(builder::somethingAt(builder::join(port, "build/vu_played")));

  const std::vector<std::string> files = {
      builder::PortLayout(port).buildMarker, builder::join(port, "build/vu1.new"),
      builder::PortLayout(port).vuSource, builder::join(port, "build/vu_played/vu1p_caf\xC3\xA9.bin")};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(builder::writeFile(file, "text of " + file));
    EXPECT_EQ(builder::readFile(file), "text of " + file);
    EXPECT_TRUE(builder::somethingAt(file));
    EXPECT_NE(platform::openFile(file, "rb"), nullptr);
    builder::removeTree(file);
    EXPECT_FALSE(builder::somethingAt(file));
  }
  builder::removeTree(builder::join(port, "build/vu_played"));
  EXPECT_FALSE(builder::somethingAt(builder::join(port, "build/vu_played")));
  EXPECT_TRUE(builder::somethingAt(builder::join(port, "build")));

  // The toolchains lie beside the port, in the ordinary form.
  EXPECT_EQ(builder::PortLayout(port).toolchains,
            testing_support::forScript(longFolder(dir)) + "/toolchains");
}

TEST(LongPaths, aLongFolderIsListedAndRemovedWhole) {
  if (std::string(platform::executableSuffix()) == ".exe")
    GTEST_SKIP() << "the Windows runtime's folder listing (mingw-w64's _wopendir) reaches no folder of "
                    "MAX_PATH characters or more, in any form: it lists the current folder instead";
  TempDir dir;
  const std::string folder = longFolder(dir);
  for (const char* name : {"a.bin", "caf\xC3\xA9", "sub/b.bin"})
    testing_support::writeTextFile(folder + "/" + name, "x");
  std::set<std::string> listed;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::toPath(folder), ec)) {
    std::string name;
    ASSERT_TRUE(platform::toUtf8Exact(entry.path().filename(), name));
    listed.insert(name);
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(listed, (std::set<std::string>{"a.bin", "caf\xC3\xA9", "sub"}));
  builder::removeTree(dir / "Jos\xC3\xA9");
  EXPECT_FALSE(builder::somethingAt(dir / "Jos\xC3\xA9"));
  EXPECT_TRUE(builder::somethingAt(dir.path()));
}

TEST(LongPaths, textComesBackWithoutTheExtendedForm) {
  TempDir dir;
  const std::string folder = longFolder(dir);
  // Written with the platform's separators, the text comes back unchanged.
  const std::string native = platform::toUtf8(platform::toPath(folder));
  EXPECT_EQ(native.find('?'), std::string::npos) << native;
  EXPECT_EQ(platform::toUtf8(platform::toPath(native)), native);
  EXPECT_EQ(builder::appendPath(native, "x"), native + testing_support::separator + "x");
  EXPECT_EQ(platform::toUtf8(platform::toPath(native).parent_path()), native.substr(0, native.size() - 41));
}

// A tool started the way the build starts one, in a working folder longer
// than MAX_PATH, from a path of its own that may be as long.
TEST(LongPaths, aToolStartsFromAndInALongFolder) {
  TempDir dir;
  const std::string folder = longFolder(dir);
  // Written in the folder the tool starts in, whatever its spelling there.
  const std::string script = "write started.txt yes";
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a tool of its own", testing_support::binPath("tool_helper"), {"--script", script}},
      {"a tool at a long path", installHelper(folder + "/tools/where", script), {}},
  };
  ASSERT_GT(cases[1].program.size(), 300u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.program.size() > 300 && testing_support::underWine()) {
      std::cout
          << "skipped under Wine, which starts no program from a path beyond MAX_PATH, even by its short "
             "name\n";
      continue;
    }
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    platform::StartOptions options;
    options.workDir = folder;
    platform::Process process(args, options);
    ASSERT_TRUE(process.started()) << process.failureMessage();
    ASSERT_TRUE(process.wait(0));
    EXPECT_EQ(process.reap(), 0);
    EXPECT_EQ(readTextFile(folder + "/started.txt"), "yes");
    builder::removeTree(folder + "/started.txt");
  }
}

// The disc image is looked for before any stage runs: one that is there runs
// the build, whose first tool here fails.
TEST(LongPaths, aDiscImageAtALongPathIsFound) {
  FakePort fake("exit 3\n");
  const std::string image = longFolder(fake.tmp) + "/disc.iso";
  testing_support::writeTextFile(image, "disc");
  const auto outcome =
      testing_support::runProgram(testing_support::binPath("vorl_build"),
                                  {"--prepare", "--game", image, "--source", fake.port, "--id", "ryn"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.err.find("no disc image"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("Building " + fake.recipe.gameDir + " from " + image + "\n", 0), 0u)
      << outcome.out;
}

}  // namespace
