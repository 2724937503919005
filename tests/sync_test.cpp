/*
 * Checks builder::syncSource on real temporary folders: an unpacked source tree is brought into a
 * target folder, and the list file .vorl-source-files records which files came from the source.
 * Tests build trees with writeTree, run the sync, then compare the target, the list, the three
 * counters and the unpacked folder with what is expected. The tests pin down an order: files are
 * copied first, stale listed files are removed and the list is written only when copying worked,
 * and the unpacked folder goes last. Two tables drive the plain cases and the ones with links or
 * odd names; the latter also compare a folder outside the target before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/operations.h"
#include "platform/links.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

// Needed for expected error texts: syncSource keeps the caller's spelling of the target and joins
// the names below it with this separator, so a literal slash would not match on every platform.
const std::string& sep = testing_support::separator;

using Files = std::map<std::string, std::string>;  // relative path with slashes -> contents

// Adds to whatever is already under root and clears nothing. The root is created even for an empty
// map, so a case without target files still has an existing target folder. Parent folders of names
// such as sub/deep/b.txt are left to writeTextFile.
void writeTree(const std::string& root, const Files& files) {
  std::error_code ec;
  fs::create_directories(root, ec);
  for (const auto& [name, text] : files) writeTextFile(root + "/" + name, text);
}

// Every regular file under root but the list file.
Files readTree(const std::string& root) {
  Files files;
  std::error_code ec;
  // The error_code forms do not throw: a root that does not exist gives an empty map, and an error
  // on the way ends the walk with what was read so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // This follows links, so a link to a file is read like a plain file. Tests that care about the
    // difference must also ask linksIn.
    if (!it->is_regular_file()) continue;
    // generic_string gives forward slashes on Windows too, which makes the keys comparable with
    // the names written in the tables.
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name != ".vorl-source-files") files[name] = readTextFile(it->path().string());
  }
  return files;
}

// Order in the list file is left open, so comparisons sort it first. "b\na\n" gives a, b: the
// closing line feed adds no empty entry, though an empty line in the middle would show up as one.
// Empty text gives no lines.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a line feed, end is npos and npos - start is still larger than what
    // remains, so substr takes the rest.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The starting value 99 is one that no test expects, so a counter that syncSource leaves unset
// fails the comparison instead of passing as 0.
struct Counters {
  std::uint64_t copied = 99, unchanged = 99, removed = 99;
};

// Turns result and message into one string: empty means success, anything else is the reason. One
// comparison then checks both, and a failing test prints the reason. The same Counters can be
// passed again, as the tests expect the numbers of the latest run only.
std::string sync(const std::string& unpacked, const std::string& target, Counters& c) {
  std::string why;
  return builder::syncSource(unpacked, target, c.copied, c.unchanged, c.removed, why) ? std::string() : why;
}

// One row: the state before, the package, and the state after a single successful sync. In each
// row copied plus unchanged equals the number of listed names, as with 2 + 1 = 3 in the row on
// protected runtime files. A list of nullptr makes it a first sync, which clears the target; an
// empty string is an existing list that claims no files.
struct SyncCase {
  const char* name;
  Files target;
  const char* list;  // the list file in the target before; nullptr: none
  Files source;
  Files expected;  // the target after, list file aside
  std::vector<std::string> listed;
  std::uint64_t copied, unchanged, removed;
};

// Rows worth knowing: list lines may end in a carriage return, be empty or have blanks around
// them, and still remove gone.txt and sub/gone.txt. gen.h and run.cpp have namesakes under
// build/generated and keep the text "built"; gen.h counts as unchanged, and run.cpp stays though
// it drops off the list. fresh.cpp has a namesake too but does not exist at its place in the
// target, so it is copied. What a first sync clears is not counted as removed, and a.txt counts as
// copied there although its contents were the same.
const SyncCase syncCases[] = {
    {"identical source",
     {{"a.txt", "one"}, {"sub/deep/b.txt", "two"}},
     "a.txt\nsub/deep/b.txt\n",
     {{"a.txt", "one"}, {"sub/deep/b.txt", "two"}},
     {{"a.txt", "one"}, {"sub/deep/b.txt", "two"}},
     {"a.txt", "sub/deep/b.txt"},
     0,
     2,
     0},
    {"changed files, one of the same size",
     {{"a.txt", "old"}, {"b.txt", "abc"}, {"c.txt", "same"}},
     "a.txt\nb.txt\nc.txt\n",
     {{"a.txt", "newer"}, {"b.txt", "xyz"}, {"c.txt", "same"}, {"new/d.txt", "d"}},
     {{"a.txt", "newer"}, {"b.txt", "xyz"}, {"c.txt", "same"}, {"new/d.txt", "d"}},
     {"a.txt", "b.txt", "c.txt", "new/d.txt"},
     3,
     1,
     0},
    {"stale listed file removed, user's own file kept",
     {{"a.txt", "a"}, {"gone.txt", "g"}, {"sub/gone.txt", "g"}, {"mine.txt", "m"}},
     "a.txt\r\n\n  gone.txt \nsub/gone.txt\n",
     {{"a.txt", "a"}},
     {{"a.txt", "a"}, {"mine.txt", "m"}},
     {"a.txt"},
     0,
     1,
     2},
    {"build, dist and the list in the source are neither copied nor listed",
     {},
     "",
     {{"a.txt", "a"},
      {"build/x.o", "x"},
      {"dist/y.exe", "y"},
      {".vorl-source-files", "junk\n"},
      {"sub/build/z.txt", "z"}},
     {{"a.txt", "a"}, {"sub/build/z.txt", "z"}},
     {"a.txt", "sub/build/z.txt"},
     2,
     0,
     0},
    {"protected runtime files kept and never removed",
     {{"build/generated/gen.h", "g"},
      {"build/generated/run.cpp", "g"},
      {"build/generated/fresh.cpp", "g"},
      {"vorlRuntime/include/gen.h", "built"},
      {"vorlRuntime/include/other.h", "old"},
      {"vorlRuntime/src/runner/run.cpp", "built"}},
     "vorlRuntime/include/gen.h\nvorlRuntime/include/other.h\nvorlRuntime/src/runner/run.cpp\n",
     {{"vorlRuntime/include/gen.h", "from source"},
      {"vorlRuntime/include/other.h", "new"},
      {"vorlRuntime/src/runner/fresh.cpp", "f"}},
     {{"build/generated/gen.h", "g"},
      {"build/generated/run.cpp", "g"},
      {"build/generated/fresh.cpp", "g"},
      {"vorlRuntime/include/gen.h", "built"},
      {"vorlRuntime/include/other.h", "new"},
      {"vorlRuntime/src/runner/run.cpp", "built"},
      {"vorlRuntime/src/runner/fresh.cpp", "f"}},
     {"vorlRuntime/include/gen.h", "vorlRuntime/include/other.h", "vorlRuntime/src/runner/fresh.cpp"},
     2,
     1,
     0},
    {"first sync clears all but build and dist",
     {{"build/keep.o", "k"},
      {"dist/keep.exe", "k"},
      {"games/old.toml", "o"},
      {"old.txt", "o"},
      {"a.txt", "a"}},
     nullptr,
     {{"a.txt", "a"}, {"src/main.cpp", "m"}},
     {{"build/keep.o", "k"}, {"dist/keep.exe", "k"}, {"a.txt", "a"}, {"src/main.cpp", "m"}},
     {"a.txt", "src/main.cpp"},
     2,
     0,
     0},
    {"stale non-empty folder kept and not counted",
     {{"a.txt", "a"}, {"olddir/inner.txt", "i"}},
     "a.txt\nolddir\n",
     {{"a.txt", "a"}},
     {{"a.txt", "a"}, {"olddir/inner.txt", "i"}},
     {"a.txt"},
     0,
     1,
     0},
};

TEST(SyncSource, cases) {
  for (const SyncCase& c : syncCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so nothing left by one row can change the counts of the next.
    TempDir dir;
    const std::string unpacked = dir / "unpacked";
    const std::string target = dir / "target";
    writeTree(target, c.target);
    // Must follow writeTree, which creates the target folder even when the row has no files.
    if (c.list != nullptr) writeTextFile(target + "/.vorl-source-files", c.list);
    writeTree(unpacked, c.source);

    Counters counters;
    // EXPECT, not ASSERT, so that a failing row does not keep the later ones from running.
    EXPECT_EQ(sync(unpacked, target, counters), "");
    EXPECT_EQ(counters.copied, c.copied);
    EXPECT_EQ(counters.unchanged, c.unchanged);
    EXPECT_EQ(counters.removed, c.removed);
    EXPECT_EQ(readTree(target), c.expected);

    const std::string list = readTextFile(target + "/.vorl-source-files");
    EXPECT_EQ(sortedLines(list), c.listed);
    // Without a final line feed, a line appended later would merge with the last name. sortedLines
    // cannot see the difference, hence the separate check.
    EXPECT_TRUE(list.empty() || list.back() == '\n');
    std::error_code ec;
    // A successful sync uses up its source, so a test that syncs again has to write the package
    // anew.
    EXPECT_FALSE(fs::exists(unpacked, ec)) << "the unpacked folder stays";
  }
}

// The target does not exist before the first run, so this also covers its creation. The list is
// compared byte for byte here, which fixes the forward slash and the line feed on every platform.
TEST(SyncSource, listFileIsExactAndSyncIsRepeatable) {
  TempDir dir;
  writeTree(dir / "unpacked", {{"sub/b.txt", "b"}});
  Counters counters;
  ASSERT_EQ(sync(dir / "unpacked", dir / "target", counters), "");
  EXPECT_EQ(readTextFile(dir / "target/.vorl-source-files"), "sub/b.txt\n");

  // The first run deleted the package. The same content again must count as unchanged and leave
  // the list as it was.
  writeTree(dir / "unpacked", {{"sub/b.txt", "b"}});
  ASSERT_EQ(sync(dir / "unpacked", dir / "target", counters), "");
  EXPECT_EQ(counters.copied, 0u);
  EXPECT_EQ(counters.unchanged, 1u);
  EXPECT_EQ(readTextFile(dir / "target/.vorl-source-files"), "sub/b.txt\n");
}

// Enough files for the comparison and the clean-up to be shared out among
// threads.
TEST(SyncSource, largeTreeWithScatteredChanges) {
  TempDir dir;
  Files source, target;
  std::string list;
  std::uint64_t changed = 0;
  for (int i = 0; i < 400; ++i) {
    // Spreads the files over seven folders, group0 to group6.
    const std::string name = "group" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".txt";
    const std::string text =
        "contents of " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
    source[name] = text;
    list += name + "\n";
    target[name] = text;
    // Of the numbers 0 to 399, 134 are divisible by 3 and stay equal, which leaves 266 changed.
    // File 0 has no trailing x to replace, but it is among the equal ones.
    if (i % 3 != 0) {
      target[name].back() = 'y';  // same size, other bytes
      ++changed;
    }
  }
  writeTree(dir / "target", target);
  writeTextFile(dir / "target/.vorl-source-files", list);
  writeTree(dir / "unpacked", source);

  Counters counters;
  ASSERT_EQ(sync(dir / "unpacked", dir / "target", counters), "");
  EXPECT_EQ(counters.copied, changed);
  EXPECT_EQ(counters.unchanged, source.size() - changed);
  EXPECT_EQ(counters.removed, 0u);
  EXPECT_EQ(readTree(dir / "target"), source);
  EXPECT_EQ(sortedLines(readTextFile(dir / "target/.vorl-source-files")), sortedLines(list));
  std::error_code ec;
  EXPECT_FALSE(fs::exists(dir / "unpacked", ec));
}

// An unchanged file must keep its time, or tools that compare times would take it for new; a
// replaced file must get a fresh time for the same reason. The three ages are far apart, so each
// possible origin of a time can be told from the others.
TEST(SyncSource, modificationTimes) {
  TempDir dir;
  const std::string target = dir / "target";
  writeTree(target, {{"same.txt", "s"}, {"changed.txt", "old"}});
  writeTextFile(target + "/.vorl-source-files", "same.txt\nchanged.txt\n");
  writeTree(dir / "unpacked", {{"same.txt", "s"}, {"changed.txt", "new"}});

  const auto now = fs::file_time_type::clock::now();
  const auto tenDaysAgo = now - std::chrono::hours(24 * 10);
  fs::last_write_time(target + "/same.txt", tenDaysAgo);
  fs::last_write_time(target + "/changed.txt", tenDaysAgo);
  // Older than the file it replaces: if the copy carried this time over, changed.txt would look 20
  // days old and fail the last check, which allows one hour.
  fs::last_write_time(dir / "unpacked/changed.txt", now - std::chrono::hours(24 * 20));
  // As the file system stores it, which may be coarser than the clock.
  const auto sameBefore = fs::last_write_time(target + "/same.txt");

  Counters counters;
  ASSERT_EQ(sync(dir / "unpacked", target, counters), "");
  EXPECT_EQ(counters.copied, 1u);
  EXPECT_EQ(fs::last_write_time(target + "/same.txt"), sameBefore);
  // The time of the sync, not the source file's.
  EXPECT_GT(fs::last_write_time(target + "/changed.txt"), now - std::chrono::hours(1));
}

// Covers a source path that does not exist and one that is a file. Both must fail before anything
// is touched, so not even the target folder may appear.
TEST(SyncSource, nothingUnpacked) {
  TempDir dir;
  writeTextFile(dir / "file", "not a folder");
  for (const std::string& unpacked : {dir / "missing", dir / "file"}) {
    Counters counters;
    EXPECT_EQ(sync(unpacked, dir / "target", counters), "nothing was unpacked to " + unpacked);
    // The counters begin at 99 each, so a sum of 0 shows that they are set on failure as well.
    EXPECT_EQ(counters.copied + counters.unchanged + counters.removed, 0u);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(dir / "target", ec));
  }
}

// A failed copy must leave everything ready for another try: the old list still names stale.txt,
// stale.txt is still there, and the package is complete. Removing stale files or writing the list
// before all copies succeeded would break this.
TEST(SyncSource, copyFailureKeepsListAndUnpacked) {
  TempDir dir;
  const std::string target = dir / "target";
  const std::string unpacked = dir / "unpacked";
  // "sub" is a file in the target, so nothing can be written below it; unlike
  // permission bits this holds for root too.
  writeTree(target, {{"same.txt", "s"}, {"stale.txt", "x"}, {"sub", "a file"}});
  const std::string oldList = "same.txt\nstale.txt\n";
  writeTextFile(target + "/.vorl-source-files", oldList);
  writeTree(unpacked, {{"same.txt", "s"}, {"sub/a.txt", "a"}});

  Counters counters;
  const std::string result = sync(unpacked, target, counters);
  // Only the part up to the colon is fixed. The text after it comes from the system and differs
  // between platforms, so it is only required not to be empty.
  const std::string prefix = "could not write " + target + sep + "sub" + sep + "a.txt: ";
  ASSERT_EQ(result.substr(0, prefix.size()), prefix);
  EXPECT_GT(result.size(), prefix.size()) << "no system text";
  EXPECT_EQ(counters.copied, 0u);
  // Either count is right: same.txt may or may not have been compared by the time the copy of
  // sub/a.txt fails.
  EXPECT_LE(counters.unchanged, 1u);
  EXPECT_EQ(counters.removed, 0u);
  EXPECT_EQ(readTextFile(target + "/.vorl-source-files"), oldList);
  EXPECT_EQ(readTree(target), (Files{{"same.txt", "s"}, {"stale.txt", "x"}, {"sub", "a file"}}));
  EXPECT_EQ(readTree(unpacked), (Files{{"same.txt", "s"}, {"sub/a.txt", "a"}}));
}

// By the time the list is written, a.txt is already in the target, so copied is 1. The package
// must survive, since without a list the sync is not complete.
TEST(SyncSource, unwritableListKeepsUnpacked) {
  TempDir dir;
  const std::string target = dir / "target";
  std::error_code ec;
  // A folder in the list's place cannot be written as a file, and the entry inside keeps it from
  // being removed as an empty folder.
  fs::create_directories(target + "/.vorl-source-files/inner", ec);
  writeTree(dir / "unpacked", {{"a.txt", "a"}});

  Counters counters;
  EXPECT_EQ(sync(dir / "unpacked", target, counters),
            "could not write " + target + sep + ".vorl-source-files");
  EXPECT_EQ(counters.copied, 1u);
  EXPECT_EQ(readTextFile(target + "/a.txt"), "a");
  EXPECT_TRUE(fs::exists(dir / "unpacked/a.txt", ec));
}

// On Windows other spellings open the same folders: upper case, and trailing
// dots and blanks, which the system drops.
TEST(SyncSource, listLinesNeverReachTheBuildOutputs) {
  TempDir dir;
  const std::string target = dir / "target";
  // Neither file is in the package, so a list line that matched one of them would mark it as stale
  // and delete it. On a case-sensitive file system the spellings below name nothing that exists.
  const Files outputs{{"build/vu_played/vu1_learn_a.bin", "hours of play"}, {"dist/game.exe", "g"}};
  writeTree(target, outputs);
  writeTextFile(target + "/.vorl-source-files",
                "BUILD/vu_played/vu1_learn_a.bin\nbuild./vu_played/vu1_learn_a.bin\n"
                "build /vu_played/vu1_learn_a.bin\nDist/game.exe\ndist. /game.exe\n");
  writeTree(dir / "unpacked", {{"a.txt", "a"}});

  Counters counters;
  ASSERT_EQ(sync(dir / "unpacked", target, counters), "");
  EXPECT_EQ(counters.removed, 0u);
  Files expected = outputs;
  expected["a.txt"] = "a";
  EXPECT_EQ(readTree(target), expected);
}

// A link to a folder, as the system makes one; false when it cannot.
bool makeFolderLink(const std::string& link, const std::string& to) {
#ifdef _WIN32
  const std::wstring from = fs::path(link).wstring(), there = fs::path(to).wstring();
  // The Windows call takes the link first and its destination second, the reverse of the
  // std::filesystem call below. The directory flag is required because Windows keeps file links
  // and folder links apart. The result is not looked at here; the isLink call at the end decides.
  CreateSymbolicLinkW(from.c_str(), there.c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
  std::error_code ec;
  fs::create_directory_symlink(to, link, ec);
#endif
  return platform::isLink(link);
}

// Each bad line would reach one of the four files checked at the end or a folder above the target.
// a/../../b, for example, starts in port/target, goes into a, climbs twice and ends at port/b.
TEST(SyncSource, listLinesNeverReachOutsideTheTarget) {
  TempDir dir;
  // Two levels below the temporary folder, so that lines that climb out still land among files
  // this test made.
  const std::string target = dir / "port/target";
  writeTree(dir.path(), {{"b", "b"}, {"port/outside", "o"}, {"port/b", "b"}, {"port/victim", "v"}});
  writeTree(target, {{"a/keep.txt", "k"}, {"inside.txt", "i"}});
  // The line of two dots and a blank becomes the parent folder itself once the blank is trimmed.
  std::string list = "../outside\n/etc/x\na/../../b\n../victim\na/./../../b\n.. \n" + dir.path() + "/b\n";
#ifdef _WIN32
  // Only Windows reads a backslash as a separator and C: as a drive; elsewhere both are ordinary
  // characters in a name.
  list += "..\\victim\nC:victim\n";
#endif
  // A folder of the target that links elsewhere leads out of it as well.
  if (makeFolderLink(target + "/link", dir / "port")) list += "link/victim\nlink/b\n";
  // Comes last on purpose: a rejected line must not stop the valid lines after it from being
  // handled.
  list += "inside.txt\n";
  writeTextFile(target + "/.vorl-source-files", list);
  writeTree(dir / "unpacked", {{"a/keep.txt", "k"}});

  Counters counters;
  ASSERT_EQ(sync(dir / "unpacked", target, counters), "");
  EXPECT_EQ(counters.removed, 1u) << "only inside.txt";
  std::error_code ec;
  EXPECT_FALSE(fs::exists(target + "/inside.txt", ec));
  for (const char* name : {"b", "port/outside", "port/b", "port/victim"})
    EXPECT_TRUE(fs::exists(dir / name, ec)) << name;
}

TEST(SyncSource, deletingNeverGoesThroughALink) {
  TempDir dir;
  const std::string target = dir / "target", unpacked = dir / "unpacked";
  writeTree(dir / "outside", {{"precious.txt", "p"}, {"deep/precious.txt", "p"}});
  writeTree(target, {{"old.txt", "o"}, {"folder/inner.txt", "i"}});
  writeTree(unpacked, {{"a.txt", "a"}});
  // The first sync clears the target's top level, and the unpacked folder goes
  // at the end: a link in either loses the link, never what it leads to.
  if (!makeFolderLink(target + "/linked", dir / "outside") ||
      !makeFolderLink(target + "/folder/linked", dir / "outside") ||
      !makeFolderLink(unpacked + "/linked", dir / "outside"))
    GTEST_SKIP() << "this system cannot make a folder link here (Wine cannot; Windows needs developer mode "
                    "or the privilege)";
  // Makes sure that isLink says no for a real folder and for a path with nothing there. Otherwise
  // the set-up above could seem to succeed without having made a link.
  EXPECT_FALSE(platform::isLink(dir / "outside"));
  EXPECT_FALSE(platform::isLink(dir / "nothing"));

  Counters counters;
  ASSERT_EQ(sync(unpacked, target, counters), "");
  EXPECT_EQ(readTree(dir / "outside"), (Files{{"precious.txt", "p"}, {"deep/precious.txt", "p"}}));
  EXPECT_EQ(readTree(target), (Files{{"a.txt", "a"}}));
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link left under this name would be noticed even
  // if it led nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(unpacked, ec)));
}

// Clearing the target on a first sync would delete the package before it was copied if the folder
// lay inside. It has to be passed over then and disappear only in the final clean-up, so incoming
// is absent from the expected tree.
TEST(SyncSource, firstSyncSparesAnUnpackedFolderInsideTheTarget) {
  TempDir dir;
  const std::string target = dir / "target";
  writeTree(target, {{"old.txt", "o"}, {"incoming/a.txt", "a"}});

  Counters counters;
  ASSERT_EQ(sync(target + "/incoming", target, counters), "");
  EXPECT_EQ(counters.copied, 1u);
  EXPECT_EQ(readTree(target), (Files{{"a.txt", "a"}}));
  EXPECT_EQ(readTextFile(target + "/.vorl-source-files"), "a.txt\n");
}

// A link to a file, as the system makes one; false when it cannot.
bool makeFileLink(const std::string& link, const std::string& to) {
#ifdef _WIN32
  const std::wstring from = fs::path(link).wstring(), there = fs::path(to).wstring();
  // No directory flag, as this link is to stand for a file. The destination need not exist, which
  // the rows with links to nothing depend on.
  CreateSymbolicLinkW(from.c_str(), there.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
#else
  std::error_code ec;
  fs::create_symlink(to, link, ec);
#endif
  return platform::isLink(link);
}

// What lies under root, links not followed: each entry's kind, and a file's
// contents.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    // Asked first because is_regular_file follows links and would report a link to a file as a
    // file.
    if (platform::isLink(it->path())) {
      entries[name] = "link";
      // Keeps the walk out of the link's destination, whose entries would otherwise appear as if
      // they lay under root.
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      // The prefix keeps contents apart from kinds: a file holding the text "link" becomes "file
      // link" and is not taken for a link.
      entries[name] = "file " + readTextFile(it->path().string());
    } else {
      entries[name] = "folder";
    }
  }
  return entries;
}

std::vector<std::string> linksIn(const std::string& root) {
  std::vector<std::string> links;
  for (const auto& [name, kind] : snapshot(root))
    if (kind == "link") links.push_back(name);
  return links;
}

// The three folders are siblings in one temporary folder. Relative link destinations such as
// ../../outside/secret.txt count on that layout.
struct Places {
  std::string target, unpacked, outside;
};

// One way a target or a source package can try to make the sync write,
// read or delete what it must not.
struct HostileCase {
  const char* name;
  const char* skipOnWindows;  // why the case cannot be set up there, or nullptr
  Files target;               // the user's target, list aside
  const char* list;           // the list before; nullptr: a first sync
  Files source;
  // Makes the links and odd entries of the case; false when this system
  // cannot make them.
  std::function<bool(const Places&)> prepare;
  // The second sync shows what the list written by the first one causes to be deleted. An empty
  // map means no second sync, so a row cannot ask for one from an empty package.
  Files resync;  // when not empty, a second sync follows from this source
  Files expected;
  std::vector<std::string> listed;
  std::uint64_t copied, unchanged, removed;  // of the last sync
};

// Stands in for rows without links, because calling an empty std::function throws.
bool noPreparation(const Places&) { return true; }

// The names and texts overlap with the packages on purpose. A write through a linked folder would
// overwrite a.txt here, and secret.txt has the same text as same.txt in one row, so equal contents
// alone must not lead to keeping a link.
const Files outsideFiles{{"secret.txt", "root:x:0:0"}, {"a.txt", "outside a"}, {"deep/b.txt", "outside b"}};

// The list holds one name per line, with blanks trimmed. A copied file called "notes\nmine.txt"
// would read back as notes and mine.txt, and the next sync would delete two of the user's files.
// Such names are therefore copied but kept off the list, and stay in the target when the source
// drops them. " notes.txt" is treated the same way, while "sub/ inner.txt" is listed, since its
// blank is not at an end of the line.
const HostileCase hostileCases[] = {
    {"the list is a link to a file outside",
     nullptr,
     {{"mine.txt", "m"}},
     nullptr,
     {{"a.txt", "a"}},
     [](const Places& p) {
       return makeFileLink(p.target + "/.vorl-source-files", p.outside + "/secret.txt");
     },
     {},
     {{"mine.txt", "m"}, {"a.txt", "a"}},
     {"a.txt"},
     1,
     0,
     0},
    {"the list is a link to nothing yet",
     nullptr,
     {{"mine.txt", "m"}},
     nullptr,
     {{"a.txt", "a"}},
     [](const Places& p) {
       // Writing through this link would create created.txt outside, which the snapshot comparison
       // would show as a new entry.
       return makeFileLink(p.target + "/.vorl-source-files", p.outside + "/created.txt");
     },
     {},
     {{"mine.txt", "m"}, {"a.txt", "a"}},
     {"a.txt"},
     1,
     0,
     0},
    {"the list is a second name of a file outside",
     nullptr,
     {{"mine.txt", "m"}},
     nullptr,
     {{"a.txt", "a"}},
     [](const Places& p) {
       std::error_code ec;
       // A hard link is the file itself under another name, so isLink cannot reveal it. Writing
       // the list in place would change secret.txt; only putting a new file in its place leaves
       // the outside alone.
       fs::create_hard_link(p.outside + "/secret.txt", p.target + "/.vorl-source-files", ec);
       return !ec;
     },
     {},
     {{"mine.txt", "m"}, {"a.txt", "a"}},
     {"a.txt"},
     1,
     0,
     0},
    {"names with a line feed, a carriage return or a leading tab",
     "Windows file names hold no control characters",
     {{"mine.txt", "m"}, {"readme", "r"}, {"notes", "n"}, {"sub/tab.txt", "mine"}},
     "",
     {{"a.txt", "a"},
      {"notes\nmine.txt", "odd"},
      {"readme\r", "odd"},
      {"sub/x\ny", "odd"},
      {"\tsub/tab.txt", "odd"}},
     noPreparation,
     {{"a.txt", "a"}},
     {{"mine.txt", "m"},
      {"readme", "r"},
      {"notes", "n"},
      {"sub/tab.txt", "mine"},
      {"a.txt", "a"},
      {"notes\nmine.txt", "odd"},
      {"readme\r", "odd"},
      {"sub/x\ny", "odd"},
      {"\tsub/tab.txt", "odd"}},
     {"a.txt"},
     0,
     1,
     0},
    {"names with leading blanks",
     nullptr,
     {{"notes.txt", "mine"}, {"sub/inner.txt", "mine"}},
     "",
     {{"a.txt", "a"}, {" notes.txt", "odd"}, {"sub/ inner.txt", "listed"}},
     noPreparation,
     {{"a.txt", "a"}, {"sub/ inner.txt", "listed"}},
     {{"notes.txt", "mine"},
      {"sub/inner.txt", "mine"},
      {"a.txt", "a"},
      {" notes.txt", "odd"},
      {"sub/ inner.txt", "listed"}},
     {"a.txt", "sub/ inner.txt"},
     0,
     2,
     0},
    {"names with trailing blanks",
     "Windows drops trailing blanks from file names",
     {{"notes.txt", "mine"}},
     "",
     {{"a.txt", "a"}, {"notes.txt ", "odd"}},
     noPreparation,
     {{"a.txt", "a"}},
     {{"notes.txt", "mine"}, {"a.txt", "a"}, {"notes.txt ", "odd"}},
     {"a.txt"},
     0,
     1,
     0},
    {"a list line holding a NUL",
     nullptr,
     {{"keep.txt", "mine"}, {"stale.txt", "s"}},
     nullptr,
     {{"a.txt", "a"}},
     [](const Places& p) {
       // The length is given because a plain literal would end at the NUL. The 23 bytes run to the
       // end of stale.txt, so the last line has no line feed and must still be read. The first
       // line must not be cut to keep.txt, which is the user's file.
       writeTextFile(p.target + "/.vorl-source-files", std::string("keep.txt\0.bak\nstale.txt\n", 23));
       return true;
     },
     {},
     {{"keep.txt", "mine"}, {"a.txt", "a"}},
     {"a.txt"},
     1,
     0,
     1},
    {"a folder of the target is a link to a folder outside",
     nullptr,
     {{"mine.txt", "m"}},
     "",
     {{"assets/a.txt", "a"}, {"assets/new.txt", "n"}, {"deep/b.txt", "b"}, {"deep/more/c.txt", "c"}},
     [](const Places& p) {
       // Both names lead to the same outside folder: assets/a.txt would overwrite a.txt there, and
       // deep/more/c.txt would create a folder. The sync has to put real folders in place of the
       // links.
       return makeFolderLink(p.target + "/assets", p.outside) &&
              makeFolderLink(p.target + "/deep", p.outside);
     },
     {},
     {{"mine.txt", "m"},
      {"assets/a.txt", "a"},
      {"assets/new.txt", "n"},
      {"deep/b.txt", "b"},
      {"deep/more/c.txt", "c"}},
     {"assets/a.txt", "assets/new.txt", "deep/b.txt", "deep/more/c.txt"},
     4,
     0,
     0},
    {"a file of the target is a link to a file outside",
     nullptr,
     {{"mine.txt", "m"}},
     "",
     {{"same.txt", "root:x:0:0"}, {"other.txt", "o"}, {"gone.txt", "g"}},
     [](const Places& p) {
       // Same contents as the source's: still replaced, never left leading out.
       return makeFileLink(p.target + "/same.txt", p.outside + "/secret.txt") &&
              makeFileLink(p.target + "/other.txt", p.outside + "/a.txt") &&
              makeFileLink(p.target + "/gone.txt", p.outside + "/nothing.txt");
     },
     {},
     {{"mine.txt", "m"}, {"same.txt", "root:x:0:0"}, {"other.txt", "o"}, {"gone.txt", "g"}},
     {"gone.txt", "other.txt", "same.txt"},
     3,
     0,
     0},
    {"links in the package",
     nullptr,
     {{"mine.txt", "m"}},
     "",
     {{"real.txt", "r"}, {"sub/x.txt", "x"}},
     [](const Places& p) {
       // Where a link ends decides: inside and sub/up lead to real.txt within the package and
       // arrive as plain files with its text, while secret, sub/climbs and folder lead out and are
       // left behind. That makes 4 copied together with real.txt and sub/x.txt.
       return makeFileLink(p.unpacked + "/secret", p.outside + "/secret.txt") &&
              makeFileLink(p.unpacked + "/sub/climbs", "../../outside/secret.txt") &&
              makeFolderLink(p.unpacked + "/folder", p.outside) &&
              makeFileLink(p.unpacked + "/inside", "real.txt") &&
              makeFileLink(p.unpacked + "/sub/up", "../real.txt");
     },
     {},
     {{"mine.txt", "m"}, {"real.txt", "r"}, {"sub/x.txt", "x"}, {"inside", "r"}, {"sub/up", "r"}},
     {"inside", "real.txt", "sub/up", "sub/x.txt"},
     4,
     0,
     0},
    {"a source file named like the partial file of older versions",
     nullptr,
     {{"mine.txt", "m"}},
     "",
     {{"sub/.vorl-sync-partial", "p"}, {"sub/a.txt", "a"}, {"sub/b.txt", "b"}, {".vorl-sync-partial", "q"}},
     noPreparation,
     {{"sub/.vorl-sync-partial", "p"}, {"sub/a.txt", "a"}, {"sub/b.txt", "b"}, {".vorl-sync-partial", "q"}},
     {{"mine.txt", "m"},
      {"sub/.vorl-sync-partial", "p"},
      {"sub/a.txt", "a"},
      {"sub/b.txt", "b"},
      {".vorl-sync-partial", "q"}},
     {".vorl-sync-partial", "sub/.vorl-sync-partial", "sub/a.txt", "sub/b.txt"},
     0,
     4,
     0},
};

// Whatever the target or the package holds, the sync changes nothing outside
// the target, deletes no file of the user's, and counts what it did.
TEST(SyncSource, hostileTargetsAndPackages) {
  std::vector<std::string> skipped;
  for (const HostileCase& c : hostileCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.skipOnWindows != nullptr) {
      skipped.push_back(std::string(c.name) + " (" + c.skipOnWindows + ")");
      continue;
    }
#endif
    TempDir dir;
    const Places places{dir / "target", dir / "unpacked", dir / "outside"};
    writeTree(places.outside, outsideFiles);
    writeTree(places.target, c.target);
    if (c.list != nullptr) writeTextFile(places.target + "/.vorl-source-files", c.list);
    writeTree(places.unpacked, c.source);
    // Runs after both trees are written, since the links go into folders that must exist by then.
    if (!c.prepare(places)) {
      skipped.push_back(
          std::string(c.name) +
          " (this system cannot make the links here: Wine cannot, Windows needs developer mode)");
      continue;
    }
    const auto outsideBefore = snapshot(places.outside);

    Counters counters;
    EXPECT_EQ(sync(places.unpacked, places.target, counters), "");
    if (!c.resync.empty()) {
      // The package folder went with the first sync and is made again here. The counters and the
      // list checked below are those of this second run.
      writeTree(places.unpacked, c.resync);
      EXPECT_EQ(sync(places.unpacked, places.target, counters), "");
    }
    EXPECT_EQ(snapshot(places.outside), outsideBefore) << "something outside the target changed";
    EXPECT_EQ(readTree(places.target), c.expected);
    // readTree sees through links to files, so a link with the right contents would pass the
    // comparison above; this check catches it.
    EXPECT_EQ(linksIn(places.target), std::vector<std::string>{});
    EXPECT_FALSE(platform::isLink(places.target + "/.vorl-source-files"));
    EXPECT_EQ(sortedLines(readTextFile(places.target + "/.vorl-source-files")), c.listed);
    EXPECT_EQ(counters.copied, c.copied);
    EXPECT_EQ(counters.unchanged, c.unchanged);
    EXPECT_EQ(counters.removed, c.removed);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(places.unpacked, ec)));
  }
  // GTEST_SKIP returns from the test, so it waits until all rows have been tried; inside the loop
  // it would drop the remaining ones.
  if (!skipped.empty()) {
    std::string reasons;
    for (const std::string& name : skipped) reasons += "\n  " + name;
    GTEST_SKIP() << "cases not run here:" << reasons;
  }
}

// A player's own folder names, in the port folder and in the unpacked tree:
// files are copied, listed and, once the source drops them, removed.
TEST(SyncSource, worksInFoldersWithThePlayersNames) {
  for (const std::string& name : testing_support::folderNames()) {
    SCOPED_TRACE(name);
    TempDir tmp;
    // The name appears above both roots and, further down, inside the package, so it has to work
    // in the paths passed in as well as in the list file.
    const std::string unpacked = tmp / (name + "/unpacked"), target = tmp / (name + "/port");
    writeTextFile(unpacked + "/" + name + "/a.txt", "a");
    writeTextFile(unpacked + "/b.txt", "b");
    std::uint64_t copied = 0, unchanged = 0, removed = 0;
    std::string why;
    EXPECT_TRUE(builder::syncSource(unpacked, target, copied, unchanged, removed, why)) << why;
    EXPECT_EQ(copied, 2u);
    EXPECT_EQ(readTextFile(target + "/" + name + "/a.txt"), "a");

    // This time the package holds only b.txt. The other file can be found and removed only if its
    // folder name came back from the list unchanged.
    writeTextFile(unpacked + "/b.txt", "b");
    copied = unchanged = removed = 0;
    EXPECT_TRUE(builder::syncSource(unpacked, target, copied, unchanged, removed, why)) << why;
    EXPECT_EQ(removed, 1u) << "the file the source no longer has";
    EXPECT_FALSE(testing_support::somethingAt(target + "/" + name + "/a.txt"));
    EXPECT_EQ(readTextFile(target + "/b.txt"), "b");
  }
}

}  // namespace
