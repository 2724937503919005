// How much one start can carry, and which file a program name starts, on POSIX.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/executables.h"
#include "platform/process.h"
#include "platform/process_internal_posix.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

namespace {

// Left for the entries a tool start adds to the environment.
constexpr std::size_t spareBytes = 16 * 1024;
// Linux refuses any one argument longer than this, whatever ARG_MAX says.
constexpr std::size_t longestArgument = 128 * 1024;

std::size_t entryCost(std::size_t length) { return length + 1 + sizeof(char*); }

}  // namespace

bool commandLineFits(const std::vector<std::string>& args) {
  const long limit = sysconf(_SC_ARG_MAX);
  // POSIX promises at least 4096 bytes when the system will not say.
  const std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) : 4096;
  std::size_t used = spareBytes + sizeof(char*);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    used += entryCost(std::strlen(*entry));
  for (const std::string& arg : args) {
    if (arg.size() >= longestArgument) return false;
    used += entryCost(arg.size());
  }
  return used <= room;
}

std::string findProgram(const std::string& program) {
  if (program.empty()) return {};
  for (const std::string& candidate : candidatePaths(program)) {
    std::error_code ec;
    if (fileIsExecutable(candidate) && !std::filesystem::is_directory(toPath(candidate), ec))
      return candidate;
  }
  return {};
}

}  // namespace platform
