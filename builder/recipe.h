// The recipe: what one game's games/<id>/game.toml says, and which games a
// port has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace builder {

// What one game's games/<id>/game.toml says.
struct Recipe {
  bool ok = false;
  std::string error;
  std::string title;  // [game] title: the name a player knows; "" when not given
  std::string bootFile;
  std::string bootHash;
  std::string gameDir;
  std::string config;
  std::string functionMap;
  std::int32_t learnPasses = 2;
  std::string learnPadScript;
  std::string learnFrames;
  std::string layout;
  // [package] disc_files: the files and folders of the disc, relative to it,
  // that the game reads while it runs, so that a package carries them.
  std::vector<std::string> discFiles;
  // What the port says its build takes on the disk beside the extracted disc
  // ([build] space_mb), in bytes; 0 when it does not say.
  std::uint64_t spaceEstimate = 0;
};

Recipe readRecipe(const std::string& portDir, const std::string& gameId);
// The ids of the port's games: the folders under games/ holding a game.toml,
// in name order.
std::vector<std::string> gameIds(const std::string& portDir);

}  // namespace builder
