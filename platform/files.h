// Writes that neither a crash, nor a power cut, nor a full disk leaves half
// done, and what the disk holding a folder has free. Every marker, stamp,
// list and installed file of a build goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

// Puts `bytes` at `path` so that a crash or a power cut at any moment leaves
// either the old file whole or the new one: they go to a new file beside it
// (its name + ".tmp"), which is flushed to the disk and renamed over `path`;
// on POSIX the folder is flushed too, so that the rename itself lasts. A link
// at `path` is replaced, never written through. On failure `path` is as it
// was and the new file is gone. `beforeRename` runs between the flush and the
// rename (a test's crash).
std::error_code replaceFile(const std::filesystem::path& path, std::string_view bytes,
                            const std::function<void()>& beforeRename = {});

// Copies `from` over `to` the same way, so that a copy cut short (a full
// disk) never leaves a truncated file at `to`. Without `durable` nothing is
// flushed: for copies that the next build compares again anyway.
std::error_code copyReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              bool durable);

// Removes the file at `path` (nothing there is no error) and, on POSIX, flushes
// its folder, so that the removal lasts through a power cut before the work
// that follows.
std::error_code removeDurably(const std::filesystem::path& path);

// Makes a folder's own entries (names made, renamed, removed) last through a
// power cut: POSIX flushes the folder; Windows renames here write through.
void flushFolder(const std::filesystem::path& folder);

// Makes the contents of the files written below `folder` since `since` last
// through a power cut: Linux flushes the file system that holds the folder,
// other POSIX systems every file system, Windows each such file.
void flushWrittenBelow(const std::filesystem::path& folder, std::filesystem::file_time_type since);

// Readies `path` for a file of this program's own that is opened in place (a
// lock, a download, a log), so that nothing is ever written through a link
// or into something that is no regular file: a link there goes (the link,
// never what it leads to), and so does a FIFO, socket or device. A folder
// stays, and gives is_a_directory; anything that cannot be removed gives its
// error. Nothing there, or a regular file, is no error.
std::error_code clearForOwnFile(const std::filesystem::path& path);

// Writes a file that no other user of the machine may read (a login for a
// tool), made anew: whatever stood at `path` goes first, a link itself.
std::error_code writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

// What the disk holding `path` (or its nearest existing parent) has free for
// this user, in bytes; nothing when the system will not say.
std::optional<std::uintmax_t> freeSpace(const std::filesystem::path& path);

// ENOSPC or a quota on POSIX; ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL on
// Windows; the generic "no space on device" on both.
bool meansDiskFull(const std::error_code& error);

// Tests only: while one lives, the writes above at or below `folder` fail as
// on a full disk, and freeSpace reports 0 there. It stands in for a small file
// system where mounting one is refused.
class SimulatedFullDisk {
 public:
  explicit SimulatedFullDisk(const std::filesystem::path& folder);
  ~SimulatedFullDisk();
  SimulatedFullDisk(const SimulatedFullDisk&) = delete;
  SimulatedFullDisk& operator=(const SimulatedFullDisk&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace platform
