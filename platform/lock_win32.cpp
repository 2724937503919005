#include <windows.h>

#include <system_error>

#include "platform/handle_win32.h"
#include "platform/lock.h"

namespace platform {

struct FileLock::State {
  Handle file;
};

namespace {

// Windows locks are mandatory: no one reads a locked byte. The lock covers one
// byte far past the note, so that the note stays readable.
constexpr DWORD lockedOffsetHigh = 1;

std::string readAll(HANDLE file) {
  std::string text;
  char buffer[512];
  OVERLAPPED at{};
  for (DWORD got = 0;; at.Offset += got) {
    if (!ReadFile(file, buffer, sizeof buffer, &got, &at) || got == 0) return text;
    text.append(buffer, got);
    if (text.size() > 4096) return text;
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, bool create) : state_(std::make_unique<State>()) {
  // Not inheritable: no tool the holder starts keeps the lock once it has ended.
  state_->file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 create ? OPEN_ALWAYS : OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!state_->file.valid()) {
    error_ = {static_cast<int>(GetLastError()), std::system_category()};
    return;
  }
  // The link itself was opened, never what it leads to: a link is refused.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(state_->file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    error_ = std::make_error_code(std::errc::invalid_argument);
    state_->file.reset();
    return;
  }
  OVERLAPPED where{};
  where.OffsetHigh = lockedOffsetHigh;
  if (LockFileEx(state_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    outcome_ = Outcome::taken;
    return;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    outcome_ = Outcome::busy;
    note_ = readAll(state_->file.get());
  } else {
    error_ = {static_cast<int>(error), std::system_category()};
  }
  state_->file.reset();
}

FileLock::~FileLock() {
  if (outcome_ != Outcome::taken) return;
  OVERLAPPED where{};
  where.OffsetHigh = lockedOffsetHigh;
  UnlockFileEx(state_->file.get(), 0, 1, 0, &where);
}

std::error_code FileLock::leaveNote(std::string_view note) {
  if (outcome_ != Outcome::taken) return std::make_error_code(std::errc::no_lock_available);
  const HANDLE file = state_->file.get();
  OVERLAPPED at{};
  DWORD wrote = 0;
  if (!WriteFile(file, note.data(), static_cast<DWORD>(note.size()), &wrote, &at))
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  if (wrote != note.size()) return std::make_error_code(std::errc::io_error);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(note.size());
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return {};
}

}  // namespace platform
