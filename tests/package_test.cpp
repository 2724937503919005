// `vorl_build --package`: the built game gathered into one folder or archive,
// with what it needs and nothing that stays with the port; and the reading of
// a Windows program's import tables that decides which DLLs travel with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/package.h"
#include "cli/command_line.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/folders.h"
#include "platform/for_tests/starts.h"
#include "platform/text.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Lines = std::vector<std::string>;

const std::string vorlBuild = testing_support::binPath("vorl_build");
// Fixed once for the whole file; it picks the name of the dist folder and skips the tests that
// need POSIX names, links or archive programs.
const bool kWindows = builder::windowsHost();

// Every file below the folder, as "/"-separated relative paths, sorted.
Lines filesBelow(const std::string& folder) {
  // Folders are not listed themselves, so an empty one leaves no trace here. The result is sorted
  // to make it comparable whatever order the walk takes.
  Lines files;
  platform::walkFolder(folder, [&files](const std::string& relative, const platform::FolderEntry& entry) {
    if (entry.kind != platform::EntryKind::folder) files.push_back(relative);
    // Answering true lets the walk go on.
    return true;
  });
  std::sort(files.begin(), files.end());
  return files;
}

// A port whose game was built from a folder image, as the build leaves it:
// the runner with what the install stage put beside it, the build's other
// products that stay behind, the build marker, and the fetched CMake (the
// test helper, doing nothing unless a test says so).
struct BuiltPort : testing_support::FakePort {
  // The disc, like the port, has a space in its name, so every test here also covers paths that
  // need care on a command line.
  std::string disc = tmp / "my disc";
  // Taken from the layout, so it carries the system's program suffix where there is one.
  std::string runnerName = platform::toUtf8(platform::toPath(layout.runner).filename());

  explicit BuiltPort(const std::string& at = "") : FakePort(myPort(at)) {
    // The same r1 stands in the build marker written below. That agreement makes the game count as
    // up to date, and a test breaks it by writing r2.
    writeTextFile(port + "/SOURCE_REVISION", "r1\n");
    // SLUS_900.11 and MOVIE.PSS are not covered by `disc_files`, so they must be missing from the
    // package; DATA is taken with its subfolder.
    for (const char* name :
         {"SLUS_900.11", "SYSTEM.CNF", "DATA/MEADOW.DAT", "DATA/deep/RIVER.DAT", "MOVIE.PSS"})
      writeTextFile(disc + "/" + name, std::string("bytes of ") + name);
    // Exactly 1 MiB, large enough to count as a built game; the eleven bytes of "placeholder" used
    // further down are not.
    writeRunner(std::string(1 << 20, 'g'));
    const std::string beside = layout.runtimeBuildDir;
    writeTextFile(beside + "/achievements.toml", "[lantern]\n");
    writeTextFile(beside + "/prompts/up.svg", "<svg/>");
    writeTextFile(beside + "/prompts/pad/start.svg", "<svg></svg>");
    // What stays with the port.
    writeTextFile(beside + "/portable.txt", "the build's own\n");
    writeTextFile(beside + "/CMakeFiles/runner.o", "object");
    writeTextFile(layout.vuCompiler, "vu compiler");
    writeTextFile(beside + "/config/vu_learn/vu1_learn_grass.bin", "recorded here");
    writeTextFile(layout.generatedDir + "/vorl_game.cpp", "generated");
    // Three lines: the disc the game was built from, the game's name and the port's revision.
    // Packaging finds its disc files through the first.
    writeTextFile(layout.buildMarker, disc + "\nryn\nr1\n");
  }
  // Static, since it makes the base's argument before this object has members. An empty `at`
  // leaves the place of the port to the base.
  static Shape myPort(const std::string& at) {
    Shape shape;
    shape.folder = "my port";
    shape.at = at;
    // One folder and one single file, so both ways of naming disc files are covered.
    shape.manifestExtra = "[package]\ndisc_files = \"DATA, SYSTEM.CNF\"\n";
    return shape;
  }

