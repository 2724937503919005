/*
 * Asks getpid on every call, so a forked child gets its own id.
 */
#include <unistd.h>

#include "platform/process_id.h"

namespace platform {

long currentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace platform
