// Paths well beyond Windows' MAX_PATH (260), through the program's own file
// operations and process starts; the same paths natively, where no such limit
// holds, so that the long-path forms change nothing there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "builder/discs.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/vu.h"
#include "fake_port.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;

// The current folder holds a name of its own: the Windows runtime's listing
// of a folder beyond MAX_PATH gives the current folder's names instead.
class CurrentFolderWithAMarker {
 public:
  explicit CurrentFolderWithAMarker(const TempDir& dir)
      : folder_((testing_support::writeTextFile(dir / "cwd/marker_in_cwd.txt", "cwd"), dir / "cwd")) {}

 private:
  testing_support::ScopedCurrentFolder folder_;
};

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
  TempDir dir;
  const CurrentFolderWithAMarker cwd(dir);
  const std::string folder = longFolder(dir);
  for (const char* name : {"a.bin", "caf\xC3\xA9", "sub/b.bin"})
    testing_support::writeTextFile(folder + "/" + name, "x");
  std::set<std::string> listed;
  std::vector<platform::FolderEntry> entries;
  const std::error_code ec = platform::listFolder(folder, entries);
  for (const platform::FolderEntry& entry : entries) listed.insert(entry.name);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(listed, (std::set<std::string>{"a.bin", "caf\xC3\xA9", "sub"}));
  builder::removeTree(dir / "Jos\xC3\xA9");
  EXPECT_FALSE(builder::somethingAt(dir / "Jos\xC3\xA9"));
  EXPECT_TRUE(builder::somethingAt(dir.path()));
  EXPECT_EQ(readTextFile(dir / "cwd/marker_in_cwd.txt"), "cwd");
}

// A source update unpacked deep below a deep port: each file copied, left or
// removed as the two listings say, and nothing outside the port touched.
TEST(LongPaths, theSourceSyncsFromADeepFolderIntoADeepPort) {
  TempDir dir;
  const CurrentFolderWithAMarker cwd(dir);
  const std::string port = longFolder(dir) + "/src", unpacked = longFolder(dir) + "/unpacked/port";
  testing_support::writeTextFile(longFolder(dir) + "/beside.txt", "mine");
  testing_support::writeTextFile(port + "/build/generated/a.cpp", "built");
  const auto unpack = [&unpacked](const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) testing_support::writeTextFile(unpacked + "/" + name, text);
  };
  struct Step {
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t copied, unchanged, removed;
  };
  const std::string cafe = "games/ryn/caf\xC3\xA9.toml";
  const Step steps[] = {
      {{{"CMakeLists.txt", "1"}, {"vorlRuntime/src/main.cpp", "2"}, {cafe, "3"}, {"gone.txt", "4"}}, 4, 0, 0},
      {{{"CMakeLists.txt", "1"}, {"vorlRuntime/src/main.cpp", "2 changed"}, {cafe, "3"}}, 1, 2, 1},
  };
  for (const Step& step : steps) {
    unpack(step.files);
    std::uint64_t copied = 9, unchanged = 9, removed = 9;
    std::string why;
    EXPECT_TRUE(builder::syncSource(unpacked, port, copied, unchanged, removed, why)) << why;
    EXPECT_EQ(copied, step.copied);
    EXPECT_EQ(unchanged, step.unchanged);
    EXPECT_EQ(removed, step.removed);
    for (const auto& [name, text] : step.files) EXPECT_EQ(readTextFile(port + "/" + name), text) << name;
    EXPECT_FALSE(builder::somethingAt(unpacked));
  }
  EXPECT_FALSE(builder::somethingAt(port + "/gone.txt"));
  EXPECT_FALSE(builder::somethingAt(port + "/marker_in_cwd.txt"));
  EXPECT_EQ(readTextFile(port + "/build/generated/a.cpp"), "built");
  EXPECT_EQ(readTextFile(longFolder(dir) + "/beside.txt"), "mine");
  EXPECT_EQ(readTextFile(dir / "cwd/marker_in_cwd.txt"), "cwd");
}

