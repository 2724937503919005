// Updating a port from what the player downloaded: counts, the built game
// marked as out of date, the player's own folder left as it was, and every
// refusal in one line, with nothing left beside the port.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builder/build_record.h"
#include "builder/game_state.h"
#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"
#include "builder/update.h"
#include "platform/text.h"
#include "support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeTextFile;

// A port's source as a download holds it: one game and two files.
void writePort(const std::string& folder, const std::string& line) {
  writeTextFile(folder + "/games/a/game.toml", "[game]\ntitle = \"A\"\n");
  writeTextFile(folder + "/src/game.cpp", line + "\n");
  writeTextFile(folder + "/SOURCE_REVISION", "r1\n");
}

std::vector<std::string> besideThePort(const std::string& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(platform::toPath(root)))
    names.push_back(platform::toUtf8(entry.path().filename()));
  return names;
}

TEST(UpdatePort, countsWhatChangedMarksTheGameOutOfDateAndLeavesTheDownloadAlone) {
  TempDir tmp;
  const std::string root = tmp / "games", port = root + "/src";
  writePort(port, "old");
  std::string why;
  ASSERT_TRUE(builder::recordBuild(port, "/discs/a.iso", "a", why)) << why;
  const std::string revision = builder::readBuildRecord(port).revision;
  ASSERT_EQ(revision, "r1");

  // The first update syncs everything; the second, from a folder that
  // changes one line, copies that file alone.
  writePort(tmp / "same", "old");
  writePort(tmp / "changed", "new");
  builder::PortUpdate counts;
  ASSERT_EQ(builder::updatePort(port, tmp / "same", counts, {}).result, builder::Result::done);
  const builder::Outcome second = builder::updatePort(port, tmp / "changed", counts, {});
  ASSERT_EQ(second.result, builder::Result::done) << second.message;
  EXPECT_EQ(counts.copied, 1U);
  EXPECT_EQ(counts.unchanged, 2U);
  EXPECT_EQ(counts.removed, 0U);
  EXPECT_EQ(readTextFile(port + "/src/game.cpp"), "new\n");
  EXPECT_NE(builder::readBuildRecord(port).revision, builder::sourceRevision(port));
  EXPECT_EQ(readTextFile(tmp / "changed/src/game.cpp"), "new\n") << "the player's folder was emptied";
  EXPECT_EQ(besideThePort(root), std::vector<std::string>{"src"});
}

TEST(UpdatePort, refusesWhatIsNoPortInOneLineAndLeavesNothingBehind) {
  TempDir tmp;
  const std::string root = tmp / "games", port = root + "/src";
  writePort(port, "old");
  writeTextFile(tmp / "nothing here/readme.txt", "no port\n");
  writeTextFile(tmp / "port.rar", "rar");
  struct Case {
    std::string from;
    builder::Result result;
    std::string says;
  };
  std::vector<Case> cases = {
      {tmp / "missing.zip", builder::Result::noImage, "there is nothing at"},
      {tmp / "port.rar", builder::Result::noImage, "is neither a folder nor a .zip or .tar.gz archive"},
      {port + "/games", builder::Result::noImage, "lies inside it"},
      {port, builder::Result::noImage, "is the port's own folder"},
      {tmp / "nothing here", builder::Result::noImage, "holds no port"},
  };
#ifndef _WIN32
  // Archives through the system's tar: one with the port in a top folder,
  // one that is no archive at all.
  writePort(tmp / "pack/sample-port", "new");
  ASSERT_EQ(runProgram("tar", {"-czf", tmp / "port.tar.gz", "-C", tmp / "pack", "sample-port"}).status, 0);
  writeTextFile(tmp / "damaged.tar.gz", "not gzip at all");
  cases.push_back({tmp / "damaged.tar.gz", builder::Result::failed, "could not be unpacked"});
  // A pipe named like the download: tar would wait on it for ever.
  ASSERT_EQ(mkfifo((tmp / "piped.tar.gz").c_str(), 0600), 0);
  cases.push_back({tmp / "piped.tar.gz", builder::Result::noImage, "is neither a file nor a folder"});
  cases.push_back({tmp / "port.tar.gz", builder::Result::done, ""});
#endif
  for (const Case& c : cases) {
    builder::PortUpdate counts;
    std::vector<std::string> errors;
    builder::Callbacks callbacks;
    callbacks.onError = [&errors](const std::string& line) { errors.push_back(line); };
    const builder::Outcome outcome = builder::updatePort(port, c.from, counts, callbacks);
    EXPECT_EQ(outcome.result, c.result) << c.from << ": " << outcome.message;
    if (c.result == builder::Result::done) {
      EXPECT_EQ(readTextFile(port + "/src/game.cpp"), "new\n") << c.from;
      continue;
    }
    ASSERT_EQ(errors.size(), 1U) << c.from;
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find('\n'), std::string::npos) << errors[0];
    EXPECT_EQ(readTextFile(port + "/src/game.cpp"), "old\n") << c.from;
    EXPECT_EQ(besideThePort(root), std::vector<std::string>{"src"}) << c.from;
  }
}

}  // namespace
