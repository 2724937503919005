/*
 * Compares a log file's size and write time from two moments, without reading its lines.
 */
#include "builder/ninja_log.h"

#include <system_error>

#include "platform/text.h"

namespace builder {

NinjaLogMark markNinjaLog(const std::string& logPath) {
  const std::filesystem::path path = platform::toPath(logPath);
  std::error_code sizeError, timeError;
  NinjaLogMark mark;
  mark.size = std::filesystem::file_size(path, sizeError);
  mark.written = std::filesystem::last_write_time(path, timeError);
  // Failed reads give the same fixed values each time, so without this flag two missing logs would
  // look unchanged.
  mark.present = !sizeError && !timeError;
  return mark;
}

bool ranNoCommand(const NinjaLogMark& before, const NinjaLogMark& after) {
  return before.present && after.present && before.size == after.size && before.written == after.written;
}

}  // namespace builder
