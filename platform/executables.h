// Programs as files on this system: the suffix they carry, the folder of the
// running one, and whether a file can be run.
#pragma once

#include <string>

namespace platform {

// ".exe" on Windows, "" on POSIX: appended to tool and runner paths.
const char* executableSuffix();

// The folder that holds the running program, without a trailing separator;
// "." when it cannot be found.
std::string executableDirectory();

// Windows: something exists at `path`. POSIX: something exists there and the
// caller may execute it.
bool fileIsExecutable(const std::string& path);

}  // namespace platform
