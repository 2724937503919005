// The file layer under every marker, stamp, list and installed file: a crash
// between the write and the rename, or a disk that fills, leaves the old file
// whole and nothing half-written beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "builder/files.h"
#include "builder/ninja_log.h"
#include "builder/operations.h"
#include "platform/files.h"
#include "platform/text.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::SmallDisk;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

bool nothingAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(platform::toPath(path), ec).type() == fs::file_type::not_found;
}

TEST(DurableFiles, replaceWritesANewFileOrReplacesTheOldOneWhole) {
  TempDir tmp;
  const std::string file = tmp / "marker", other = tmp / "elsewhere";
  struct Case {
    const char* what;
    const char* before;  // nullptr: nothing there
    const char* text;
  };
  const Case cases[] = {
      {"a new file", nullptr, "complete\n"},
      {"a longer text over a shorter", "x", "interrupted\n"},
      {"a shorter text over a longer", "a much longer old text\n", "y"},
      {"an empty text", "old", ""},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(platform::toPath(file), ec);
    if (c.before != nullptr) writeTextFile(file, c.before);
    EXPECT_FALSE(platform::replaceFile(platform::toPath(file), c.text)) << c.what;
    EXPECT_EQ(readTextFile(file), c.text) << c.what;
    EXPECT_TRUE(nothingAt(file + ".tmp")) << c.what;
  }

  // A link at the name is replaced, and what it led to is left alone.
  writeTextFile(other, "the player's");
  std::error_code linked;
  fs::remove(platform::toPath(file));
  fs::create_symlink(platform::toPath(other), platform::toPath(file), linked);
  if (!linked) {
    EXPECT_FALSE(platform::replaceFile(platform::toPath(file), "mine"));
    EXPECT_EQ(readTextFile(other), "the player's");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(platform::toPath(file))));
    EXPECT_EQ(readTextFile(file), "mine");
  }

  // A folder in its place: an error, the folder stays, nothing is left beside it.
  const std::string folder = tmp / "folder";
  writeTextFile(folder + "/inside", "kept");
  EXPECT_TRUE(platform::replaceFile(platform::toPath(folder), "text"));
  EXPECT_EQ(readTextFile(folder + "/inside"), "kept");
  EXPECT_TRUE(nothingAt(folder + ".tmp"));
  if (linked) GTEST_SKIP() << "this system makes no links here: " << linked.message();
}

// A process that ends between the flush of the new text and the rename, as a
// crash or a power cut would: the old text is whole, and the next write
// takes the leftover's place.
TEST(DurableFiles, aCrashBetweenTheWriteAndTheRenameLeavesTheOldFileWhole) {
  TempDir tmp;
  const std::string marker = tmp / "build/.vorl-built";
  const std::string old = "/games/ryn.iso\nryn\nr1\n";
  writeTextFile(marker, old);
  const std::string helper =
      testing_support::installHelper(tmp / "crasher", "replacecrash " + testing_support::forScript(marker) +
                                                          " /games/kop.iso\\nkop\\nr2\\n\n");
  const testing_support::Outcome crashed = runProgram(helper, {});
  ASSERT_EQ(crashed.status, 42) << crashed.out << crashed.err;
  EXPECT_EQ(readTextFile(marker), old);
  EXPECT_EQ(readTextFile(marker + ".tmp"), "/games/kop.iso\nkop\nr2\n");

  EXPECT_TRUE(builder::writeFile(marker, "/games/kop.iso\nkop\nr3\n"));
  EXPECT_EQ(readTextFile(marker), "/games/kop.iso\nkop\nr3\n");
  EXPECT_TRUE(nothingAt(marker + ".tmp"));
}