  void writeRunner(const std::string& bytes) const {
    writeTextFile(layout.runner, bytes);
    // Writing the bytes does not make the file a program. The permission is added because the
    // tests check that it reaches the package.
    std::error_code ec;
    fs::permissions(platform::toPath(layout.runner), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  testing_support::Outcome package(const std::vector<std::string>& more = {},
                                   const std::vector<std::string>& env = {}) const {
    // `more` goes after the fixed arguments, which is where the tests add `--out` and its value.
    std::vector<std::string> args{"--package", "--source", port};
    args.insert(args.end(), more.begin(), more.end());
    return runProgram(vorlBuild, args, env);
  }
  Lines expectedFiles() const {
    // Nine files, the number the messages below count with. `portable.txt` and the instructions
    // are written by the packaging itself; the rest is copied from the build and the disc.
    Lines files{"achievements.toml",     "disc/DATA/MEADOW.DAT", "disc/DATA/deep/RIVER.DAT",
                "disc/SYSTEM.CNF",       builder::howToPlayFile, "portable.txt",
                "prompts/pad/start.svg", "prompts/up.svg",       runnerName};
    // Sorted here because the places of the runner and of the instructions depend on names that
    // the test does not spell out.
    std::sort(files.begin(), files.end());
    return files;
  }
};

std::string describe(const testing_support::Outcome& o) {
  return "status " + std::to_string(o.status) + "\n" + o.out + o.err;
}

TEST(Package, fillsTheHostsDistFolderWithTheGameAndNothingThatStaysWithThePort) {
  const BuiltPort built;
  const std::string dist = built.layout.packageDir;
  EXPECT_EQ(dist, built.port + (kWindows ? "/dist/windows" : "/dist/linux"));
  const auto first = built.package();
  ASSERT_EQ(first.status, 0) << describe(first);
  EXPECT_EQ(first.err, "");
  // The complete output, which fixes the order of the lines as well: the count of files comes
  // before any copying, and progress reaches 1.000 as the last line.
  EXPECT_EQ(builder::splitLines(first.out),
            (Lines{"Packaging " + built.layout.runner + " into " + dist, "progress 0.000 Package",
                   "the package holds 9 file(s)", "copied 9, left 0 alone", "Packaged " + dist,
                   "progress 1.000 Ready"}));
  // An equal list means nothing is missing and nothing extra came along, such as `CMakeFiles`, the
  // VU compiler or the recordings.
  EXPECT_EQ(filesBelow(dist), built.expectedFiles());
  EXPECT_EQ(readTextFile(dist + "/" + built.runnerName), readTextFile(built.layout.runner));
  EXPECT_TRUE(platform::fileIsExecutable(dist + "/" + built.runnerName));
  EXPECT_EQ(readTextFile(dist + "/prompts/pad/start.svg"), "<svg></svg>");
  EXPECT_EQ(readTextFile(dist + "/disc/DATA/deep/RIVER.DAT"), "bytes of DATA/deep/RIVER.DAT");
  // The build's folder has a `portable.txt` of its own with other words, so this shows that the
  // package gets the written one and not a copy.
  EXPECT_EQ(
      readTextFile(dist + "/portable.txt"),
      "This folder is self-contained: settings, saves and generated\nprompt art stay beside the game.\n");
  EXPECT_NE(readTextFile(dist + "/" + builder::howToPlayFile).find("Start it by opening " + built.runnerName),
            std::string::npos);
  // The log of the port has the run; the work folder is gone.
  EXPECT_NE(readTextFile(built.layout.log).find("Packaged " + dist), std::string::npos);
  // The folder in which the package is prepared, inside the build folder.
  EXPECT_FALSE(builder::somethingAt(built.layout.buildDir + "/.vorl-package"));

  // Again, unchanged: nothing is written (the times set long ago stay), and
  // what the player's copy keeps in the folder stays too.
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3);
  std::vector<fs::file_time_type> stamps;  // as the file system keeps them
  // Each time is set and read back at once, because a file system may round it; comparing with
  // `longAgo` itself could fail without any file being written.
  for (const std::string& file : built.expectedFiles()) {
    fs::last_write_time(platform::toPath(dist + "/" + file), longAgo);
    stamps.push_back(fs::last_write_time(platform::toPath(dist + "/" + file)));
  }
  // Not part of the package and unknown to it: a new run has to leave such files alone.
  writeTextFile(dist + "/config/settings.ini", "volume = 3\n");
  const auto second = built.package();
  ASSERT_EQ(second.status, 0) << describe(second);
  // All nine are recognised as unchanged, which the time stamps then confirm file by file.
  EXPECT_NE(second.out.find("\ncopied 0, left 9 alone\n"), std::string::npos) << second.out;
  for (std::size_t i = 0; i < stamps.size(); ++i)
    EXPECT_EQ(fs::last_write_time(platform::toPath(dist + "/" + built.expectedFiles()[i])), stamps[i])
        << built.expectedFiles()[i];
  EXPECT_EQ(readTextFile(dist + "/config/settings.ini"), "volume = 3\n");

  // A changed file of the game is the one written.
  writeTextFile(built.layout.runtimeBuildDir + "/achievements.toml", "[lantern]\n[tower]\n");
  const auto third = built.package();
  ASSERT_EQ(third.status, 0) << describe(third);
  // One changed file gives 1 copied and 8 left, so each file is judged by itself and one change
  // does not renew the whole folder.
  EXPECT_NE(third.out.find("\ncopied 1, left 8 alone\n"), std::string::npos) << third.out;
  EXPECT_EQ(readTextFile(dist + "/achievements.toml"), "[lantern]\n[tower]\n");
}

// A port beyond Windows' MAX_PATH is packaged whole: the walks of the built
// game's folder and of the disc reach it, and nothing of the current folder
// (which the Windows runtime would list instead) comes along.
TEST(Package, aDeepPortIsPackagedWhole) {
  TempDir deep;
  writeTextFile(deep / "cwd/marker_in_cwd.txt", "cwd");
  const testing_support::ScopedCurrentFolder cwd(deep / "cwd");
  std::string at = deep / "Jos\xC3\xA9";
  // Seven folders, a to g, of 41 characters with their separator make 287. With 6 bytes for the
  // accented name and 8 for "/my port" that is 301 before the temporary folder is added.
  for (char c = 'a'; c < 'h'; ++c) at += "/" + std::string(40, c);
  const BuiltPort built(at + "/my port");
  // Makes sure that the path is long enough for the test to mean something.
  ASSERT_GT(built.port.size(), 300u);
  const auto packaged = built.package();
  ASSERT_EQ(packaged.status, 0) << describe(packaged);
  EXPECT_EQ(filesBelow(built.layout.packageDir), built.expectedFiles());
  EXPECT_EQ(readTextFile(built.layout.packageDir + "/disc/DATA/deep/RIVER.DAT"),
            "bytes of DATA/deep/RIVER.DAT");
}

TEST(Package, onlyABuiltUpToDateGameIsPackagedAndOtherwiseNothingIsTouched) {
  const std::string notBuilt =
      "error: the game is not built yet: run vorl_build --prepare --game <disc image> first\n";
  const std::string older =
      "error: the game was built from an older version of the port: run vorl_build --play (which builds it "
      "again) or vorl_build --prepare --game <disc image> first\n";
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing; `says` refers to one of
    // the two strings above, which outlive the cases.
    void (*spoil)(const BuiltPort&);
    const std::string& says;
  };
  // A missing build and a runner too small to be a game get the same message. For the third the
  // game is there but its marker says r1 while the port says r2.
  const Case cases[] = {
      {"never built", [](const BuiltPort& b) { fs::remove_all(platform::toPath(b.layout.buildDir)); },
       notBuilt},
      {"the placeholder stands there", [](const BuiltPort& b) { b.writeRunner("placeholder"); }, notBuilt},
      {"the port was updated", [](const BuiltPort& b) { writeTextFile(b.port + "/SOURCE_REVISION", "r2\n"); },
       older},
  };
  for (const Case& c : cases) {
    const BuiltPort built;
    c.spoil(built);
    // Taken after the port was spoiled, so it is the state that the refused runs have to leave
    // untouched.
    const Lines before = filesBelow(built.port);
    // The default folder, a named folder and an archive: the check must come before the
    // destination is looked at.
    for (const std::vector<std::string>& out :
         {std::vector<std::string>{}, std::vector<std::string>{"--out", built.tmp / "copy"},
          std::vector<std::string>{"--out", built.tmp / "copy.tar.gz"}}) {
      const auto o = built.package(out);
      EXPECT_EQ(o.status, 1) << c.name << "\n" << describe(o);
      EXPECT_EQ(o.err, c.says) << c.name;
      // Not even the "Packaging" line is printed, which shows that the refusal comes before the
      // work begins.
      EXPECT_EQ(o.out, "") << c.name;
    }
    EXPECT_EQ(filesBelow(built.port), before) << c.name;
    EXPECT_FALSE(builder::somethingAt(built.tmp / "copy")) << c.name;
    EXPECT_FALSE(builder::somethingAt(built.tmp / "copy.tar.gz")) << c.name;
  }
}

