// What a build leaves for the next, as the library writes and reads it: the
// record of a complete build, the port's revision, and the image a rebuild
// starts from. Not for front ends (build_record.h is theirs).
#pragma once

#include <string>

namespace builder {

// Records a complete build of `gameId` from `image` at the port's current
// revision, and the portable.txt beside the runner. True when written (or
// when they cannot be, as a missing folder leaves them); false with `why`,
// the line for the player, when the disk is full.
bool recordBuild(const std::string& portDir, const std::string& image, const std::string& gameId,
                 std::string& why);
// The first line of the port's SOURCE_REVISION, nothing trimmed; "" without one.
std::string sourceRevision(const std::string& portDir);
// What a rebuild of an outdated game starts from: the image the last build
// named, else the one extracted last, else the extracted disc itself.
std::string rebuildImage(const std::string& portDir);

}  // namespace builder
