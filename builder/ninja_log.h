// What Ninja's log of the commands it ran tells of one compile: whether the
// compile wrote anything at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace builder {

// The log's size and time as a compile found it. Ninja adds a line for each
// command it runs and rewrites the log when it compacts it, so a compile
// that leaves both as they were ran no command and wrote nothing.
struct NinjaLogMark {
  bool present = false;
  std::uint64_t size = 0;
  std::filesystem::file_time_type written{};
};

NinjaLogMark markNinjaLog(const std::string& logPath);
// False whenever it cannot be told: no log before or after (another
// generator, a first compile) counts as something written.
bool ranNoCommand(const NinjaLogMark& before, const NinjaLogMark& after);

}  // namespace builder
