// The system's preferred generator, through BCryptGenRandom (no algorithm
// handle to open or leak).
#include <windows.h>

#include <bcrypt.h>

#include <climits>

#include "platform/random.h"

namespace platform {

bool secureRandom(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG part = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += part;
    size -= part;
  }
  return true;
}

}  // namespace platform
