/*
 * Casts the system's DWORD id to long, equally 32 bits here, losing none.
 */
#include <windows.h>

#include "platform/process_id.h"

namespace platform {

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace platform
