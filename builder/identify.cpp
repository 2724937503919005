// Disc identification: the disc check of a build, asked of every game of the
// port at once, before the player picks a disc to build from.
#include "builder/identify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/pipeline.h"
#include "builder/port_lock.h"
#include "builder/runner.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// Every PlayStation 2 disc holds it at its root: a disc the tool reads it
// from is a readable disc, whatever game it is.
constexpr const char* everyDiscHasIt = "SYSTEM.CNF";

// What the first sectors of a file say it is, read without the disc tool, so
// that a disc the tool fails on is told apart from a file that is no disc.
enum class Looks { noDisc, otherSystem, disc };

Looks looksLike(const std::string& image) {
  std::ifstream in(platform::toPath(image), std::ios::binary);
  std::string head(16 * 2352 + 64, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // Compressed and sheet formats: discs that a tool may not read.
  for (const char* magic : {"MComprHD", "CISO", "ZISO"})
    if (head.compare(0, std::strlen(magic), magic) == 0) return Looks::disc;
  if (lowerAscii(platform::toUtf8(platform::toPath(image).extension())) == ".cue") return Looks::disc;
  // The primary volume descriptor in 2048-byte sectors, or in raw 2352-byte
  // ones (mode 1, then mode 2 form 1).
  for (const std::size_t at :
       {std::size_t{16 * 2048}, std::size_t{16 * 2352 + 16}, std::size_t{16 * 2352 + 24}}) {
    if (head.size() < at + 40 || head[at] != 1 || head.compare(at + 1, 5, "CD001") != 0) continue;
    const std::string system = trim(head.substr(at + 8, 32));
    return system == "PLAYSTATION" ? Looks::disc : Looks::otherSystem;
  }
  return Looks::noDisc;
}

// The tool's last line, without the "<tool>: " its messages begin with.
std::string toolReason(const std::string& output, const std::string& tool) {
  std::string last;
  for (const std::string& line : splitLines(output))
    if (!trim(line).empty()) last = trim(line);
  const std::string prefix = platform::toUtf8(platform::toPath(tool).stem()) + ": ";
  if (startsWith(last, prefix)) last.erase(0, prefix.size());
  return last.empty() ? "the disc tool said nothing" : last;
}

bool imageStamp(const std::string& image, std::uint64_t& size, std::int64_t& modified) {
  std::error_code ec;
  const fs::path path = platform::toPath(image);
  const fs::file_status status = fs::status(path, ec);
  if (ec) return false;
  size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (ec) return false;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return false;
  modified = static_cast<std::int64_t>(time.time_since_epoch().count());
  return true;
}

}  // namespace

std::string verdictLine(const DiscIdentity& identity) {
  switch (identity.verdict) {
    case DiscVerdict::usable:
      return identity.title + " \u2014 the pressing this port was made for";
    case DiscVerdict::otherPressing:
      return "a disc of " + identity.title + ", but another pressing: its boot file's digest is " +
             identity.found + ", this port expects " + identity.expected +
             ". This port needs that exact pressing: make an image of a disc of that region and revision.";
    case DiscVerdict::notThisPort:
      return "not a disc of this port's games";
    case DiscVerdict::unreadable:
      return "cannot be read: " + identity.reason;
  }
  return {};
}

bool isDiscImageName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  constexpr std::array<const char*, 4> kinds{".iso", ".bin", ".cue", ".chd"};
  const std::string extension = lowerAscii(name.substr(dot));
  return std::find(kinds.begin(), kinds.end(), extension) != kinds.end();
}

std::vector<std::string> discImagesIn(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(folder, entries);
  std::vector<std::string> images;
  for (const platform::FolderEntry& entry : entries)
    if (isRegularFile(entry) && isDiscImageName(entry.name)) images.push_back(appendPath(folder, entry.name));
  std::sort(images.begin(), images.end());
  return images;
}

std::vector<std::string> imagesAt(const std::string& portDir, const std::string& path) {
  if (!isFolder(path)) return {path};
  for (const std::string& id : gameIds(portDir)) {
    const Recipe recipe = readRecipe(portDir, id);
    if (recipe.ok && somethingAt(join(path, recipe.bootFile))) return {path};
  }
  return discImagesIn(path);
}

bool usableDiscTool(const std::string& portDir) { return somethingAt(PortLayout(portDir).discTool); }

bool makeDiscTool(const std::string& portDir, const Callbacks& callbacks, std::string& why) {
  const PortLayout layout(portDir);
  if (usableDiscTool(portDir)) return true;
  PortLock lock(portDir);
  if (lock.outcome() != PortLock::Outcome::taken) {
    why = lock.problem();
    return false;
  }
  if (somethingAt(layout.discTool)) return true;  // a build made it meanwhile

  std::string lastLine;
  Callbacks kept = callbacks;
  kept.onLine = [&lastLine, &callbacks](const std::string& line) {
    lastLine = line;
    if (callbacks.onLine) callbacks.onLine(line);
  };
  const Recipe none;
  Build build(portDir, "", none, kept);
  // A build that was stopped or killed compiles clean, and so does its next
  // build after these stages: their clean compile must not take its mark.
  const bool interrupted = somethingAt(layout.interruptedMarker) || somethingAt(layout.compilingMarker);
  build.interrupted = interrupted;
  bool made = true;
  int place = 0;
  for (const auto& [stage, run] : {std::pair{1, &stageCompiler}, std::pair{0, &stageTools}}) {
    if (kept.onStep) kept.onStep(stage);
    ++place;
    if (kept.onStage) kept.onStage({stage, 0.5 * (place - 1), stepName(stage), place, 2, ""});
    build.stageName = stepName(stage);
    if (!build.keepGoing()) {
      made = false;
      break;
    }
    if (std::string stageWhy; !run(build, stageWhy)) {
      if (!stageWhy.empty()) build.say(stageWhy);
      made = false;
      break;
    }
  }
  if (interrupted || !build.keepGoing()) {
    makeFolders(layout.buildDir);
    writeFile(layout.interruptedMarker, "interrupted\n");
  }
  if (!build.keepGoing()) {
    why = "the disc check was stopped before the disc tool was made";
    return false;
  }
  if (!made || !somethingAt(layout.discTool)) {
    why = "the port's disc tool could not be made" + (lastLine.empty() ? std::string() : ": " + lastLine);
    return false;
  }
  return true;
}

