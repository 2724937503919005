// The platform's own listing, walk and removal, in a short folder and in one
// beyond Windows' MAX_PATH: the Windows runtime's listing gives the current
// folder's names for the long one, so the current folder here holds a name of
// its own that must never show up.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::FolderEntry;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

const std::string kCafe = "caf\xC3\xA9";

// Some 330 characters below `root`, non-ASCII names on the way.
std::string deepFolder(const std::string& root) {
  std::string path = root + "/Jos\xC3\xA9";
  for (char c = 'a'; c < 'h'; ++c) path += "/" + std::string(40, c) + "\xE6\x97\xA5";
  return path;
}

struct Listed {
  EntryKind kind;
  bool link;
  bool operator==(const Listed& other) const { return kind == other.kind && link == other.link; }
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << "kind " << static_cast<int>(listed.kind) << (listed.link ? " link" : "");
}

std::map<std::string, Listed> listing(const std::string& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  error = platform::listFolder(folder, entries);
  std::map<std::string, Listed> out;
  for (const FolderEntry& entry : entries) out[entry.name] = {entry.kind, entry.link};
  return out;
}

// Links where the system makes them (a Windows without developer mode may not).
bool makeLinks(const std::string& folder, const std::string& outside) {
  std::error_code a, b, c;
  fs::create_directory_symlink(platform::toPath(outside), platform::toPath(folder + "/to folder"), a);
  fs::create_symlink(platform::toPath(outside + "/save.dat"), platform::toPath(folder + "/to file"), b);
  fs::create_symlink(platform::toPath(outside + "/gone"), platform::toPath(folder + "/dangling"), c);
  return !a && !b && !c;
}

class InCurrentFolder {
 public:
  InCurrentFolder(const TempDir& tmp)
      : marker_((writeTextFile(tmp / "cwd/marker_in_cwd.txt", "cwd"), tmp / "cwd")) {}

 private:
  testing_support::ScopedCurrentFolder marker_;
};

TEST(Folders, eachEntryComesWithItsNameAndKindInAShortAndADeepFolder) {
  TempDir tmp;
  const InCurrentFolder cwd(tmp);
  const std::string outside = tmp / "outside";
  writeTextFile(outside + "/save.dat", "keep");
  for (const std::string& folder : {tmp / "short", deepFolder(tmp.path())}) {
    SCOPED_TRACE(folder.size());
    writeTextFile(folder + "/a.bin", "a");
    writeTextFile(folder + "/" + kCafe, "b");
    writeTextFile(folder + "/sub/inside.txt", "c");
    std::map<std::string, Listed> expected{
        {"a.bin", {EntryKind::file, false}},
        {kCafe, {EntryKind::file, false}},
        {"sub", {EntryKind::folder, false}},
    };
    if (testing_support::separator == "/") {
      writeTextFile(folder + "/line\nfeed", "d");
      expected["line\nfeed"] = {EntryKind::file, false};
    }
    if (makeLinks(folder, outside)) {
      expected["to folder"] = {EntryKind::folder, true};
      expected["to file"] = {EntryKind::file, true};
      expected["dangling"] = {EntryKind::missing, true};
    }
    std::error_code error;
    EXPECT_EQ(listing(folder, error), expected);
    EXPECT_FALSE(error) << error.message();

    const platform::Folder open(folder);
    ASSERT_FALSE(open.error()) << open.error().message();
    EXPECT_EQ(open.fileSize("a.bin"), std::uint64_t{1});
    EXPECT_EQ(open.fileSize("sub"), std::nullopt);
    EXPECT_EQ(open.fileSize("nothing"), std::nullopt);
    platform::ReadOnlyFile file = open.openFile(kCafe);
    ASSERT_TRUE(file.valid());
    char byte = 0;
    EXPECT_EQ(file.read(&byte, 1), 1);
    EXPECT_EQ(byte, 'b');
  }
  std::error_code error;
  listing(tmp / "nothing here", error);
  EXPECT_TRUE(error);
  listing(tmp / "outside/save.dat", error);
  EXPECT_TRUE(error);
}

