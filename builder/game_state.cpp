// The state of the port's game between runs: what the last complete build
// recorded, whether the runner is up to date, and what a rebuild starts from.
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "builder/build_record.h"
#include "builder/disk.h"
#include "builder/files.h"
#include "builder/game_state.h"
#include "builder/layout.h"
#include "builder/package.h"
#include "builder/pipeline.h"
#include "platform/executables.h"
#include "platform/files.h"
#include "platform/text.h"

namespace builder {

namespace {

// A built runner is at least this big; anything smaller is a stand-in.
constexpr std::uintmax_t builtRunnerSize = 1048576;

// The first line of a file, without its line feed; "" when there is none.
// Nothing is trimmed: a carriage return stays part of the line.
std::string firstLine(const std::string& path) {
  const std::string text = readFile(path);
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string sourceRevision(const std::string& portDir) {
  return firstLine(PortLayout(portDir).sourceRevisionFile);
}

BuildRecord readBuildRecord(const std::string& portDir) {
  const std::string text = readFile(PortLayout(portDir).buildMarker);
  std::vector<std::string> lines = splitLines(text);
  lines.resize(3);
  return {lines[0], lines[1], lines[2]};
}

bool recordBuild(const std::string& portDir, const std::string& image, const std::string& gameId,
                 std::string& why) {
  const PortLayout layout(portDir);
  makeFolders(layout.runtimeBuildDir);
  const std::error_code note = writeDurably(layout.portableFile, portableNote);
  const std::error_code marker =
      writeDurably(layout.buildMarker, image + "\n" + gameId + "\n" + sourceRevision(portDir) + "\n");
  if (!platform::meansDiskFull(marker) && !platform::meansDiskFull(note)) return true;
  why = fullDiskLine(layout.buildDir, 0, "build again");
  return false;
}

bool usableRunner(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path runner = platform::toPath(path);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(runner, ec))) return false;
  const std::uintmax_t size = fs::file_size(runner, ec);
  return !ec && size >= builtRunnerSize && platform::fileIsExecutable(path);
}

bool gameUpToDate(const std::string& portDir) {
  const BuildRecord last = readBuildRecord(portDir);
  return usableRunner(PortLayout(portDir).runner) &&
         (last.revision.empty() || last.revision == sourceRevision(portDir));
}

std::string rebuildImage(const std::string& portDir) {
  const BuildRecord last = readBuildRecord(portDir);
  if (!last.image.empty() && somethingAt(last.image)) return last.image;
  const PortLayout layout(portDir);
  const std::string extracted = extractedImage(layout.builtGameDir);
  if (!extracted.empty() && somethingAt(extracted)) return extracted;
  return layout.builtGameImage;
}

std::string rebuildGameId(const std::string& portDir) {
  const BuildRecord last = readBuildRecord(portDir);
  if (!last.gameId.empty()) return last.gameId;
  const std::string disc = PortLayout(portDir).builtGameDir;
  if (somethingAt(join(disc, "SLUS_900.11"))) return "ryn";
  if (somethingAt(join(disc, "SLUS_900.22"))) return "kop";
  return {};
}

}  // namespace builder
