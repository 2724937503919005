// Folders deeper than PATH_MAX (4,096 bytes): no call that takes the whole
// path reaches them, so the listing, the walk and the removal must work
// relative to an open folder. The tree is made the same way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "builder/files.h"
#include "platform/folders.h"
#include "support.h"

namespace {

using testing_support::TempDir;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `levels` folders of 100-byte names below `root`, a file in the last one
// and one at every tenth level; the path of the last folder.
std::string makeDeepTree(const std::string& root, int levels) {
  std::string path = root;
  int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && at >= 0; ++level) {
    const Descriptor folder(at);
    const std::string name =
        std::to_string(level) + std::string(97, 'd') + (level % 2 == 0 ? "\xC3\xA9" : "x");
    ::mkdirat(folder.get(), name.c_str(), 0755);
    if (level % 10 == 0) {
      const Descriptor file(::openat(folder.get(), "every tenth", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    path += "/" + name;
    at = ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  const Descriptor last(at);
  const Descriptor file(::openat(last.get(), "bottom.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_EQ(::write(file.get(), "bottom", 6), 6);
  return path;
}

TEST(DeepFoldersPosix, listedWalkedAndRemovedBeyondPathMax) {
  TempDir tmp;
  const std::string top = tmp / "top";
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  const std::string bottom = makeDeepTree(top, 45);
  ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));
  // What the system itself says of the whole path.
  struct stat status {};
  ASSERT_NE(::stat((bottom + "/bottom.bin").c_str(), &status), 0);
  ASSERT_EQ(errno, ENAMETOOLONG);

  std::vector<platform::FolderEntry> entries;
  EXPECT_FALSE(platform::listFolder(bottom, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "bottom.bin");
  EXPECT_EQ(entries[0].kind, platform::EntryKind::file);
  const platform::Folder folder(bottom);
  EXPECT_EQ(folder.fileSize("bottom.bin"), std::uint64_t{6});
  EXPECT_EQ(builder::folderEntries(bottom, builder::isRegularFile), std::vector<std::string>{"bottom.bin"});

  std::size_t files = 0, folders = 0, deepest = 0;
  EXPECT_FALSE(
      platform::walkFolder(top, [&](const std::string& relative, const platform::FolderEntry& entry) {
        (entry.kind == platform::EntryKind::file ? files : folders) += 1;
        deepest = std::max(deepest, relative.size());
        return true;
      }));
  EXPECT_EQ(files, 6u);  // five tenths and the bottom
  EXPECT_EQ(folders, 45u);
  EXPECT_GT(deepest, static_cast<std::size_t>(PATH_MAX));

  builder::removeTree(top);
  EXPECT_NE(::access(top.c_str(), F_OK), 0);
  EXPECT_EQ(::access(tmp.path().c_str(), F_OK), 0);
}

}  // namespace