// Every write of the layer on a disk that is full: each fails as a full disk,
// and leaves what was there whole, with nothing half-written beside it.
TEST(DurableFiles, aFullDiskLeavesTheOldFileWholeAndNoPartBeside) {
  SmallDisk disk("4m");
  SCOPED_TRACE(disk.what());
  TempDir outside;
  const std::string source = outside / "generated.cpp";
  writeTextFile(source, std::string(2 * 1024 * 1024, 'g'));
  const std::string marker = disk.path() + "/.vorl-extracted", installed = disk.path() + "/game.cpp";
  writeTextFile(marker, "image|1|2");
  writeTextFile(installed, "old code");
  disk.fill();

  struct Case {
    const char* what;
    std::string path, before;
    std::error_code error;
  };
  const Case cases[] = {
      {"a marker", marker, "image|1|2", platform::replaceFile(platform::toPath(marker), "image|3|4")},
      {"a copy", installed, "old code",
       platform::copyReplacing(platform::toPath(source), platform::toPath(installed), false)},
      {"a durable copy", installed, "old code",
       platform::copyReplacing(platform::toPath(source), platform::toPath(installed), true)},
      {"a new marker", disk.path() + "/.vorl-learned", "",
       platform::replaceFile(platform::toPath(disk.path() + "/.vorl-learned"), "complete\n")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(platform::meansDiskFull(c.error)) << c.what << ": " << c.error.message();
    if (c.before.empty())
      EXPECT_TRUE(nothingAt(c.path)) << c.what;
    else
      EXPECT_EQ(readTextFile(c.path), c.before) << c.what;
    EXPECT_TRUE(nothingAt(c.path + ".tmp")) << c.what;
  }
  EXPECT_EQ(platform::freeSpace(platform::toPath(disk.path())).value_or(1), 0u);

  disk.free();
  EXPECT_FALSE(platform::copyReplacing(platform::toPath(source), platform::toPath(installed), false));
  EXPECT_TRUE(readTextFile(installed) == readTextFile(source));
  EXPECT_GT(platform::freeSpace(platform::toPath(disk.path())).value_or(0), 0u);
}

TEST(DurableFiles, theCodesOfAFullDisk) {
  EXPECT_TRUE(platform::meansDiskFull(std::make_error_code(std::errc::no_space_on_device)));
  EXPECT_FALSE(platform::meansDiskFull(std::make_error_code(std::errc::permission_denied)));
  EXPECT_FALSE(platform::meansDiskFull(std::error_code()));
}

TEST(DurableFiles, removeDurablyRemovesAFileAndTakesNothingThereCalmly) {
  TempDir tmp;
  writeTextFile(tmp / "stamp", "x");
  EXPECT_FALSE(platform::removeDurably(platform::toPath(tmp / "stamp")));
  EXPECT_TRUE(nothingAt(tmp / "stamp"));
  EXPECT_FALSE(platform::removeDurably(platform::toPath(tmp / "stamp")));
}

}  // namespace

// A compile's flush is spared only when Ninja's log says it ran nothing.
TEST(DurableFiles, onlyAnUntouchedNinjaLogTellsThatACompileWroteNothing) {
  TempDir tmp;
  const std::string log = tmp / ".ninja_log";
  struct Case {
    const char* what;
    const char* before;  // nullptr: no log
    const char* after;
    bool laterTime;  // the log's time moved on, its size aside
    bool nothingRan;
  };
  const Case cases[] = {
      {"no command ran", "# ninja log v6\n", "# ninja log v6\n", false, true},
      {"a command was added", "# ninja log v6\n", "# ninja log v6\n1\t2\t0\tx.o\tab\n", true, false},
      {"rewritten to the same size", "# ninja log v6\na\n", "# ninja log v6\nb\n", true, false},
      {"compacted to a shorter log", "# ninja log v6\na\na\n", "# ninja log v6\na\n", true, false},
      {"a first compile made the log", nullptr, "# ninja log v6\n", true, false},
      {"no log at all (another generator)", nullptr, nullptr, false, false},
      {"the log went", "# ninja log v6\n", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = platform::toPath(log);
    fs::remove(path);
    const fs::file_time_type then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    if (c.before != nullptr) {
      writeTextFile(log, c.before);
      fs::last_write_time(path, then);
    }
    const builder::NinjaLogMark before = builder::markNinjaLog(log);
    fs::remove(path);
    if (c.after != nullptr) {
      writeTextFile(log, c.after);
      fs::last_write_time(path, c.laterTime ? then + std::chrono::seconds(1) : then);
    }
    EXPECT_EQ(builder::ranNoCommand(before, builder::markNinjaLog(log)), c.nothingRan);
  }
}