// The generated files go into a deep port's runtime tree, and an unchanged
// install leaves them alone.
TEST(LongPaths, theInstallComparesAndCopiesInADeepPort) {
  TempDir dir;
  const CurrentFolderWithAMarker cwd(dir);
  FakePort::Shape shape;
  shape.at = longFolder(dir) + "/src";
  FakePort fake(shape);
  const std::string& generated = fake.layout.generatedDir;
  for (const char* name : {"a.cpp", "b.cpp", "caf\xC3\xA9.h", ".h"})
    testing_support::writeTextFile(generated + "/" + name, name);
  struct Step {
    const char* change;  // a generated file written anew, or nothing
    const char* said;
  };
  const Step steps[] = {
      {nullptr, "copied 3, left 0 alone"},
      {nullptr, "copied 0, left 3 alone"},
      {"b.cpp", "copied 1, left 2 alone"},
  };
  for (const Step& step : steps) {
    if (step.change != nullptr) testing_support::writeTextFile(generated + "/" + step.change, "changed");
    fake.lines.clear();
    ASSERT_TRUE(testing_support::runStage(builder::stageInstall, fake.build()));
    ASSERT_FALSE(fake.lines.empty());
    EXPECT_EQ(fake.lines.back(), step.said);
  }
  EXPECT_EQ(readTextFile(fake.layout.runnerSourceDir + "/b.cpp"), "changed");
  EXPECT_EQ(readTextFile(fake.layout.runtimeIncludeDir + "/caf\xC3\xA9.h"), "caf\xC3\xA9.h");
  EXPECT_FALSE(builder::somethingAt(fake.layout.runtimeIncludeDir + "/marker_in_cwd.txt"));
}

// What play recorded in a deep port is gathered into the store; the empty
// recording and the other file stay where they are.
TEST(LongPaths, optimizeGathersAndStoresRecordingsInADeepPort) {
  TempDir dir;
  const CurrentFolderWithAMarker cwd(dir);
  testing_support::writeTextFile(dir / "cwd/vu1_learn_cwd.bin", "not the port's");
  // None of this user's own recordings take part.
  const testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").c_str());
  const testing_support::ScopedEnv appData("APPDATA", (dir / "config").c_str());
  FakePort::Shape shape;
  shape.at = longFolder(dir) + "/src";
  FakePort fake(shape);
  const std::string played = fake.layout.portPlayedDirs.front();
  for (const char* name : {"vu1_learn_a.bin", "vu1_learn_caf\xC3\xA9.bin"})
    testing_support::writeTextFile(played + "/" + name, name);
  testing_support::writeTextFile(played + "/vu1_learn_empty.bin", "");
  testing_support::writeTextFile(played + "/notes.txt", "notes");
  fake.install(fake.layout.vuCompiler, "write $1/vu1_programs.cpp r\n");
  testing_support::writeTextFile(fake.layout.cmakeCache, "CMAKE_GENERATOR:INTERNAL=Ninja\n");

  builder::optimize(fake.port, fake.callbacks);
  EXPECT_NE(std::find(fake.lines.begin(), fake.lines.end(), "2 new recording(s) from play"), fake.lines.end())
      << testing::PrintToString(fake.lines);
  std::vector<std::string> stored;
  for (const std::string& recording : builder::recordingsIn(fake.layout.playedDir))
    stored.push_back(recording.substr(recording.size() - std::string("vu1_learn_a.bin").size()));
  EXPECT_EQ(stored.size(), 2u) << testing::PrintToString(stored);
  EXPECT_EQ(readTextFile(fake.layout.playedDir + "/vu1_learn_caf\xC3\xA9.bin"), "vu1_learn_caf\xC3\xA9.bin");
  EXPECT_FALSE(builder::somethingAt(played + "/vu1_learn_a.bin"));
  EXPECT_TRUE(builder::somethingAt(played + "/vu1_learn_empty.bin"));
  EXPECT_TRUE(builder::somethingAt(played + "/notes.txt"));
  EXPECT_EQ(readTextFile(dir / "cwd/vu1_learn_cwd.bin"), "not the port's");
}

// The manifest's game list and the disc images offered, in deep folders.
TEST(LongPaths, gamesAndDiscImagesAreFoundInDeepFolders) {
  TempDir dir;
  const CurrentFolderWithAMarker cwd(dir);
  testing_support::writeTextFile(dir / "cwd/here.iso", "");
  FakePort::Shape shape;
  shape.at = longFolder(dir) + "/src";
  FakePort fake(shape);
  const builder::Recipe recipe = builder::readRecipe(fake.port, "");
  EXPECT_TRUE(recipe.ok) << recipe.error;
  EXPECT_EQ(recipe.gameDir, fake.recipe.gameDir);
  testing_support::writeTextFile(longFolder(dir) + "/discs/caf\xC3\xA9.iso", "disc");
  std::vector<std::string> offered;
  for (const builder::Source& source :
       builder::findSources(longFolder(dir), [] { return std::vector<std::string>{}; }))
    offered.push_back(source.label);
  EXPECT_EQ(offered, std::vector<std::string>{"caf\xC3\xA9.iso"});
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
