// Randomness for secrets (a launcher's per-run key): the system's own source,
// never a seeded generator, so that nothing about the process predicts it.
#pragma once

#include <cstddef>

namespace platform {

// Fills `size` bytes at `out` from the system's secure source (getrandom on
// Linux, BCryptGenRandom on Windows). False, with `out` unspecified, when the
// system would not give them.
bool secureRandom(unsigned char* out, std::size_t size);

}  // namespace platform
