// Process and shell services over Win32 and the C runtime's command interpreter.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

const char* executableSuffix() { return ".exe"; }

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
