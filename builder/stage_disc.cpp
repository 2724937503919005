// Stages 2 and 3: prove that the user's disc is the pressing the port was
// made for, then pull its files off once per image.
#include <chrono>
#include <filesystem>
#include <system_error>

#include "builder/pipeline.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// The C library's classes in its "C" locale, spelled out so that no locale
// the process may be given changes what a digest is.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Which image the disc folder holds: its path as given, its size and its
// modification time, so that a touched, replaced or renamed image is
// extracted again.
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

}  // namespace

std::string parseHash(const std::string& output) {
  const std::string label = "boot hash:";
  const std::size_t found = output.find(label);
  if (found != std::string::npos) {
    std::size_t start = found + label.size();
    while (start < output.size() && isWhiteSpace(output[start])) ++start;
    std::size_t end = start;
    while (end < output.size() && isHexDigit(output[end])) ++end;
    return output.substr(start, end - start);
  }
  const std::string word = output.substr(0, output.find_first_of(" \t\n\r"));
  if (word.size() != 32) return {};
  for (char c : word)
    if (!isHexDigit(c)) return {};
  return word;
}

bool stageCheckDisc(Build& build) {
  const Recipe& recipe = build.recipe;
  std::vector<std::string> command;
  if (build.imageIsFolder) {
    if (!somethingAt(platform::toPath(build.elf))) {
      build.say("no " + recipe.bootFile + " in " + build.image);
      return false;
    }
    command = {build.discTool, "hashfile", build.elf};
  } else {
    command = {build.discTool, "check", build.image, "--boot", recipe.bootFile};
  }

  std::string output;
  const int result = runCapturing(command, "", build.toolOutput(), build.childPid, output);
  if (result != 0) {
    build.reportFailure("reading the disc", result);
    return false;
  }
  const std::string digest = parseHash(output);
  if (digest.empty()) {
    build.say("could not read this disc. The reason is in the lines above; the whole check is in the log.");
    return false;
  }
  if (digest != recipe.bootHash) {
    build.say("this is a PlayStation 2 disc, but not the one this source was built for: its boot file (" +
              recipe.bootFile + ") hashes to " + digest + ", and this source expects " + recipe.bootHash +
              ". A different region, a different pressing, or an image a tool has edited will do this.");
    return false;
  }
  return true;
}

bool stageExtract(Build& build) {
  if (build.imageIsFolder) return true;
  const std::string stamp = extractionStamp(build.image);
  if (readFile(build.extractionMarker) == stamp && somethingAt(platform::toPath(build.elf))) {
    build.say("this disc is already extracted");
    return true;
  }

  if (!build.mayRemove(build.discDir)) return false;
  const fs::path disc = platform::toPath(build.discDir);
  removeTree(disc);
  std::error_code ec;
  fs::create_directories(disc, ec);
  const int result = build.runInFolder({build.discTool, "extract", build.image, build.discDir}, "");
  if (result != 0) {
    build.reportFailure("extracting the disc", result);
    return false;
  }
  writeFile(build.extractionMarker, stamp);
  return true;
}

}  // namespace builder
