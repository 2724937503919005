/*
 * Describes the host on POSIX from independent sources: uname and os-release for the system line,
 * the C++ library for the processor count, sysconf for memory, /proc for the WSL flag. A source
 * that fails leaves its part empty, zero or false, and the rest is still filled in.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "platform/system_facts.h"

namespace platform {

namespace {

// The distribution's own name for itself, from os-release.
std::string distribution() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // Only a matching pair of quotes is taken off; the size check keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

SystemFacts systemFacts() {
  SystemFacts facts;
  utsname names{};
  if (uname(&names) == 0)
    facts.system = std::string(names.sysname) + " " + names.release + " " + names.machine;
  // The name follows uname's text in parentheses, or stands alone when uname failed.
  if (const std::string name = distribution(); !name.empty())
    facts.system += facts.system.empty() ? name : " (" + name + ")";
  facts.processors = std::thread::hardware_concurrency();
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    facts.memoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  // WSL's kernels name Microsoft in their release ("5.15.90.1-microsoft-standard-WSL2").
  std::ifstream release("/proc/sys/kernel/osrelease");
  std::string kernel;
  std::getline(release, kernel);
  for (const char* mark : {"microsoft", "Microsoft", "WSL"})
    if (kernel.find(mark) != std::string::npos) facts.insideWsl = true;
  return facts;
}

}  // namespace platform
