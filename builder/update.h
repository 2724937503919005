// Updating a port in place from a newer copy of its source: a downloaded
// archive or an unpacked folder. The build folder stays, so the next build
// compiles only what changed (through the compiler cache).
#pragma once

#include <cstdint>
#include <string>

#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"

namespace builder {

struct PortUpdate {
  std::uint64_t copied = 0, unchanged = 0, removed = 0;
};

// Brings the port at `portDir` in step with `from`: a .zip, .tar.gz or .tgz
// archive (unpacked into a temporary folder beside the port, on its own disk,
// removed afterwards), or a folder. Either may hold the port itself or one
// folder that does (the port is the folder holding games/). Under the port's
// lock; a built game that the update changed counts as out of date, so that
// the next play rebuilds it. Done with the counts, or failed after one
// "error: ..." line that says what to do.
Outcome updatePort(const std::string& portDir, const std::string& from, PortUpdate& counts,
                   const Callbacks& callbacks);

}  // namespace builder
