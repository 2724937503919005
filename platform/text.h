// Text and paths.
//
// The one rule: every 8-bit string in this program that holds a path or text
// is UTF-8, on every platform. The Windows back end converts to and from
// UTF-16 at its edge (platform/utf16_win32.h) and calls only the wide Win32
// functions. builder/ and platform/ turn strings into std::filesystem::path
// and back only through toPath and toUtf8: the Windows runtime used here reads
// the narrow path constructor and path::string() as bytes of the ANSI code
// page, so a name such as "José" would silently name another file.
//
// On POSIX bytes are bytes: these are plain copies, and a file name that is
// not valid UTF-8 goes through unchanged.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// UTF-8 text to a path. Never throws; on Windows an invalid sequence becomes
// U+FFFD, so the path names no existing file and the operation fails there.
// On a Windows with long paths switched off, an absolute path too long for
// MAX_PATH comes in the extended-length form ("\\?\C:\..."), folded: the
// one form the system then takes. Joining a name to a shorter one gives no
// such form: build the whole path as text first. Folders are listed,
// walked and removed through platform/folders.h: the runtime's own listing
// reaches no folder that long in any form.
std::filesystem::path toPath(std::string_view utf8);

// A path to UTF-8 text. Never throws; on Windows a name that is not valid
// UTF-16 (a lone surrogate) gets U+FFFD in its place, and an extended-length
// path comes back in its ordinary form.
std::string toUtf8(const std::filesystem::path& path);

// As toUtf8, but false (and `out` untouched) where the name cannot be given
// exactly: a caller that lists a folder skips such an entry instead of
// working on a name that leads elsewhere.
bool toUtf8Exact(const std::filesystem::path& path, std::string& out);

// The line to show where an operation on `path` failed and the reason may be
// that Windows, with its long paths switched off, takes no path of MAX_PATH
// (260) characters or more: it names the path and the setting that lifts the
// limit. Empty where that cannot be the reason: a shorter path, long paths
// switched on, POSIX.
std::string longPathAdvice(const std::string& path);

// The program's arguments as UTF-8, element 0 its own name: main's argv on
// POSIX; on Windows the UTF-16 command line, since argv there is in the ANSI
// code page and loses every character outside it.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// An environment variable's value as UTF-8; nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);
// Every entry of this program's environment, "NAME=value", as UTF-8.
std::vector<std::string> environmentEntries();

// fopen of a UTF-8 path (mode as fopen's, such as "rb"); closed with the pointer.
using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
File openFile(const std::string& path, const char* mode);

}  // namespace platform
