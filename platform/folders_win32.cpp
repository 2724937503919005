#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/folders.h"
#include "platform/handle_win32.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }
std::error_code windowsError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The absolute path as the system folds it ("." and "..", slashes); empty
// where it has none.
std::wstring fullPath(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

// Any path in the extended-length form, which no length limit and no long
// paths setting stops; empty for a device path, which has no such form.
std::wstring extendedForm(const std::string& utf8) {
  const std::wstring wide = utf8.empty() ? std::wstring(L".") : widen(utf8);
  std::wstring full = wide.rfind(L"\\\\?\\", 0) == 0 ? wide : fullPath(wide);
  if (full.rfind(L"\\\\?\\", 0) != 0) {
    if (full.size() >= 3 && full[1] == L':' && isSeparator(full[2])) {
      full = L"\\\\?\\" + full;
    } else if (full.size() > 2 && isSeparator(full[0]) && isSeparator(full[1]) && full[2] != L'.' &&
               full[2] != L'?') {
      full = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
      return {};
    }
  }
  // The extended form takes no doubled separator; a drive's root keeps its own.
  while (full.size() > 7 && isSeparator(full.back()) && full[full.size() - 2] != L':') full.pop_back();
  return full;
}

std::wstring joined(const std::wstring& folder, std::wstring_view name) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  path += name;
  return path;
}

// Only reparse points that stand for another name (symbolic links,
// junctions) count: cloud placeholders and deduplicated files are reparse
// points too, yet they are the files and folders themselves.
bool nameSurrogate(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(data.dwReserved0);
}

