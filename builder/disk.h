// A disk that fills during a build: how a full disk is told from other
// failures, and what the player is told to do about it. Not installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/recipe.h"

namespace builder {

// Below this much free a disk counts as full: a tool that failed on it most
// likely ran out of space, whatever it said (some say nothing of it).
constexpr std::uint64_t fullDiskBelow = std::uint64_t{64} << 20;

// What a build of this game likely takes on the disk that holds the port:
// twice the disc image (when it is a file: its extracted disc and room to
// spare) plus the port's own estimate.
std::uint64_t spaceNeeded(const std::string& image, const Recipe& recipe);

// Whether a line of a tool's output says that a disk is full (the C library's
// text on POSIX and Windows, Windows' own, a quota's).
bool saysDiskFull(const std::string& line);

// The first of the folders on a disk with less than fullDiskBelow free; ""
// when none is. A folder not made yet counts by its nearest existing parent.
std::string fullDiskAmong(const std::vector<std::string>& folders);

// After a failure: the folder on a full disk, "" when none is. The folders a
// build writes in count by their free space alone; the system's temporary
// folder (the compilers' temporary files) only names the disk when a tool or a
// write said that one is full, and `written`'s first folder is named when no
// folder has next to nothing free.
std::string fullFolderAfterFailure(const std::vector<std::string>& written, bool saidFull);

// The bytes of every regular file below the folder.
std::uint64_t bytesBelow(const std::string& folder);

// "the disk holding <folder> is full: free at least <toFree>, then <then>";
// "free some space on it" when toFree is 0 (not known).
std::string fullDiskLine(const std::string& folder, std::uint64_t toFree, const std::string& then);

// A size as a player reads it: whole GB from 1 GB on, whole MB below.
std::string sizeText(std::uint64_t bytes, bool roundUp);

// Before a build: a warning when the disk holding the port has less free than
// the build likely needs (twice a disc image file's size plus the port's
// estimate, less what the build folder holds already); "" otherwise. An
// estimate, so never a refusal.
std::string spaceWarning(const std::string& portDir, const std::string& image, const Recipe& recipe);
// Whether a message of the library is the one that says a disk is full and
// what to free (a failed build's or optimize's last line).
bool isFullDiskLine(const std::string& line);

}  // namespace builder
