// What a support file says of the machine: enough to tell a helper which
// system a build ran on, nothing that names the person.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct SystemFacts {
  std::string system;             // "Linux 6.1.0-18-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))"
  unsigned processors = 0;        // logical processors; 0 when unknown
  std::uint64_t memoryBytes = 0;  // installed memory; 0 when unknown
  bool insideWsl = false;         // a Linux of the Windows Subsystem for Linux
};

SystemFacts systemFacts();

}  // namespace platform
