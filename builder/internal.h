// Helpers that several files of the build library share, by concern. Not
// installed; the tests include it to reach them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "builder/builder.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/runner.h"
#include "builder/vu.h"

namespace builder {

// Disc discovery with the drive probe given; findSources(folder) probes the
// machine's drives through the platform layer.
using DriveProbe = std::function<std::vector<std::string>()>;
std::vector<Source> findSources(const std::string& folder, const DriveProbe& probe);

// The recompiler configuration of one build: the first `input`, `output` and
// `ghidra_output` lines point at the given paths (backslashes written as
// slashes, `output` with a slash added); every other line passes unchanged.
std::string rewriteConfig(const std::string& text, const std::string& input, const std::string& output,
                          const std::string& ghidraOutput);

// The digest in the disc tool's output: the hex digits after "boot hash:", or
// a first word of exactly 32 hex digits; "" when neither is there.
std::string parseHash(const std::string& output);

}  // namespace builder
