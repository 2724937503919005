// Installing generated files into the runtime tree, mirroring a tree, and
// removing one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

using Files = std::map<std::string, std::string>;  // relative path -> contents

// Through the UTF-8 path helpers, so that non-ASCII names mean the same on
// Windows as on POSIX.
void put(const std::string& path, const std::string& text) {
  // Missing parent folders are made first, so a test can name a file at any depth. Neither the
  // folder's error nor the stream's state is checked: a failed write shows up only when the test
  // reads the tree back.
  const fs::path file = platform::toPath(path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Binary mode keeps Windows from turning a line feed into two bytes; the cases below depend on
  // exact lengths and contents.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so a check for
// existence needs more than this.
std::string get(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
std::string get(const std::string& path) { return get(platform::toPath(path)); }

// The root is made even when `files` is empty, so a caller that wants a missing folder must not
// call this at all.
void writeTree(const std::string& root, const Files& files) {
  std::error_code ec;
  fs::create_directories(platform::toPath(root), ec);
  for (const auto& [name, text] : files) put(root + "/" + name, text);
}

// Names are compared with forward slashes on every system: `sub\c.h` from Windows becomes
// `sub/c.h`, the spelling the expected maps use.
std::string relativeName(const fs::path& path, const fs::path& base) {
  std::string name = platform::toUtf8(path.lexically_relative(base));
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Flattens a tree into a map, so that one comparison finds missing, extra and changed files
// together. Folders that hold something appear only through their files; an empty one gets an
// entry of its own with a marker text. A root that does not exist gives an empty map, just as an
// empty root does.
Files readTree(const std::string& root) {
  Files files;
  std::error_code ec;
  const fs::path base = platform::toPath(root);
  // The error_code forms end the loop on a failure instead of throwing, and what was gathered
  // until then is returned.
  for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file())
      files[relativeName(it->path(), base)] = get(it->path());
    else if (it->is_directory() && fs::is_empty(it->path()))
      files[relativeName(it->path(), base)] = "<empty folder>";
  }
  return files;
}

// A time long past, so that a rewrite shows in the modification time.
// Whole seconds: Windows keeps file times in 100 ns steps.
const fs::file_time_type kOld =
    std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

void age(const std::string& path) { fs::last_write_time(platform::toPath(path), kOld); }
// Exact equality is enough because `kOld` has no fraction of a second that a file system could
// round away.
bool aged(const std::string& path) { return fs::last_write_time(platform::toPath(path)) == kOld; }

std::string bytes(std::size_t size, char fill) { return std::string(size, fill); }

// Windows allows no double quote in a file name.
const std::string kOddName =
    std::string(platform::executableSuffix()) == ".exe" ? "a b 'q' é.h" : "a b \"q\" é.h";

// One row of the install table: two trees going in, the tree and both counters expected
// afterwards. Contents alone cannot tell a skipped file from one rewritten with the same bytes,
// which is why `untouched` is listed separately.
struct InstallCase {
  const char* name;
  Files from;
  Files to;        // before
  Files expected;  // `to` after
  std::uint64_t copied, left;
  std::vector<std::string> untouched;  // files of `to` that keep their time
};

TEST(InstallDirectory, copiesWhatDiffersAndLeavesIdenticalFilesUnwritten) {
  const std::size_t big = 600 * 1024;  // several comparison blocks
  // Same length as its counterpart, with the only difference at offset 614399, so neither a size
  // check nor a look at the beginning can tell the two apart.
  std::string lastByteDiffers = bytes(big, 'b');
  lastByteDiffers.back() = 'c';
  const InstallCase cases[] = {
      {"missing destination", {{"a.h", "A"}, {"b.h", "B"}}, {}, {{"a.h", "A"}, {"b.h", "B"}}, 2, 0, {}},
      {"identical, different and same-size-one-byte-off",
       {{"same.h", "same"}, {"longer.h", "longer now"}, {"flip.h", "abcd"}},
       {{"same.h", "same"}, {"longer.h", "short"}, {"flip.h", "abce"}},
       {{"same.h", "same"}, {"longer.h", "longer now"}, {"flip.h", "abcd"}},
       2,
       1,
       {"same.h"}},
      {"large files compared past the first block, and by their length",
       {{"equal.h", bytes(big, 'b')},
        {"tail.h", bytes(big, 'b')},
        {"grown.h", bytes(big + 1, 'b')},
        {"block.h", bytes(256 * 1024, 'b')}},
       {{"equal.h", bytes(big, 'b')},
        {"tail.h", lastByteDiffers},
        {"grown.h", bytes(big, 'b')},
        {"block.h", bytes(256 * 1024, 'b')}},
       {{"equal.h", bytes(big, 'b')},
        {"tail.h", bytes(big, 'b')},
        {"grown.h", bytes(big + 1, 'b')},
        {"block.h", bytes(256 * 1024, 'b')}},
       2,
       2,
       {"equal.h", "block.h"}},
      {"two empty files are the same", {{"e.h", ""}}, {{"e.h", ""}}, {{"e.h", ""}}, 0, 1, {"e.h"}},
      {"only this extension, exactly, one level",
       {{"x.H", "1"}, {"a.h.bak", "2"}, {".h", "3"}, {"noext", "4"}, {"b.cpp", "5"}, {"sub/c.h", "6"}},
       {},
       {},
       0,
       0,
       {}},
      {"files only in the destination stay",
       {{"new.h", "n"}},
       {{"old.h", "o"}},
       {{"old.h", "o"}, {"new.h", "n"}},
       1,
       0,
       {"old.h"}},
      {"names with blanks, a quote and UTF-8", {{"a b 'q' é.h", "x"}}, {}, {{"a b 'q' é.h", "x"}}, 1, 0, {}},
  };
  for (const InstallCase& c : cases) {
    TempDir tmp;
    const std::string from = tmp / "from", to = tmp / "to dir";
    writeTree(from, c.from);
    // An empty `to` stands for a destination that does not exist; writeTree would create it.
    if (!c.to.empty()) writeTree(to, c.to);
    // Ageing has to follow the writing, which sets a new time, and come before the install whose
    // writes it is to reveal.
    for (const auto& [name, text] : c.to) age(to + "/" + name);
    std::uint64_t copied = 0, left = 0;
    builder::installDirectory(from, to, ".h", copied, left);
    EXPECT_EQ(copied, c.copied) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(readTree(to), c.expected) << c.name;
    for (const std::string& name : c.untouched) EXPECT_TRUE(aged(to + "/" + name)) << c.name << ": " << name;
  }
}

TEST(InstallDirectory, aMissingSourceStillMakesTheDestinationAndCountersAddUp) {
  TempDir tmp;
  // Starting from 5 and 7 shows that the counters are added to, not reset.
  std::uint64_t copied = 5, left = 7;
  builder::installDirectory(tmp / "nothing", tmp / "made/deep", ".h", copied, left);
  EXPECT_TRUE(fs::is_directory(platform::toPath(tmp / "made/deep")));
  EXPECT_EQ(copied, 5u);
  EXPECT_EQ(left, 7u);

  writeTree(tmp / "gen", {{"a.h", "a"}, {"b.cpp", "b"}, {"c.cpp", "c"}});
  writeTree(tmp / "src", {{"c.cpp", "c"}});
  builder::installDirectory(tmp / "gen", tmp / "include", ".h", copied, left);
  // The first call copies a.h, giving 6 copied. This one copies b.cpp, giving 7, and finds c.cpp
  // identical, which takes `left` from 7 to 8.
  builder::installDirectory(tmp / "gen", tmp / "src", ".cpp", copied, left);
  EXPECT_EQ(copied, 7u);
  EXPECT_EQ(left, 8u);
}

TEST(InstallDirectory, aFolderInTheWayCountsAsCopiedAndTheRestGoesOn) {
  TempDir tmp;
  writeTree(tmp / "gen", {{"a.h", "a"}, {"b.h", "b"}});
  // A folder bearing the name of a file to install, so that a.h cannot be written there.
  fs::create_directories(platform::toPath(tmp / "to/a.h"));
  std::uint64_t copied = 0, left = 0;
  builder::installDirectory(tmp / "gen", tmp / "to", ".h", copied, left);
  // a.h is counted although the folder stays, so `copied` is not proof that a file was written.
  EXPECT_EQ(copied, 2u);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(fs::is_directory(platform::toPath(tmp / "to/a.h")));
  EXPECT_EQ(get(tmp / "to/b.h"), "b");
}

TEST(CopyTree, mirrorsEveryFileAndFolderOverwritingAndDeletingNothing) {
  TempDir tmp;
  const std::string from = tmp / "prompts";
  writeTree(from, {{"a.png", "A"}, {"pad/b.png", "B"}, {"pad/deep/c é.png", "C"}});
  fs::create_directories(platform::toPath(from + "/empty"));
  writeTree(tmp / "out/prompts", {{"a.png", "old A"}, {"mine.txt", "kept"}});

  builder::copyTree(from, tmp / "out/prompts");
  EXPECT_EQ(readTree(tmp / "out/prompts"), (Files{{"a.png", "A"},
                                                  {"pad/b.png", "B"},
                                                  {"pad/deep/c é.png", "C"},
                                                  {"empty", "<empty folder>"},
                                                  {"mine.txt", "kept"}}));

  // A source folder given with a trailing separator mirrors the same way.
  builder::copyTree(from + "/", tmp / "again");
  EXPECT_EQ(readTree(tmp / "again"), readTree(from));

  builder::copyTree(tmp / "nothing", tmp / "made");
  EXPECT_TRUE(fs::is_directory(platform::toPath(tmp / "made")));
  // Checked directly, since readTree gives the same empty map for a missing folder.
  EXPECT_TRUE(fs::is_empty(platform::toPath(tmp / "made")));
}

// A build removes its own folders (the generated folder before every
// recompile): a link inside one goes itself, and what it leads to stays.
TEST(RemoveTree, removesEverythingInsideAndNothingALinkLeadsTo) {
  TempDir tmp;
  const std::string outside = tmp / "player's files", doomed = tmp / "generated";
  writeTree(outside, {{"save.dat", "keep"}, {"sub/more.dat", "keep too"}});
  writeTree(doomed, {{"a.cpp", "a"}, {"deep/er/b.h", "b"}, {kOddName, "q"}});
  fs::create_directories(platform::toPath(doomed + "/empty"));
  // Two codes, because a system may make one kind of link and refuse the other; whichever was made
  // is still tested.
  std::error_code folderLink, fileLink;
  fs::create_directory_symlink(platform::toPath(outside), platform::toPath(doomed + "/deep/to folder"),
                               folderLink);
  fs::create_symlink(platform::toPath(outside + "/save.dat"), platform::toPath(doomed + "/to file"),
                     fileLink);
  // Taken before the removal, so that a file lost or changed through a link shows as a difference.
  const Files before = readTree(outside);

  builder::removeTree(doomed);
  EXPECT_FALSE(testing_support::somethingAt(doomed));
  EXPECT_EQ(readTree(outside), before);

  // A link given as the tree itself goes too, and only it.
  if (!folderLink) {
    // The path is free for the link only because the removal above took the whole tree.
    fs::create_directory_symlink(platform::toPath(outside), platform::toPath(doomed), folderLink);
    builder::removeTree(doomed);
    EXPECT_FALSE(testing_support::somethingAt(doomed));
    EXPECT_EQ(readTree(outside), before);
  }
  // Skipping comes last, after the plain removal has been checked, and only if neither kind of
  // link could be made.
  if (folderLink && fileLink) GTEST_SKIP() << "this system makes no links here: " << folderLink.message();
}

}  // namespace