TEST(Package, aPlaceThatCannotOrMustNotBeWrittenIsOneClearLine) {
  const BuiltPort built;
  writeTextFile(built.tmp / "a file", "mine");
  writeTextFile(built.tmp / "documents/letter.txt", "mine");
  // A folder that carries an archive's name: the ending asks for a .zip, and the folder must be
  // neither replaced nor filled.
  fs::create_directories(platform::toPath(built.tmp / "folder.zip"));
  // A link to the build folder: what lies below it lies inside the build folder.
  std::error_code linked;
  fs::create_directories(platform::toPath(built.tmp / "pk"));
  // Takes an error code because not every system lets a user make links. If it fails, the two
  // cases that need the link are left out and the others still run.
  fs::create_directory_symlink(platform::toPath(built.layout.buildDir),
                               platform::toPath(built.tmp / "pk/tobuild"), linked);
  struct Case {
    const char* name;
    std::string out;
    std::string says;
  };
  // The `says` texts are parts of the message and are searched for, since the full line also names
  // temporary paths.
  std::vector<Case> cases = {
      {"below a file", built.tmp / "a file/game", "cannot create the folder "},
      {"a file", built.tmp / "a file", " is a file, not a folder"},
      {"a folder of other files", built.tmp / "documents",
       " already holds other files: give a new or empty folder"},
      {"inside the build folder", built.layout.buildDir + "/copy", " lies inside the port's build folder"},
      {"an archive's name held by a folder", built.tmp / "folder.zip",
       " is a folder: give the archive's own name"},
      {"an archive below a file", built.tmp / "a file/game.tar.gz", "cannot write the archive"},
      {"an archive kind it does not make", built.tmp / "ryn.tar.bz2",
       "ryn.tar.bz2 names a .tar.bz2 archive, which vorl_build does not make: give a name ending in .zip or "
       ".tar.gz, or a folder"},
  };
  if (!linked) {
    // Written through the link these paths do not begin with the build folder's name. They are
    // refused because the link is resolved before the comparison.
    cases.push_back({"the work folder, through a link to the build folder",
                     built.tmp / "pk/tobuild/.vorl-package", " lies inside the port's build folder"});
    cases.push_back({"inside the build folder through a link", built.tmp / "pk/tobuild/pkg",
                     " lies inside the port's build folder"});
  }
  const std::string failed = "error: the game could not be packaged: ";
  for (const Case& c : cases) {
    const auto o = built.package({"--out", c.out});
    EXPECT_EQ(o.status, 1) << c.name << "\n" << describe(o);
    EXPECT_EQ(o.err.rfind(failed, 0), 0u) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
    // The first line feed is also the last character, so the error is a single line.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.name << ": one line";
    // Unlike the refusals for a game not built, these come after the run has announced its first
    // step; the end of the progress must then never appear.
    EXPECT_NE(o.out.find("\nprogress 0.000 Package\n"), std::string::npos) << c.name << "\n" << o.out;
    EXPECT_EQ(o.out.find("progress 1.000"), std::string::npos) << c.name << "\n" << o.out;
  }
  // After all the failures together, the files and folders that were in the way still hold what
  // they held.
  EXPECT_EQ(readTextFile(built.tmp / "a file"), "mine");
  EXPECT_EQ(filesBelow(built.tmp / "documents"), Lines{"letter.txt"});
  EXPECT_EQ(filesBelow(built.tmp / "folder.zip"), Lines{});
  EXPECT_FALSE(builder::somethingAt(built.layout.buildDir + "/copy"));
  // This is where `tobuild/pkg` would have landed once the link was followed.
  EXPECT_FALSE(builder::somethingAt(built.layout.buildDir + "/pkg"));
  EXPECT_FALSE(builder::somethingAt(built.tmp / "ryn.tar.bz2"));
}

