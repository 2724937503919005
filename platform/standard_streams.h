// This program's standard output and error as another program reads them.
#pragma once

namespace platform {

// Standard output and error carry exactly the bytes written: no line feed
// becomes CR LF on Windows, so the launcher reads the same lines everywhere.
void useBinaryStandardStreams();

}  // namespace platform
