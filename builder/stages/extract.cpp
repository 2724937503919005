// The extract stage: the disc's files pulled off once per image. The stamp
// beside them says which image they came from.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/pipeline.h"
#include "platform/files.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

std::string extractionStamp(const std::string& image) {
  const fs::path path = platform::toPath(image);
  std::error_code ec;
  std::uintmax_t size = 0;
  if (fs::is_regular_file(path, ec)) {
    size = fs::file_size(path, ec);
    if (ec) size = 0;
  }
  const fs::file_time_type written = fs::last_write_time(path, ec);
  long long nanoseconds = 0;
  // The library's error value lies outside what the system clock can hold.
  if (!ec)
    nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::file_clock::to_sys(written).time_since_epoch())
                      .count();
  return image + "|" + std::to_string(size) + "|" + std::to_string(nanoseconds);
}

std::string extractedImage(const std::string& discFolder) {
  const std::string stamp = readFile(extractionMarker(discFolder));
  const std::string line = stamp.substr(0, stamp.find('\n'));
  return line.substr(0, line.find('|'));
}

bool stageExtract(Build& build, std::string& why) {
  if (build.imageIsFolder) return true;
  const std::string stamp = extractionStamp(build.image);
  if (readFile(build.extractionMarker) == stamp && somethingAt(platform::toPath(build.elf))) {
    build.say("this disc is already extracted");
    return true;
  }

  if (!build.mayRemove(build.discDir, why)) return false;
  // The stamp goes first, and for good, so that no power cut can bring it
  // back beside half a disc.
  removeDurably(build.extractionMarker);
  const fs::path disc = platform::toPath(build.discDir);
  removeTree(disc);
  std::error_code ec;
  fs::create_directories(disc, ec);
  const fs::file_time_type started = fs::file_time_type::clock::now();
  const int result = build.runInFolder({build.layout.discTool, "extract", build.image, build.discDir}, "");
  if (result != 0) {
    return build.toolFailure("extracting the disc", result, why);
  }
  // The disc's files last before the stamp that says they are all there.
  platform::flushWrittenBelow(disc, started);
  return build.writeState(build.extractionMarker, stamp, why);
}

}  // namespace builder