// The progress protocol's lines are one line each, whatever the folder is called.
TEST(Package, aLineFeedInTheFolderNameKeepsTheProtocolOneLineALine) {
  if (kWindows) GTEST_SKIP() << "Windows names hold no line feed";
  const BuiltPort built;
  // The second half of the name is itself a valid progress line. Printed as it is, it would tell a
  // reader of the protocol that the work had ended.
  const std::string out = built.tmp / "copy\nprogress 1.000 Ready";
  const auto o = built.package({"--out", out});
  ASSERT_EQ(o.status, 0) << describe(o);
  // In the output the line feed appears as a backslash and an n, so the one real "Ready" line is
  // the last.
  EXPECT_NE(o.out.find("\nPackaged " + built.tmp / "copy\\nprogress 1.000 Ready\nprogress 1.000 Ready\n"),
            std::string::npos)
      << o.out;
  // The replacement is for display alone: the folder on disk has the line feed in its name.
  EXPECT_TRUE(builder::somethingAt(out + "/portable.txt"));
}

TEST(Package, discFilesComeOnlyFromTheDiscAndMustBeThere) {
  struct Case {
    const char* name;
    std::string discFiles;
    std::string says;
  };
  // Shared by the three cases whose path leaves the disc; a name that stays on the disc but is
  // missing gets another message, which gives the name.
  const std::string manifestFault = "which is no place on the disc; the port needs fixing";
  // "DATA/../../secrets.txt" starts with a proper disc folder, then goes down one step and up two.
  // Looking at the first part of the path alone would let it through.
  const Case cases[] = {
      {"above the disc", "DATA, ../secrets.txt", manifestFault},
      {"above it after a turn", "DATA/../../secrets.txt", manifestFault},
      {"absolute", platform::toUtf8(fs::absolute(platform::toPath("secrets.txt"))), manifestFault},
      {"missing from the disc", "DATA, LEVELS", "the disc file LEVELS the game reads is not in "},
  };
  for (const Case& c : cases) {
    const BuiltPort built;
    // The disc is a folder beside this file, so "../secrets.txt" names something that exists. The
    // refusal therefore cannot be for a missing file.
    writeTextFile(built.tmp / "secrets.txt", "not the game's");
    // Added to the game's own manifest, whose list takes effect although the port's manifest has
    // one too.
    writeTextFile(built.port + "/games/ryn/game.toml", readTextFile(built.port + "/games/ryn/game.toml") +
                                                           "disc_files = \"" + c.discFiles + "\"\n");
    const auto o = built.package();
    EXPECT_EQ(o.status, 1) << c.name << "\n" << describe(o);
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.name << ": " << o.err;
    // DATA is fine in two of the cases, but no part of a package is made when another entry is
    // refused.
    EXPECT_FALSE(builder::somethingAt(built.layout.packageDir)) << c.name;
  }
}