// Every entry once, a folder before what it holds; a link is shown, never
// entered, and the walk goes into a folder only when asked.
TEST(Folders, aWalkShowsLinksAndNeverEntersThem) {
  TempDir tmp;
  const InCurrentFolder cwd(tmp);
  const std::string outside = tmp / "outside";
  writeTextFile(outside + "/save.dat", "keep");
  writeTextFile(outside + "/more/x", "keep");
  for (const std::string& root : {tmp / "short", deepFolder(tmp.path())}) {
    SCOPED_TRACE(root.size());
    writeTextFile(root + "/a.bin", "a");
    writeTextFile(root + "/" + kCafe + "/b/c.txt", "c");
    writeTextFile(root + "/skipped/d.txt", "d");
    const bool links = makeLinks(root + "/" + kCafe, outside);
    std::vector<std::string> seen;
    const std::error_code error =
        platform::walkFolder(root, [&seen](const std::string& relative, const FolderEntry&) {
          seen.push_back(relative);
          return relative != "skipped";
        });
    EXPECT_FALSE(error) << error.message();
    std::set<std::string> expected{"a.bin", kCafe, kCafe + "/b", kCafe + "/b/c.txt", "skipped"};
    if (links) expected.insert({kCafe + "/to folder", kCafe + "/to file", kCafe + "/dangling"});
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size());
    const auto at = [&seen](const std::string& name) { return std::find(seen.begin(), seen.end(), name); };
    EXPECT_LT(at(kCafe), at(kCafe + "/b"));
    EXPECT_LT(at(kCafe + "/b"), at(kCafe + "/b/c.txt"));
  }
}

// A folder gone between its listing and its turn ends the walk with an
// error: a caller that took it for empty would count its files as deleted.
TEST(Folders, aFolderThatVanishesMidWalkIsAnError) {
  TempDir tmp;
  writeTextFile(tmp / "root/first/x", "x");
  const std::error_code error =
      platform::walkFolder(tmp / "root", [&tmp](const std::string& relative, const FolderEntry&) {
        if (relative == "first") platform::removeTree(tmp / "root/first");
        return true;
      });
  EXPECT_TRUE(error);
}

// A removal takes the tree and every link in it, never what a link leads
// to; a link given as the tree goes itself; nothing there is no error.
TEST(Folders, removalNeverFollowsALink) {
  TempDir tmp;
  const InCurrentFolder cwd(tmp);
  const std::string outside = tmp / "outside";
  writeTextFile(outside + "/save.dat", "keep");
  writeTextFile(outside + "/more/x", "keep too");
  for (const std::string& root : {tmp / "short", deepFolder(tmp.path())}) {
    SCOPED_TRACE(root.size());
    writeTextFile(root + "/a.cpp", "a");
    writeTextFile(root + "/" + kCafe + "/b/c.h", "c");
    fs::create_directories(platform::toPath(root + "/empty"));
    const bool links = makeLinks(root + "/" + kCafe, outside);
    EXPECT_FALSE(platform::removeTree(root));
    EXPECT_FALSE(testing_support::somethingAt(root));
    EXPECT_EQ(readTextFile(outside + "/save.dat"), "keep");
    EXPECT_EQ(readTextFile(outside + "/more/x"), "keep too");
    EXPECT_EQ(readTextFile(tmp / "cwd/marker_in_cwd.txt"), "cwd");
    if (links) {
      fs::create_directories(platform::toPath(root).parent_path());
      fs::create_directory_symlink(platform::toPath(outside), platform::toPath(root));
      EXPECT_FALSE(platform::removeTree(root));
      EXPECT_FALSE(testing_support::somethingAt(root));
      EXPECT_EQ(readTextFile(outside + "/more/x"), "keep too");
    }
    EXPECT_FALSE(platform::removeTree(root + "/nothing/below"));
  }
}

TEST(Folders, absolutePathsFoldDotsWithoutAskingTheDisk) {
  TempDir tmp;
  const testing_support::ScopedCurrentFolder cwd(tmp.path());
  const std::string here = platform::absolutePath(".");
  const std::string& sep = testing_support::separator;
  EXPECT_EQ(here.back() == sep[0], false) << here;
  EXPECT_EQ(platform::absolutePath("a/./b/../c"), here + sep + "a" + sep + "c");
  EXPECT_EQ(platform::absolutePath(here + "/x/.."), here);
  // The ordinary form, however long: for comparing only.
  const std::string deep = platform::absolutePath(deepFolder(here));
  EXPECT_EQ(platform::comparablePath(deep + "/x/.."), platform::comparablePath(deep));
  EXPECT_EQ(platform::toUtf8(platform::comparablePath(deep)).find('?'), std::string::npos);
}

}  // namespace