DiscIdentifier::DiscIdentifier(std::string portDir) : portDir_(std::move(portDir)) {}

std::vector<DiscIdentifier::Game> DiscIdentifier::games() {
  std::vector<Game> games;
  for (const std::string& id : gameIds(portDir_)) {
    const Recipe recipe = readRecipe(portDir_, id);
    if (recipe.ok)
      games.push_back({id, recipe.title.empty() ? id : recipe.title, recipe.bootFile, recipe.bootHash});
  }
  const auto same = [](const Game& a, const Game& b) {
    return a.id == b.id && a.title == b.title && a.bootFile == b.bootFile && a.bootHash == b.bootHash;
  };
  if (games.size() != lastGames_.size() ||
      !std::equal(games.begin(), games.end(), lastGames_.begin(), same)) {
    kept_.clear();
    lastGames_ = games;
  }
  return games;
}

bool DiscIdentifier::known(const std::string& image, DiscIdentity& identity) {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  if (!imageStamp(image, size, modified)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  games();
  const auto found = kept_.find(image);
  if (found == kept_.end() || found->second.size != size || found->second.modified != modified) return false;
  identity = found->second.identity;
  return true;
}

DiscIdentity DiscIdentifier::identify(const std::string& image, StopToken* stopToken) {
  std::lock_guard<std::mutex> one(reading_);
  DiscIdentity identity;
  if (known(image, identity)) return identity;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  if (!imageStamp(image, size, modified)) {
    identity.verdict = DiscVerdict::unreadable;
    identity.reason = "there is nothing at " + image;
    return identity;
  }
  // The disc tool, or the look at its first sectors, would wait on it for ever.
  if (waitsWhenRead(image)) {
    identity.verdict = DiscVerdict::unreadable;
    identity.reason =
        image + " is neither a disc image file nor a folder with an extracted disc; give the image itself";
    return identity;
  }
  std::vector<Game> games;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    games = this->games();
  }
  const std::string tool = PortLayout(portDir_).discTool;
  const bool folder = isFolder(image);
  std::atomic<int> childPid{0};
  std::string firstReason;
  bool stopped = false;
  // The tool that did not start (being rebuilt, say) says nothing of the disc.
  bool toolMissing = false;
  const auto check = [&](const std::vector<std::string>& command, std::string& digest) {
    std::string output;
    const int result = runCapturing(command, "", nullptr, childPid, output, stopToken);
    if (stopToken != nullptr && stopToken->stopped()) stopped = true;
    if (result == 126 || result == 127 || result == -1) toolMissing = true;
    digest = result == 0 ? parseHash(output) : std::string();
    if (digest.empty() && firstReason.empty()) firstReason = toolReason(output, tool);
    return !digest.empty();
  };

  const Game* other = nullptr;
  std::string otherDigest;
  for (const Game& game : games) {
    std::string digest;
    // An extracted disc is read in place, as the build reads it.
    if (folder) {
      if (!somethingAt(join(image, game.bootFile))) continue;
      if (!check({tool, "hashfile", join(image, game.bootFile)}, digest)) continue;
    } else if (!check({tool, "check", image, "--boot", game.bootFile}, digest)) {
      continue;
    }
    if (digest == game.bootHash) {
      identity = {DiscVerdict::usable, game.id, game.title, {}, {}, {}};
      break;
    }
    if (other == nullptr) {
      other = &game;
      otherDigest = digest;
    }
  }
  if (identity.verdict != DiscVerdict::usable) {
    if (other != nullptr) {
      identity = {DiscVerdict::otherPressing, other->id, other->title, otherDigest, other->bootHash, {}};
    } else if (!folder) {
      const Looks looks = looksLike(image);
      std::string digest;
      // A disc the tool reads without any game's boot file on it is another game's.
      if (looks == Looks::disc && !check({tool, "check", image, "--boot", everyDiscHasIt}, digest)) {
        identity.verdict = DiscVerdict::unreadable;
        identity.reason = firstReason;
      }
    }
  }
  if (stopped) return {DiscVerdict::unreadable, {}, {}, {}, {}, "the check was stopped"};
  if (toolMissing && identity.verdict != DiscVerdict::usable)
    return {DiscVerdict::unreadable, {}, {}, {}, {}, "the port's disc tool did not start: " + firstReason};
  std::lock_guard<std::mutex> lock(mutex_);
  kept_[image] = {size, modified, identity};
  return identity;
}

}  // namespace builder
