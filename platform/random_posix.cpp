// The kernel's pool, through getrandom: it blocks only until the pool was
// first seeded at boot, and needs no file that a chroot may lack.
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace platform {

bool secureRandom(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform
