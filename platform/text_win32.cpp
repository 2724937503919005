// UTF-8 at every interface, UTF-16 towards Windows.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <vector>

#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

// The conversion calls take int lengths: a plain cast of a larger size could turn negative, and -1
// would mean null-terminated text.
int clampedSize(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Converts in two calls, one to measure and one to fill. `flags` decides about a lone surrogate: 0
// replaces it, WC_ERR_INVALID_CHARS makes the measuring call return 0. `out` is assigned last, so
// a failure leaves it as it was.
bool narrowInto(std::wstring_view utf16, DWORD flags, std::string& out) {
  // The system call returns 0 for empty input as it does for an error, so empty text is settled
  // first.
  if (utf16.empty()) {
    out.clear();
    return true;
  }
  const int units = clampedSize(utf16.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), units, result.data(), bytes, nullptr, nullptr);
  out = std::move(result);
  return true;
}

}  // namespace

// Measures, then fills, as narrowInto does: the two bytes of "é" become one unit, the four of an
// emoji a surrogate pair.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int bytes = clampedSize(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, out.data(), units);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  narrowInto(utf16, 0, out);
  return out;
}

bool narrowExact(std::wstring_view utf16, std::string& out) {
  return narrowInto(utf16, WC_ERR_INVALID_CHARS, out);
}

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The element of `path` that starts at `at`, up to the next separator.
std::wstring_view elementAt(std::wstring_view path, std::size_t at) {
  // `at` may equal the path's size, which gives an empty element, but not exceed it: substr would
  // throw.
  std::size_t end = at;
  while (end < path.size() && !isSeparator(path[end])) ++end;
  return path.substr(at, end - at);
}

const std::wstring_view extendedPrefix = L"\\\\?\\";
const std::wstring_view extendedUncPrefix = L"\\\\?\\UNC\\";

}  // namespace

// Splits off the root, folds the remaining elements on a stack, then joins them with backslashes
// behind the prefixed root. Relative paths and those already prefixed come back unchanged.
std::wstring extendedLengthPath(std::wstring_view path) {
  // Folding only shortens a path.
  if (path.size() < extendedPathFrom) return std::wstring(path);
  std::wstring root;
  // `ordinaryRoot` keeps the root's length without the prefix for the final length test; `at` is
  // the reading position.
  std::size_t ordinaryRoot = 0, at = 0;
  if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == L':' && isSeparator(path[2])) {
    root = std::wstring(extendedPrefix) + path[0] + L":\\";
    ordinaryRoot = at = 3;
  } else if (isSeparator(path[0]) && isSeparator(path[1])) {
    const std::wstring_view server = elementAt(path, 2);
    // "\\?\..." and "\\.\..." are no server's: they stay as they are.
    if (server.empty() || server == L"?" || server == L"." || 2 + server.size() >= path.size())
      return std::wstring(path);
    const std::wstring_view share = elementAt(path, 3 + server.size());
    if (share.empty()) return std::wstring(path);
    root = std::wstring(extendedUncPrefix) + std::wstring(server) + L"\\" + std::wstring(share) + L"\\";
    // For "\\srv\data\x" this is 2 + 3 + 1 + 4 + 1 = 11, the index of "x". Without a separator
    // after the share it lies one past the end, and the loop below does not run.
    ordinaryRoot = at = 2 + server.size() + 1 + share.size() + 1;
  } else {
    return std::wstring(path);
  }
  // ".." stops at the root, as the system's own folding does.
  std::vector<std::wstring_view> elements;
  while (at < path.size()) {
    const std::wstring_view element = elementAt(path, at);
    at += element.size() + 1;
    // Doubled separators give empty elements, which drop out like ".".
    if (element.empty() || element == L".") continue;
    if (element == L"..") {
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::wstring rest;
  for (const std::wstring_view element : elements) {
    if (!rest.empty()) rest += L'\\';
    rest += element;
  }
  // A closing separator is kept; with no elements left, the root already ends in one.
  if (!elements.empty() && isSeparator(path.back())) rest += L'\\';
  // Measured without the prefix: a path of 260 characters that folds to 200 goes back as it came,
  // its ".." included.
  if (ordinaryRoot + rest.size() < extendedPathFrom) return std::wstring(path);
  return root + rest;
}

// The UNC prefix is tested first because it begins with the plain one: "\\?\UNC\srv\data" becomes
// "\\srv\data", "\\?\C:\x" becomes "C:\x".
std::wstring ordinaryPath(std::wstring_view path) {
  if (path.substr(0, extendedUncPrefix.size()) == extendedUncPrefix)
    return L"\\\\" + std::wstring(path.substr(extendedUncPrefix.size()));
  // substr throws when it starts past the end, so a path shorter than the prefix gives an empty
  // rest.
  const std::wstring_view rest = path.substr(std::min(path.size(), extendedPrefix.size()));
  // Without a drive behind it the prefix stays: a form such as "\\?\Volume{...}" means something
  // else without it.
  if (path.substr(0, extendedPrefix.size()) == extendedPrefix && rest.size() >= 2 && isDriveLetter(rest[0]) &&
      rest[1] == L':')
    return std::wstring(rest);
  return std::wstring(path);
}

bool longPathsEnabled() {
  // Read once per process, so a changed setting counts from the next start; a missing or
  // unreadable value means off.
  static const bool enabled = [] {
    DWORD value = 0;
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                        L"LongPathsEnabled", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
           value != 0;
  }();
  return enabled;
}

// Where the system takes long paths, they stay ordinary: the runtime's path
// functions (absolute, lexically_relative, weakly_canonical) misread the
// extended form, and its stat may refuse the "?" in it. Elsewhere only the
// extended form reaches a long path at all.
std::filesystem::path toPath(std::string_view utf8) {
  std::wstring wide = widen(utf8);
  // The length counts UTF-16 units, as the system's limit does, not UTF-8 bytes.
  if (wide.size() >= extendedPathFrom && !longPathsEnabled()) wide = extendedLengthPath(wide);
  return std::filesystem::path(std::move(wide));
}

std::string toUtf8(const std::filesystem::path& path) { return narrow(ordinaryPath(path.native())); }

bool toUtf8Exact(const std::filesystem::path& path, std::string& out) {
  return narrowExact(ordinaryPath(path.native()), out);
}

std::string longPathAdvice(const std::string& path) {
  // MAX_PATH includes the closing null, so 259 characters still fit and 260 bring the advice.
  if (widen(path).size() < MAX_PATH || longPathsEnabled()) return {};
  return path +
         " is longer than the 259 characters Windows takes with long paths switched off; switch them on "
         "with LongPathsEnabled = 1 under HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem or with the "
         "group policy \"Enable Win32 long paths\", then try again";
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide line, the narrow one is all there is.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return args;
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  // The array and its strings are one allocation, freed once, after narrow has copied each
  // argument.
  LocalFree(wide);
  return args;
}

// Asks the C runtime's copy of the environment, whereas environmentEntries reads the system's own
// block.
std::optional<std::string> environmentVariable(const std::string& name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one: from "A=1" the step is
    // 3 + 1 units to the next entry.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
      entries.push_back(narrow(entry));
    FreeEnvironmentStringsW(block);
  }
  return entries;
}

File openFile(const std::string& path, const char* mode) {
  // Going through toPath lets long paths open too; a failed open gives a null File, for which
  // fclose is not called.
  return File(_wfopen(toPath(path).c_str(), widen(mode).c_str()), &std::fclose);
}

}  // namespace platform