TEST(Package, aLinkIsNeverFollowedOutOfTheDiscOrThePackage) {
  if (kWindows) GTEST_SKIP() << "links are made here with the POSIX calls";
  {
    const BuiltPort built;
    writeTextFile(built.tmp / "elsewhere/secrets.txt", "not the game's");
    // The link is itself what the manifest names. Leaving it out quietly would give a game without
    // files it reads, so this is an error.
    fs::create_directory_symlink(platform::toPath(built.tmp / "elsewhere"),
                                 platform::toPath(built.disc + "/LINKED"));
    writeTextFile(built.port + "/games/ryn/game.toml",
                  readTextFile(built.port + "/games/ryn/game.toml") + "disc_files = \"LINKED\"\n");
    const auto o = built.package();
    EXPECT_EQ(o.status, 1) << describe(o);
    EXPECT_NE(o.err.find("is a link in " + built.disc + "; a package never follows one out of the disc"),
              std::string::npos)
        << o.err;
  }
  {
    // A link inside a folder that is copied is left out.
    const BuiltPort built;
    writeTextFile(built.tmp / "elsewhere/secrets.txt", "not the game's");
    // Here the manifest names DATA and the link merely lies inside it; the same goes for the
    // prompt below. Both are passed over and the package succeeds.
    fs::create_directory_symlink(platform::toPath(built.tmp / "elsewhere"),
                                 platform::toPath(built.disc + "/DATA/elsewhere"));
    fs::create_symlink(platform::toPath(built.tmp / "elsewhere/secrets.txt"),
                       platform::toPath(built.layout.runtimeBuildDir + "/prompts/secrets.txt"));
    // A package folder whose prompts folder leads elsewhere gets a folder of its own.
    const std::string dist = built.layout.packageDir;
    // The folder is given an earlier package's file, as one holding just foreign files would be
    // refused.
    writeTextFile(dist + "/portable.txt", "an earlier package");
    fs::create_directory_symlink(platform::toPath(built.tmp / "elsewhere"),
                                 platform::toPath(dist + "/prompts"));
    const auto o = built.package();
    ASSERT_EQ(o.status, 0) << describe(o);
    EXPECT_EQ(filesBelow(dist), built.expectedFiles());
    // The link has been replaced by a real folder; writing the prompts through it would have put
    // them into `elsewhere`.
    EXPECT_FALSE(fs::is_symlink(platform::toPath(dist + "/prompts")));
    // Still its one file, so nothing was written through the links.
    EXPECT_EQ(filesBelow(built.tmp / "elsewhere"), Lines{"secrets.txt"});
  }
}

