// Process and shell services over Win32 and the C runtime's command interpreter.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace platform {

const char* executableSuffix() { return ".exe"; }

void useBinaryStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string executableDirectory() {
  char buffer[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0) return ".";
  const std::string self(buffer, length);
  const std::size_t slash = self.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return self.substr(0, slash);
}

}  // namespace platform
