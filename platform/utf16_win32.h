// The one conversion between UTF-8 and UTF-16, for the Windows back end's
// edge (platform/*_win32.cpp) and the Windows side of the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Invalid input becomes U+FFFD; never throws.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// False where `utf16` holds a lone surrogate.
bool narrowExact(std::wstring_view utf16, std::string& out);

// Paths this long and longer need more than MAX_PATH allows: a folder's path
// must leave room for an 8.3 name (CreateDirectoryW's limit, MAX_PATH - 12).
constexpr std::size_t extendedPathFrom = 248;

// An absolute path ("C:\..." or "\\server\share\...") of extendedPathFrom
// characters or more in the extended-length form ("\\?\C:\...",
// "\\?\UNC\server\share\..."), which lifts MAX_PATH: with slashes made
// backslashes and "." and ".." folded, since the system leaves such a path as
// it is. Any other path is returned unchanged.
std::wstring extendedLengthPath(std::wstring_view path);
// The ordinary form of an extended-length path (a drive or UNC one); any
// other path unchanged. What users read never holds the prefix.
std::wstring ordinaryPath(std::wstring_view path);

// Whether this system takes paths beyond MAX_PATH as they are: Windows 10
// 1607 and later with LongPathsEnabled set (by hand or by the group policy
// "Enable Win32 long paths"), for a program whose manifest says longPathAware.
bool longPathsEnabled();

}  // namespace platform