TEST(Package, thePortsInstallRulesComeFirstAndTheirFailureIsReported) {
  {
    const BuiltPort built;
    // The presence of this file is what makes the packaging call CMake's install step; the other
    // tests have none and so skip it.
    writeTextFile(built.layout.buildDir + "/cmake_install.cmake", "# the port's rules\n");
    // $1 --install, $2 the build folder, $3 --prefix, $4 where to install.
    installHelper(testing_support::withoutExecutableSuffix(built.layout.fetchedCmake),
                  "when $1 --install write $4/" + built.runnerName + " the game as the rules install it\n" +
                      "when $1 --install write $4/licences/game.txt L\n");
    const auto o = built.package();
    ASSERT_EQ(o.status, 0) << describe(o);
    // Two files, the runner and the licence. They are counted apart from those the packaging
    // gathers itself.
    EXPECT_NE(o.out.find("\nthe port's install rules put 2 file(s) in the package\n"), std::string::npos)
        << o.out;
    const std::string dist = built.layout.packageDir;
    Lines files = built.expectedFiles();
    files.push_back("licences/game.txt");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(filesBelow(dist), files);
    // The rules and the build both supply a runner, and the one from the rules is kept.
    EXPECT_EQ(readTextFile(dist + "/" + built.runnerName), "the game as the rules install it");
  }
  {
    const BuiltPort built;
    writeTextFile(built.layout.buildDir + "/cmake_install.cmake", "# the port's rules\n");
    installHelper(testing_support::withoutExecutableSuffix(built.layout.fetchedCmake),
                  "line no such file\nexit 3\n");
    const auto o = built.package();
    EXPECT_EQ(o.status, 1) << describe(o);
    // The exit code 3 of the helper is carried into the message, while the command itself ends
    // with 1.
    EXPECT_EQ(
        o.err,
        "error: the game could not be packaged: the port's install rules failed (exit 3). Everything it "
        "printed is in the log.\n");
    EXPECT_NE(o.out.find("\nno such file\n"), std::string::npos) << o.out;
    // The failed rules stop the run before the dist folder is created.
    EXPECT_FALSE(builder::somethingAt(built.layout.packageDir));
  }
}

TEST(Package, anArchiveIsWrittenWholeBesideAndRenamedOrNotAtAll) {
  if (kWindows) GTEST_SKIP() << "Wine has no tar.exe to write archives with";
  const BuiltPort built;
  struct Case {
    const char* out;
    // "@" stands for the archive and "#" for the folder to unpack into; the loop below fills them
    // in.
    std::vector<std::string> unpack;  // the archive and the folder are added
  };
  const Case cases[] = {
      {"copies/ryn.tar.gz", {"tar", "-xzf", "@", "-C", "#"}},
      {"copies/ryn.zip", {"unzip", "-q", "@", "-d", "#"}},
  };
  for (const Case& c : cases) {
    // scripts/test-all.sh installs zip and unzip; a machine without them packs no .zip.
    if (c.unpack[0] == "unzip" && !platform::commandExists("zip")) continue;
    const std::string archive = built.tmp / c.out;
    // An older file under the same name has to be replaced, not refused or added to.
    writeTextFile(archive, "an older copy");
    const auto o = built.package({"--out", archive});
    ASSERT_EQ(o.status, 0) << c.out << "\n" << describe(o);
    EXPECT_NE(o.out.find("Packaged " + archive + "\nprogress 1.000 Ready\n"), std::string::npos) << o.out;
    // The archive is built under this name and renamed when complete, so the leftover would mean
    // the last step was missed.
    EXPECT_FALSE(builder::somethingAt(archive + ".part")) << c.out;
    // Asking for an archive must not fill the usual dist folder on the way.
    EXPECT_FALSE(builder::somethingAt(built.layout.packageDir)) << c.out;
    const std::string unpacked = built.tmp / (std::string("unpacked ") + c.out);
    fs::create_directories(platform::toPath(unpacked));
    // Leaves out the first entry, the name of the program, which is passed on its own.
    std::vector<std::string> args(c.unpack.begin() + 1, c.unpack.end());
    for (std::string& arg : args) arg = arg == "@" ? archive : arg == "#" ? unpacked : arg;
    const auto opened = runProgram(c.unpack[0], args);
    ASSERT_EQ(opened.status, 0) << c.out << "\n" << describe(opened);
    // Paths are compared from the top of the unpacked folder, so the archive holds the files
    // directly and not inside a folder of its own.
    EXPECT_EQ(filesBelow(unpacked), built.expectedFiles()) << c.out;
    EXPECT_EQ(readTextFile(unpacked + "/" + built.runnerName), readTextFile(built.layout.runner)) << c.out;
    // The permission to run has to survive packing and unpacking.
    EXPECT_TRUE(platform::fileIsExecutable(unpacked + "/" + built.runnerName)) << c.out;
  }

  // Without the program that packs it, the archive already there stays as it was.
  const std::string archive = built.tmp / "copies/ryn.zip";
  writeTextFile(archive, "an older copy");
  // A PATH that leads to no folder hides zip even where it is installed, so the test behaves the
  // same on any machine.
  const auto o = built.package({"--out", archive}, {"PATH=" + built.tmp / "no programs here"});
  EXPECT_EQ(o.status, 1) << describe(o);
  EXPECT_EQ(
      o.err,
      "error: the game could not be packaged: packing a .zip needs the program zip, which is not installed: "
      "install it (on Debian: apt-get install zip), or package into a folder or a .tar.gz\n");
  // The old archive is not touched before a new one is complete, so a failure costs the user
  // nothing.
  EXPECT_EQ(readTextFile(archive), "an older copy");
  EXPECT_FALSE(builder::somethingAt(archive + ".part"));
}

