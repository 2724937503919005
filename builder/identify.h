// Which of the player's disc images will do, told before any work starts: the
// port's own disc tool reads each image's boot file for every game of the
// port, and the digest it finds is compared with the one the game's manifest
// names, as the disc check of a build does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"

namespace builder {

enum class DiscVerdict {
  usable,         // the pressing a game of this port was made for
  otherPressing,  // a game's boot file is there, with another digest
  notThisPort,    // readable, or no disc at all, but none of the port's games
  unreadable,     // a disc image the disc tool cannot read
};

struct DiscIdentity {
  DiscVerdict verdict = DiscVerdict::notThisPort;
  std::string gameId;    // usable, otherPressing
  std::string title;     // the game's title, else its id
  std::string found;     // otherPressing: the boot file's digest on the disc
  std::string expected;  // otherPressing: the digest the port expects
  std::string reason;    // unreadable: the disc tool's own reason
};

// The verdict as one line for the player, with what to do where there is
// something to do.
std::string verdictLine(const DiscIdentity& identity);

// A name that disc images have: .iso, .bin, .cue or .chd, any letter case.
bool isDiscImageName(const std::string& name);

// The disc images directly inside `folder` (.iso, .bin, .cue, .chd, any
// letter case), in name order; nothing when it is not a readable folder.
std::vector<std::string> discImagesIn(const std::string& folder);

// What a path given to identify stands for: itself when it is a file, or a
// folder holding an extracted disc of one of the port's games; else the disc
// images inside the folder.
std::vector<std::string> imagesAt(const std::string& portDir, const std::string& path);

// Whether the port's disc tool is there to be run.
bool usableDiscTool(const std::string& portDir);

// Makes the port's disc tool when it is not there yet: the toolchain and
// tools stages of a build, under the port's lock. True when the tool is
// there; else `why` is one sentence that says why not and what to do
// (another program holds the port, the stop came, a stage failed with its
// own last line).
bool makeDiscTool(const std::string& portDir, const Callbacks& callbacks, std::string& why);

// Identifies images with a disc tool that is there, keeping each verdict by
// the image's path, size and modification time, so that an unchanged image
// is read once; the verdicts go when the port's games or their digests
// change. Safe from any thread; one image is read at a time.
class DiscIdentifier {
 public:
  explicit DiscIdentifier(std::string portDir);

  // The tool runs under `stopToken` (optional); a check it stopped is not kept
  // and reads as unreadable with the reason "the check was stopped".
  DiscIdentity identify(const std::string& image, StopToken* stopToken = nullptr);
  // The kept verdict of an unchanged image, without reading it; false when none.
  bool known(const std::string& image, DiscIdentity& identity);

 private:
  struct Kept {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    DiscIdentity identity;
  };
  struct Game {
    std::string id, title, bootFile, bootHash;
  };
  std::vector<Game> games();  // with mutex_ held; clears kept_ when they changed

  const std::string portDir_;
  std::mutex mutex_;
  std::mutex reading_;  // one image at a time
  std::vector<Game> lastGames_;
  std::map<std::string, Kept> kept_;
};

}  // namespace builder
