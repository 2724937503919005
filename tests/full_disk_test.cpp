// A disk that fills during a build: at each place a build writes (the
// extraction, the install, the port compile, the learn passes) the build ends
// with the one line that says so, leaves nothing half-done that a later build
// would take for good, and the next build, once space is freed, gets to the
// end. The port lies on a small file system of its own (SmallDisk), filled
// when the build enters the stage; tools read a flag to fail as a full disk
// makes them fail. Before a first build, a disk short of room is a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "builder/build_record.h"
#include "builder/disk.h"
#include "builder/download.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/vu.h"
#include "fake_port.h"
#include "platform/text.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::forScript;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::SmallDisk;
using testing_support::TempDir;
using testing_support::withoutExecutableSuffix;
using testing_support::writeTextFile;

namespace {

const std::string kHash = "00112233445566778899aabbccddeeff";
const std::string vorlBuild = testing_support::binPath("vorl_build");

bool exists(const std::string& path) { return testing_support::somethingAt(path); }

// The line a build that filled the disk ends with, for a folder of the port.
bool saysTheDiskIsFull(const std::string& line, const std::string& port, const std::string& then) {
  return std::regex_match(line, std::regex("the disk holding (.*) is full: free (at least [0-9]+ [MG]B|some "
                                           "space on it), then " +
                                           then)) &&
         line.rfind("the disk holding " + port, 0) == 0;
}

// A port whose every program is tool_helper, on a small disk of its own (the
// port is the disk; its toolchains lie beside it). Each program fails as a
// full disk makes it fail while the flag file exists.
struct FullDiskPort {
  SmallDisk disk{"64m"};
  FakePort fake{onTheDisk(disk.path())};
  const std::string& port = fake.port;
  const std::string& image = fake.image;
  const std::string flag = fake.tmp / "full", cmakeArgs = fake.tmp / "cmake";
  const builder::PortLayout& layout = fake.layout;
  builder::Recipe& recipe = fake.recipe;

  static FakePort::Shape onTheDisk(const std::string& folder) {
    FakePort::Shape shape = FakePort::withoutToolchains();
    shape.at = folder;
    shape.manifestExtra = "[vu1]\nlearn_passes = 1\n[build]\nspace_mb = 5\n";
    return shape;
  }

  FullDiskPort() {
    const std::string full = "ifexists " + forScript(flag) + " ";
    // The linked game: the runner that the port compile leaves.
    const std::string game = installHelper(fake.tmp / "game", "");
    {
      std::ofstream out(platform::toPath(game), std::ios::binary | std::ios::app);
      out << std::string(1 << 20, '\0');
    }
    const std::string runnerInBuild = layout.runner.substr(layout.buildDir.size());
    fake.placeToolchains(
        "args " + forScript(cmakeArgs) + "\n" + full +
        "when $4 ps2EntryRunner err ninja: error: " + "writing runner.o: No space left on device\\n\n" +
        full + "when $4 ps2EntryRunner exit 1\nwhen $4 ps2EntryRunner copy " + forScript(game) + " $2" +
        runnerInBuild + "\n");
    installHelper(withoutExecutableSuffix(layout.discTool),
                  "when $1 check line boot hash: " + kHash + "\n" + full +
                      "when $1 extract err vorl_iso: cannot write into $3: No space left on device\\n\n" +
                      full + "exit 1\nwhen $1 extract write $3/SLUS_900.11 elf\n");
    installHelper(withoutExecutableSuffix(layout.recompiler),
                  "write build/generated/a.cpp new code\nwrite build/generated/a.h new header\n");
    installHelper(withoutExecutableSuffix(layout.vuCompiler),
                  "write $1/vu1_programs.cpp r\nwrite $1/vu1p_a.cpp a\n");
    // A game that records nothing and says nothing of why once the disk is full.
    writeTextFile(withoutExecutableSuffix(layout.runner) + ".script",
                  full + "exit 0\nifenv VORL_VU1_LEARN write vu1_learn_a.bin a\n");
  }