bool isFolder(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class Search {
 public:
  explicit Search(HANDLE handle) : handle_(handle) {}
  ~Search() {
    if (valid()) FindClose(handle_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The entry at `path` itself, never what it leads to.
bool findEntry(const std::wstring& path, WIN32_FIND_DATAW& data) {
  const Search search(
      FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  return search.valid();
}

// Each entry of the folder but "." and "..", with what the listing says of
// it: name, attributes, reparse tag and size in one call per batch.
std::error_code listWide(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>& entries) {
  WIN32_FIND_DATAW data;
  const Search search(FindFirstFileExW(joined(folder, L"*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!search.valid()) {
    const DWORD error = GetLastError();
    // A drive's empty root has not even "." to list.
    return error == ERROR_FILE_NOT_FOUND ? std::error_code() : windowsError(error);
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") entries.push_back(data);
  } while (FindNextFileW(search.get(), &data));
  const DWORD error = GetLastError();
  return error == ERROR_NO_MORE_FILES ? std::error_code() : windowsError(error);
}

EntryKind kindOfAttributes(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder : EntryKind::file;
}

// What a link leads to: the system opens through it.
EntryKind targetKind(const std::wstring& path) {
  const Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &information)) return EntryKind::missing;
  return kindOfAttributes(information.dwFileAttributes);
}

// The entries as the interface gives them; a name that is not exact UTF-16
// is left out.
std::error_code listEntries(const std::wstring& folder, std::vector<FolderEntry>& entries) {
  std::vector<WIN32_FIND_DATAW> found;
  const std::error_code error = listWide(folder, found);
  for (const WIN32_FIND_DATAW& data : found) {
    FolderEntry entry;
    if (!narrowExact(data.cFileName, entry.name)) continue;
    entry.link = nameSurrogate(data);
    entry.kind =
        entry.link ? targetKind(joined(folder, data.cFileName)) : kindOfAttributes(data.dwFileAttributes);
    entries.push_back(std::move(entry));
  }
  return error;
}

// A read-only file is removed too, as on POSIX, where only the folder's
// permissions count.
std::error_code deleteFile(const std::wstring& path, DWORD attributes) {
  if (DeleteFileW(path.c_str())) return {};
  const DWORD error = GetLastError();
  if (gone(error)) return {};
  if (error == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) &&
      DeleteFileW(path.c_str()))
    return {};
  return windowsError(error);
}

std::error_code removeEntry(const std::wstring& path);

std::error_code removeFolder(const std::wstring& path) {
  std::vector<WIN32_FIND_DATAW> found;
  std::error_code first = listWide(path, found);
  for (const WIN32_FIND_DATAW& data : found) {
    const std::wstring entry = joined(path, data.cFileName);
    // A file goes on what the listing said of it; a folder is asked again
    // just before it is entered, as it may be a link by then.
    std::error_code error = isFolder(data) ? removeEntry(entry) : deleteFile(entry, data.dwFileAttributes);
    if (error == windowsError(ERROR_ACCESS_DENIED)) error = removeEntry(entry);
    if (!first) first = error;
  }
  if (RemoveDirectoryW(path.c_str()) || gone(GetLastError())) return {};
  return first ? first : lastError();
}

std::error_code removeEntry(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  if (!findEntry(path, data)) {
    const DWORD error = GetLastError();
    return gone(error) ? std::error_code() : windowsError(error);
  }
  if (!isFolder(data)) return deleteFile(path, data.dwFileAttributes);
  // A link to a folder (a junction too) goes itself.
  if (nameSurrogate(data)) {
    if (RemoveDirectoryW(path.c_str()) || gone(GetLastError())) return {};
    return lastError();
  }
  return removeFolder(path);
}

std::error_code walkWide(const std::wstring& folder, const std::string& prefix, const WalkVisit& visit) {
  std::vector<FolderEntry> entries;
  if (const std::error_code error = listEntries(folder, entries)) return error;
  for (const FolderEntry& entry : entries) {
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    if (!visit(relative, entry) || entry.link || entry.kind != EntryKind::folder) continue;
    const std::wstring path = joined(folder, widen(entry.name));
    WIN32_FIND_DATAW data;
    // Asked again just before it is entered: a folder swapped for a link is
    // not followed.
    if (!findEntry(path, data)) return lastError();
    if (nameSurrogate(data) || !isFolder(data)) continue;
    const std::error_code error = walkWide(path, relative, visit);
    if (error && error != windowsError(ERROR_ACCESS_DENIED)) return error;
  }
  return {};
}

const std::error_code noExtendedForm = windowsError(ERROR_BAD_PATHNAME);

}  // namespace

ReadOnlyFile::~ReadOnlyFile() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (valid()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool ReadOnlyFile::valid() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

std::ptrdiff_t ReadOnlyFile::read(char* data, std::size_t size) {
  const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &got, nullptr)) return -1;
  return static_cast<std::ptrdiff_t>(got);
}

Folder::Folder(const std::string& path) : path_(path), extended_(extendedForm(path)) {
  if (extended_.empty()) {
    error_ = noExtendedForm;
    return;
  }
  const DWORD attributes = GetFileAttributesW(extended_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    error_ = lastError();
  else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    error_ = std::make_error_code(std::errc::not_a_directory);
}

Folder::~Folder() = default;

std::error_code Folder::list(std::vector<FolderEntry>& entries) const {
  if (error_) return error_;
  return listEntries(extended_.native(), entries);
}

std::optional<std::uint64_t> Folder::fileSize(const std::string& name) const {
  WIN32_FIND_DATAW data;
  if (error_ || !findEntry(joined(extended_.native(), widen(name)), data) || isFolder(data) ||
      nameSurrogate(data))
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

ReadOnlyFile Folder::openFile(const std::string& name) const {
  ReadOnlyFile file;
  if (error_) return file;
  file.handle_ = reinterpret_cast<std::intptr_t>(
      CreateFileW(joined(extended_.native(), widen(name)).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  return file;
}

std::error_code Folder::removeTree(const std::string& name) const {
  if (error_) return error_;
  return removeEntry(joined(extended_.native(), widen(name)));
}

std::error_code listFolder(const std::string& path, std::vector<FolderEntry>& entries) {
  return Folder(path).list(entries);
}

std::error_code walkFolder(const std::string& root, const WalkVisit& visit) {
  const std::wstring folder = extendedForm(root);
  if (folder.empty()) return noExtendedForm;
  return walkWide(folder, "", visit);
}

std::error_code removeTree(const std::string& path) {
  const std::wstring extended = extendedForm(path);
  if (extended.empty()) return noExtendedForm;
  return removeEntry(extended);
}

std::string absolutePath(const std::string& path) {
  if (path.empty()) return path;
  const std::wstring full = fullPath(widen(path));
  return full.empty() ? path : narrow(ordinaryPath(full));
}

std::filesystem::path comparablePath(const std::string& path) { return widen(absolutePath(path)); }

}  // namespace platform