TEST(Package, whatOutNamesDecidesTheKind) {
  // Upper case counts as well. A bare "zip" has no ending, "b.gz" lacks the .tar, and a trailing
  // separator makes even "b.zip/" a folder.
  const std::pair<const char*, builder::PackageKind> cases[] = {
      {"copy", builder::PackageKind::folder}, {"copy.ZIP", builder::PackageKind::zip},
      {"a/b.zip", builder::PackageKind::zip}, {"b.tar.gz", builder::PackageKind::tarGz},
      {"b.TGZ", builder::PackageKind::tarGz}, {"b.gz", builder::PackageKind::folder},
      {"zip", builder::PackageKind::folder},  {"b.zip/", builder::PackageKind::folder},
  };
  for (const auto& [out, kind] : cases) EXPECT_EQ(builder::packageKind(out), kind) << out;
}

// A PE32+ program of one section whose import table names `imports` and whose
// delay-load table names `delayed`, laid out as the format describes.
std::string peProgram(const Lines& imports, const Lines& delayed, std::uint16_t magic = 0x20b) {
  // 0x400 bytes for the headers; the single section is built apart and appended at the end.
  std::string file(0x400, '\0');
  // Writes the value with its lowest byte first, as the format wants it, and lengthens the file
  // when the place lies beyond its end.
  const auto put = [&file](std::size_t at, std::uint32_t value, int bytes) {
    if (file.size() < at + static_cast<std::size_t>(bytes))
      file.resize(at + static_cast<std::size_t>(bytes), '\0');
    for (int i = 0; i < bytes; ++i)
      file[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  // The headers follow one another: 0x80 for the signature, 0x84 for the COFF header, 0x98 for the
  // optional header. Its 240 bytes end at 0x188, where the section table starts.
  const std::uint32_t pe = 0x80, coff = pe + 4, optional = coff + 20, optionalSize = 240;
  const bool plus = magic == 0x20b;
  put(0, 'M' | ('Z' << 8), 2);
  put(0x3c, pe, 4);
  put(pe, 0x4550, 4);
  put(coff, 0x8664, 2);
  put(coff + 2, 1, 2);
  put(coff + 16, optionalSize, 2);
  put(optional, magic, 2);
  // The PE32 header is 16 bytes shorter before this point, so the number of directories sits at 92
  // instead of 108; the directories begin 4 bytes later.
  const std::uint32_t count = optional + (plus ? 108 : 92), directories = count + 4;
  put(count, 16, 4);
  const std::uint32_t sectionRva = 0x1000, sectionFile = 0x400;
  // An import entry takes 20 bytes and a delay-load entry 32, each table with one more entry of
  // zeros as its end. For two imports and one delayed name: imports at 0x1000, delayed at 0x103c,
  // names at 0x107c.
  const std::uint32_t importsAt = sectionRva,
                      delayedAt = importsAt + 20 * static_cast<std::uint32_t>(imports.size() + 1);
  std::uint32_t namesAt = delayedAt + 32 * static_cast<std::uint32_t>(delayed.size() + 1);
  // Directory 1 is the import table and 13 the delay-load table. For an empty list the entry stays
  // zero, which means the program has no such table.
  if (!imports.empty()) put(directories + 8 * 1, importsAt, 4);
  if (!delayed.empty()) put(directories + 8 * 13, delayedAt, 4);
  // Covers both tables with zeros, so the closing entries are in place without being written.
  std::string section(namesAt - sectionRva, '\0');
  // Appends the text with its closing zero and returns the address it will have once loaded.
  // `namesAt` always equals the section's address plus its size, so it must grow by exactly what
  // is appended.
  const auto name = [&section, &namesAt](const std::string& text) {
    const std::uint32_t at = namesAt;
    section += text + '\0';
    namesAt += static_cast<std::uint32_t>(text.size() + 1);
    return at;
  };
  // Does not lengthen the section as `put` does the file: it is used only within the tables, which
  // are already there.
  const auto putIn = [&section](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      section[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  // The DLL's name is at offset 12 of an import entry and at offset 4 of a delay-load entry.
  // name() has lengthened the section before putIn writes, since arguments are evaluated before
  // the call.
  for (std::size_t i = 0; i < imports.size(); ++i) putIn(20 * i + 12, name(imports[i]));
  for (std::size_t i = 0; i < delayed.size(); ++i)
    putIn(delayedAt - sectionRva + 32 * i + 4, name(delayed[i]));
  const std::uint32_t table = optional + optionalSize;
  // Size in memory, address in memory, size in the file and place in the file. A reader turns
  // address 0x1000 into file position 0x400 with these.
  put(table + 8, static_cast<std::uint32_t>(section.size()), 4);
  put(table + 12, sectionRva, 4);
  put(table + 16, static_cast<std::uint32_t>(section.size()), 4);
  put(table + 20, sectionFile, 4);
  // Brings the headers to exactly the length the section table promises, so that the appended
  // section starts at 0x400.
  file.resize(sectionFile);
  return file + section;
}

TEST(PeImports, readsTheImportAndDelayLoadTablesAndNothingOfOtherFiles) {
  TempDir tmp;
  const std::string good = peProgram({"KERNEL32.dll", "libc++.dll"}, {"libunwind.dll"});
  std::string outsideSections = good;
  // Changes the third byte of the address, from 0x107c to 0x7f107c. No section covers that, so
  // this one name is skipped and the two others are still read.
  outsideSections[0x400 + 12 + 2] = '\x7f';  // the first name's address, far past the section
  struct Case {
    const char* name;
    std::string bytes;
    Lines imports;
  };
  // The file cut at 30 bytes into its section has one whole import entry, but the name it points
  // to lies beyond the end, so nothing is found. Unreadable input gives an empty list, not an
  // error.
  const Case cases[] = {
      {"PE32+", good, {"KERNEL32.dll", "libc++.dll", "libunwind.dll"}},
      {"PE32", peProgram({"msvcrt.dll"}, {}, 0x10b), {"msvcrt.dll"}},
      {"no imports", peProgram({}, {}), {}},
      {"a name outside every section", outsideSections, {"libc++.dll", "libunwind.dll"}},
      {"cut short in its tables", good.substr(0, 0x400 + 30), {}},
      {"an ELF program",
       "\x7f"
       "ELF\x02\x01\x01" +
           std::string(200, '\0'),
       {}},
      {"another optional header", peProgram({"a.dll"}, {}, 0x107), {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const std::string path = tmp / "program.exe";
    writeTextFile(path, c.bytes);
    EXPECT_EQ(builder::peImports(path), c.imports) << c.name;
  }
  // A file that does not exist is treated like one that is no program.
  EXPECT_EQ(builder::peImports(tmp / "missing.exe"), Lines{});
}

TEST(PeImports, theRuntimeLibrariesAreThoseOfTheCompilersFolderTheProgramLoads) {
  TempDir tmp;
  const std::string bin = tmp / "llvm-mingw/bin";
  // The runner needs libc++ (named in another case), which needs libunwind;
  // KERNEL32 is the system's; the folder's other DLLs are not needed.
  writeTextFile(tmp / "runner.exe", peProgram({"KERNEL32.dll", "LIBC++.DLL"}, {}));
  writeTextFile(bin + "/libc++.dll", peProgram({"libunwind.dll", "KERNEL32.dll"}, {}));
  // The two libraries import each other, so the search has to remember what it has already taken
  // or it would never end.
  writeTextFile(bin + "/libunwind.dll", peProgram({"libc++.dll"}, {}));
  writeTextFile(bin + "/libomp.dll", peProgram({}, {}));
  // Imports libc++ but is imported by nothing: the search starts at the runner and does not look
  // at what else the folder holds.
  writeTextFile(bin + "/clang.exe", peProgram({"libc++.dll"}, {}));
  // The result has the folder's spelling, `libc++.dll`, although the runner asks for `LIBC++.DLL`.
  // libunwind is there through libc++ alone.
  EXPECT_EQ(builder::runtimeLibraries(tmp / "runner.exe", bin),
            (Lines{bin + "/libc++.dll", bin + "/libunwind.dll"}));
  // Linked statically: the system's DLLs only.
  writeTextFile(tmp / "static.exe", peProgram({"KERNEL32.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}, {}));
  EXPECT_EQ(builder::runtimeLibraries(tmp / "static.exe", bin), Lines{});
  // With no compilers' folder there is nothing to take along, and that is an empty list rather
  // than a failure.
  EXPECT_EQ(builder::runtimeLibraries(tmp / "runner.exe", tmp / "no compilers"), Lines{});
}

}  // namespace
