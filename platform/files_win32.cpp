/*
 * Creates new files, writes and flushes them, and moves them over existing ones, handing failures
 * on as system-category error codes. A NewFile opens its handle in the constructor and shares it
 * with nobody, so it has to be closed before renameOver can move that file. A private file goes
 * through userSid and OwnerOnly to createNew, which gives no handle when the access list cannot be
 * built. flushWrittenBelow stands apart: it walks a folder tree and flushes the files changed
 * since a given time.
 */
#include <windows.h>

#include <sddl.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/files_internal.h"
#include "platform/folders.h"
#include "platform/handle_win32.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace platform {

namespace detail {

namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The running user's SID as text ("S-1-5-21-..."); "" when the system will not say.
std::wstring userSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const Handle token(raw);
  DWORD size = 0;
  // This call is expected to fail: without a buffer it only reports the bytes needed, so size is
  // tested and not the result.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  // The SID lies inside buffer, which must outlive this conversion; the text is an allocation of
  // its own, released with LocalFree once copied.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// An access list of its own, not inherited from the folder (which may be
// shared, such as C:\Games): full access for the user who makes it, nobody else.
class OwnerOnly {
 public:
  OwnerOnly() {
    const std::wstring sid = userSid();
    const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
    if (sid.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                             &descriptor_, nullptr))
      descriptor_ = nullptr;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null tells createNew to stop; passed on to CreateFileW it would mean the default access list
  // instead.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

HANDLE createNew(const fs::path& path, bool ownerOnly) {
  if (!ownerOnly)
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  OwnerOnly security;
  // A file that must stay private is not made at all without its access list.
  if (!security.attributes()) return INVALID_HANDLE_VALUE;
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

}  // namespace

NewFile::NewFile(const fs::path& path, bool ownerOnly)
    : handle_(reinterpret_cast<std::intptr_t>(createNew(path, ownerOnly))) {
  if (handleOf(handle_) == INVALID_HANDLE_VALUE) error_ = lastError();
}

NewFile::~NewFile() {
  if (handleOf(handle_) != INVALID_HANDLE_VALUE) CloseHandle(handleOf(handle_));
}

bool NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    // WriteFile counts in 32 bits, so a larger size goes in pieces of at most 1 GiB: 2.5 GiB takes
    // 1, 1 and 0.5 when each call writes its whole piece.
    const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(handleOf(handle_), data, chunk, &done, nullptr)) {
      error_ = lastError();
      return false;
    }
    data += done;
    size -= done;
  }
  return true;
}

bool NewFile::flush() {
  if (FlushFileBuffers(handleOf(handle_))) return true;
  error_ = lastError();
  return false;
}

bool NewFile::close() {
  const HANDLE handle = handleOf(handle_);
  // Forgotten before the call, so that the destructor does not close it again even when
  // CloseHandle fails.
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  if (CloseHandle(handle)) return true;
  error_ = lastError();
  return false;
}

std::error_code renameOver(const fs::path& from, const fs::path& to) {
  // A scanner or an indexer that has just opened the new file may hold the
  // rename off for a moment.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    // Attempts 0 to 20 make 21 tries with 20 pauses of 25 ms, about half a second of waiting; an
    // error of another kind is returned at once.
    if (attempt == 20 || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
      return {static_cast<int>(error), std::system_category()};
    Sleep(25);
  }
}

bool backendDiskFull(const std::error_code& error) {
  // The category is compared first, as the same number means something else in another category.
  return error.category() == std::system_category() &&
         (error.value() == ERROR_DISK_FULL || error.value() == ERROR_HANDLE_DISK_FULL);
}

}  // namespace detail

void flushFolder(const fs::path& /*folder*/) {}

void flushWrittenBelow(const fs::path& folder, fs::file_time_type since) {
  const std::string root = toUtf8(folder);
  walkFolder(root, [&root, since](const std::string& relative, const FolderEntry& entry) {
    if (entry.kind != EntryKind::file) return true;
    const fs::path path = toPath(root + "/" + relative);
    std::error_code ec;
    // A time equal to since still counts as written; a file whose time cannot be read is passed
    // over.
    if (fs::last_write_time(path, ec) < since || ec) return true;
    // FlushFileBuffers needs write access, and full sharing lets others keep the file open
    // meanwhile. A file that cannot be opened is skipped.
    const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) FlushFileBuffers(file.get());
    return true;
  });
}

}  // namespace platform
