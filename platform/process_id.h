// This process's id, as the system numbers processes: what a note left for
// another program names this one by.
#pragma once

namespace platform {

long currentProcessId();

}  // namespace platform
