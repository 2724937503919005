// How much one start can carry, and which file a program name starts, on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

// CreateProcessW's limit for the command line, terminating zero included.
constexpr std::size_t longestCommandLine = 32767;

}  // namespace

bool commandLineFits(const std::vector<std::string>& args) {
  return widen(commandLine(args)).size() < longestCommandLine;
}

std::string findProgram(const std::string& program) {
  if (program.empty()) return {};
  const std::wstring name = widen(program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return {};
    if (length < found.size()) {
      found.resize(length);
      return narrow(found);
    }
    found.resize(length);
  }
}

}  // namespace platform
