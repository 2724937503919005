// Disc discovery with the drive probe given, so that tests need no drive.
// Not for front ends (launcher_support.h has findSources(folder)).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "builder/launcher_support.h"

namespace builder {

// findSources(folder) probes the machine's drives through the platform layer.
using DriveProbe = std::function<std::vector<std::string>()>;
std::vector<Source> findSources(const std::string& folder, const DriveProbe& probe);

}  // namespace builder
