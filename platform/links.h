// Links in the file system, where the standard library of the Windows build
// cannot see them or would follow them.
#pragma once

#include <filesystem>

namespace platform {

// A symbolic link, or on Windows a junction or other name-standing reparse point: what
// the standard library of the Windows build cannot tell, since its status
// calls follow such links. False when nothing is there or it cannot be read.
bool isLink(const std::filesystem::path& path);

// Where a path leads with every link on the way resolved, as an absolute
// path; empty when it leads nowhere (a dangling link) or cannot be resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Removes the file, link or empty folder at root/relative without following
// any link below root (root itself may be one), so that a folder swapped for
// a link meanwhile cannot lead the removal elsewhere. Refuses "." and ".."
// elements. True when something was removed.
bool removeBelow(const std::filesystem::path& root, const std::filesystem::path& relative);

}  // namespace platform
