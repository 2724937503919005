// What each back end gives platform/files.cpp: a new file written and
// flushed, a rename over an existing name. Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace platform::detail {

// A file made by this object, closed by it.
class NewFile {
 public:
  // Creates the file; something already at `path` is an error. `ownerOnly`:
  // no other user may read it (POSIX; on Windows the folder's access rules hold).
  explicit NewFile(const std::filesystem::path& path, bool ownerOnly = false);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Why the last step failed; empty while none has.
  const std::error_code& error() const { return error_; }
  bool write(const char* data, std::size_t size);
  // To the disk, not only to the system's cache.
  bool flush();
  bool close();

 private:
  std::intptr_t handle_;  // a descriptor, or a HANDLE
  std::error_code error_;
};

// `from` takes the name `to`, replacing what was there (a link itself).
std::error_code renameOver(const std::filesystem::path& from, const std::filesystem::path& to);
// The back end's codes for a full disk beyond the generic one.
bool backendDiskFull(const std::error_code& error);

}  // namespace platform::detail