  // One build; when it enters `fullAt`, the disk fills (if `fill`) and the
  // tools fail as on a full disk. The lines it said.
  bool build(int fullAt, bool fill, std::vector<std::string>& lines) {
    lines.clear();
    builder::Callbacks callbacks;
    callbacks.onLine = [&lines](const std::string& line) { lines.push_back(line); };
    callbacks.onStep = [&, fullAt, fill](int stage) {
      if (stage != fullAt) return;
      if (fill) disk.fill();
      writeTextFile(flag, "");
    };
    return builder::run(port, image, recipe, {}, callbacks);
  }

  void freeSpace() {
    disk.free();
    fs::remove(platform::toPath(flag));
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(FullDisk, atEachPlaceTheBuildSaysSoAndTheNextOneReachesTheEnd) {
  struct Place {
    const char* what;
    int stage;
    bool fill;  // false: only the tool says the disk is full
    std::function<void(FullDiskPort&)> arrange;
    // After the failed build, then after the next one.
    std::function<void(FullDiskPort&, const std::vector<std::string>&)> failed, recovered;
  };
  const Place places[] = {
      {"the extraction", 3, true,
       [](FullDiskPort& p) {
         // A disc of another image is there: its stamp must not outlive it.
         writeTextFile(p.port + "/build/disc/SLUS_900.11", "other elf");
         writeTextFile(p.port + "/build/disc/.vorl-extracted", "/other.iso|1|2");
       },
       [](FullDiskPort& p, const std::vector<std::string>& lines) {
         EXPECT_FALSE(exists(p.port + "/build/disc/.vorl-extracted"));
         EXPECT_NE(joined(lines).find("extracting the disc failed (exit 1)."), std::string::npos);
       },
       [](FullDiskPort& p, const std::vector<std::string>&) {
         EXPECT_EQ(readTextFile(p.port + "/build/disc/.vorl-extracted"), builder::extractionStamp(p.image));
         EXPECT_EQ(readTextFile(p.port + "/build/disc/SLUS_900.11"), "elf");
       }},
      {"the install", 5, true,
       [](FullDiskPort& p) { writeTextFile(p.layout.runnerSourceDir + "/a.cpp", "old code"); },
       [](FullDiskPort& p, const std::vector<std::string>& lines) {
         // Whole or not there: never a part of the new file.
         EXPECT_EQ(readTextFile(p.layout.runnerSourceDir + "/a.cpp"), "old code");
         EXPECT_FALSE(exists(p.layout.runnerSourceDir + "/a.cpp.tmp"));
         EXPECT_FALSE(exists(p.layout.runtimeIncludeDir + "/a.h"));
         EXPECT_FALSE(exists(p.layout.runtimeIncludeDir + "/a.h.tmp"));
         EXPECT_NE(joined(lines).find("could not install "), std::string::npos);
       },
       [](FullDiskPort& p, const std::vector<std::string>&) {
         EXPECT_EQ(readTextFile(p.layout.runnerSourceDir + "/a.cpp"), "new code");
         EXPECT_EQ(readTextFile(p.layout.runtimeIncludeDir + "/a.h"), "new header");
       }},
      {"the port compile, the disk full before it starts", 6, true, [](FullDiskPort&) {},
       [](FullDiskPort& p, const std::vector<std::string>& lines) {
         // No compile starts without its marker on the disk.
         EXPECT_NE(joined(lines).find("cannot write " + p.layout.compilingMarker + "\n"), std::string::npos);
         for (const auto& run : readArgRecords(p.cmakeArgs))
           EXPECT_FALSE(run.size() > 3 && run[0] == "--build" && run[3] == "ps2EntryRunner");
       },
       [](FullDiskPort& p, const std::vector<std::string>&) {
         EXPECT_TRUE(builder::usableRunner(p.layout.runner));
       }},
      {"the port compile, the compiler out of space", 6, false, [](FullDiskPort&) {},
       [](FullDiskPort& p, const std::vector<std::string>&) {
         // What it half wrote is cleaned by the next build.
         EXPECT_TRUE(exists(p.layout.compilingMarker));
       },
       [](FullDiskPort& p, const std::vector<std::string>& lines) {
         EXPECT_EQ(lines.front(), "an earlier build was interrupted; rebuilding what it touched");
         // Its first compile, the tools', cleans first.
         const auto runs = readArgRecords(p.cmakeArgs);
         ASSERT_GT(runs.size(), 1u);
         EXPECT_EQ(runs[1].back(), "--clean-first");
         EXPECT_FALSE(exists(p.layout.compilingMarker));
         EXPECT_FALSE(exists(p.layout.interruptedMarker));
       }},
      {"the learn passes", 7, true,
       [](FullDiskPort& p) { writeTextFile(p.layout.playedDir + "/vu1_learn_p.bin", "played"); },
       [](FullDiskPort& p, const std::vector<std::string>&) {
         EXPECT_FALSE(exists(p.layout.learnedMarker));
         EXPECT_EQ(readTextFile(p.layout.playedDir + "/vu1_learn_p.bin"), "played");
       },
       [](FullDiskPort& p, const std::vector<std::string>&) {
         EXPECT_EQ(readTextFile(p.layout.learnedMarker), "complete\n");
         EXPECT_EQ(readTextFile(p.layout.playedDir + "/vu1_learn_p.bin"), "played");
       }},
  };
  for (const Place& place : places) {
    FullDiskPort p;
    SCOPED_TRACE(std::string(place.what) + " on " + p.disk.what());
    ASSERT_TRUE(p.recipe.ok) << p.recipe.error;
    place.arrange(p);
    std::vector<std::string> lines;
    ASSERT_FALSE(p.build(place.stage, place.fill, lines)) << joined(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(saysTheDiskIsFull(lines.back(), p.port, "build again")) << joined(lines);
    place.failed(p, lines);

    p.freeSpace();
    fs::remove(platform::toPath(p.cmakeArgs));
    EXPECT_TRUE(p.build(-1, false, lines)) << joined(lines);
    place.recovered(p, lines);
  }
}

// Installs tool_helper programs for the port's tools, so that a build through
// vorl_build reaches the disc: the disc tool's script is given.
void installTools(const std::string& port, const std::string& discTool) {
  const builder::PortLayout layout(port);
  installHelper(withoutExecutableSuffix(layout.discTool), discTool);
  installHelper(withoutExecutableSuffix(layout.recompiler), "");
  installHelper(withoutExecutableSuffix(layout.vuCompiler), "");
}

// Through vorl_build: the one line on standard error and status 1, for a build
// and for an optimize whose tool ran out of space.
TEST(FullDisk, vorlBuildEndsWithOneLineAndStatus1) {
  FakePort fake;
  const std::string build = builder::PortLayout(fake.port).buildDir;
  installTools(fake.port,
               "when $1 check line boot hash: " + kHash +
                   "\nwhen $1 extract err vorl_iso: cannot write: No space left on device\\n\nwhen $1 "
                   "extract exit 1\n");
  const testing_support::Outcome prepared =
      runProgram(vorlBuild, {"--prepare", "--game", fake.image, "--id", "ryn", "--source", fake.port});
  EXPECT_EQ(prepared.status, 1);
  EXPECT_EQ(prepared.err, "error: the build did not finish: the disk holding " + build +
                              " is full: free some space on it, then build again\n");
  EXPECT_FALSE(exists(build + "/disc/.vorl-extracted"));

  // An optimize: the recording waits in the store, still to compile.
  const builder::PortLayout layout(fake.port);
  writeTextFile(layout.cmakeCache, "CMAKE_GENERATOR:INTERNAL=Ninja\n");
  installHelper(withoutExecutableSuffix(layout.vuCompiler),
                "err vu1_recomp: No space left on device\\n\nexit 1\n");
  const std::string recording = layout.portPlayedDirs[0] + "/vu1_learn_p.bin";
  writeTextFile(recording, "played");
  const std::vector<std::string> isolated{"XDG_CONFIG_HOME=" + fake.tmp / "config",
                                          "APPDATA=" + fake.tmp / "appdata", "HOME=" + fake.tmp / "home"};
  const testing_support::Outcome optimized =
      runProgram(vorlBuild, {"--optimize", "--source", fake.port}, isolated);
  EXPECT_EQ(optimized.status, 1);
  EXPECT_EQ(optimized.err, "error: the VU programs could not be compiled: the disk holding " + build +
                               " is full: free some space on it, then try again\n");
  EXPECT_TRUE(builder::vuRecordingsPending(fake.port));
  EXPECT_EQ(readTextFile(layout.playedDir + "/vu1_learn_p.bin"), "played");
}

// An estimate, so a warning and never a refusal; before a port's first build only.
TEST(FullDisk, aFirstBuildOnADiskShortOfRoomIsWarned) {
  FakePort fake;
  const std::string manifest = fake.port + "/games/ryn/game.toml";
  writeTextFile(manifest, readTextFile(manifest) + "[build]\nspace_mb = 999999999\n");
  const std::vector<std::string> prepare{"--prepare", "--game",   fake.image, "--id",
                                         "ryn",       "--source", fake.port};
  const testing_support::Outcome first = runProgram(vorlBuild, prepare);
  EXPECT_EQ(first.status, 1);
  std::smatch warning;
  ASSERT_TRUE(std::regex_search(first.err, warning, std::regex("^warning: ([^\n]*)\n"))) << first.err;
  const std::string said = warning[1].str();
  EXPECT_EQ(said.rfind("the disk holding " + fake.port + " has ", 0), 0u) << said;
  EXPECT_TRUE(
      std::regex_search(said, std::regex(" has [0-9]+ [MG]B free, and building this game likely needs about "
                                         "1000000 GB; free some space first, or the build may stop when "
                                         "the disk is full$")))
      << said;
  // It went on: the build failed where the fake port fails.
  EXPECT_NE(first.err.find("error: the build did not finish: missing "), std::string::npos) << first.err;

  writeTextFile(builder::PortLayout(fake.port).buildMarker, fake.image + "\nryn\n\n");
  const testing_support::Outcome later = runProgram(vorlBuild, prepare);
  EXPECT_EQ(later.err.find("warning:"), std::string::npos) << later.err;
}

TEST(FullDisk, whatCountsAsAToolSayingTheDiskIsFull) {
  const std::pair<const char*, bool> cases[] = {
      {"ninja: error: writing x.o: No space left on device", true},
      {"C:\\x.obj: There is not enough space on the disk.", true},
      {"tar: y: Cannot write: Disk quota exceeded", true},
      {"lld: error: failed to write output: no space on device", true},
      {"write error: ENOSPC", true},
      {"warning: the space between tokens", false},
      {"compiling space.cpp", false},
      {"", false},
  };
  for (const auto& [line, full] : cases) EXPECT_EQ(builder::saysDiskFull(line), full) << line;
  EXPECT_EQ(builder::sizeText(1, true), "1 MB");
  EXPECT_EQ(builder::sizeText(40'000'001, true), "41 MB");
  EXPECT_EQ(builder::sizeText(1'500'000'000, true), "2 GB");
  EXPECT_EQ(builder::sizeText(1'500'000'000, false), "1 GB");
  EXPECT_EQ(builder::sizeText(999'000'000, false), "999 MB");
  EXPECT_TRUE(builder::isFullDiskLine(builder::fullDiskLine("/p/build", 0, "build again")));
  EXPECT_FALSE(builder::isFullDiskLine("the disk holding the fort"));
}

}  // namespace
