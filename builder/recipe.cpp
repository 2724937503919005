/*
 * Turns a port's games/<id>/game.toml into a Recipe for the rest of the build. Both public
 * functions find manifests through the same folder scan; one reduces them to sorted folder names,
 * the other settles on a single manifest, parses it line by line and then checks it. Parsing is
 * lenient and reports nothing, so the checks after it decide whether the recipe is usable.
 * Failures come back as text in the recipe's error with ok left false. No state is kept between
 * calls.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/recipe.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

std::vector<fs::path> manifestCandidates(const fs::path& games) {
  std::vector<fs::path> found;
  const std::string folder = platform::toUtf8(games);
  std::vector<platform::FolderEntry> entries;
  // Names that cannot be written as UTF-8 are not listed: they give no
  // manifest path that would name them again.
  platform::listFolder(folder, entries);
  for (const platform::FolderEntry& entry : entries) {
    fs::path manifest = platform::toPath(appendPath(appendPath(folder, entry.name), "game.toml"));
    if (somethingAt(manifest)) found.push_back(manifest);
  }
  return found;
}

// Strips one matching pair of double quotes and handles no escapes. Callers trim first, so blanks
// inside the quotes survive; a lone quote character is too short to be a pair and stays as it is.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

// Reads leading digits and ignores what follows: "3x" gives 3, while "abc", "0" and "-4" all give
// 1. That differs from the Recipe default of 2, which stands only when the key is absent.
std::int32_t learnPassesOf(const std::string& value) {
  // atoi's reading, without its undefined behaviour on overflow.
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r' ||
                              value[i] == '\v' || value[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  long long number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    number = number * 10 + (value[i] - '0');
    // Clamping inside the loop keeps the next multiplication within long long, however many digits
    // follow.
    if (number > 2147483647LL) {
      number = 2147483647LL;
      break;
    }
  }
  if (negative || number < 1) return 1;
  return static_cast<std::int32_t>(number);
}

// "a, b/c" as its items, blanks around each trimmed, empty ones left out.
std::vector<std::string> listOf(const std::string& value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last item is still visited and dropped; substr at
  // exactly size() is valid. "a,,b" gives a and b.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const std::string item = trim(value.substr(start, end - start));
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

// A whole number of megabytes as bytes; 0 for anything else, or too many.
std::uint64_t megabytesOf(const std::string& value) {
  // Nine digits at most keep the product far inside 64 bits: 999999999 becomes 999999999000000.
  // "1500" gives 1500000000, and "1.5" gives 0.
  if (value.empty() || value.size() > 9) return 0;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number * 1000 * 1000;
}

void readManifest(const fs::path& manifest, Recipe& recipe) {
  const std::string folder = platform::toUtf8(manifest.parent_path());
  const std::string text = readFile(platform::toUtf8(manifest));
  std::string section;
  for (const std::string& raw : splitLines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Matching both brackets implies at least two characters, so the size() - 2 below cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    // The first equals sign splits the line, so a value may contain more of them. Unknown sections
    // and keys are ignored, and a repeated key overwrites the earlier value.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    const std::string value = unquote(trim(line.substr(equals + 1)));
    if (section == "game") {
      if (key == "title")
        recipe.title = value;
      else if (key == "boot_file")
        recipe.bootFile = value;
      else if (key == "boot_hash_xxh3_128")
        recipe.bootHash = value;
    } else if (section == "recompiler") {
      if (key == "config")
        recipe.config = appendPath(folder, value);
      else if (key == "function_map")
        recipe.functionMap = appendPath(folder, value);
    } else if (section == "vu1") {
      if (key == "learn_passes")
        recipe.learnPasses = learnPassesOf(value);
      else if (key == "learn_pad_script")
        recipe.learnPadScript = value;
      else if (key == "learn_frames")
        recipe.learnFrames = value;
      else if (key == "layout")
        recipe.layout = appendPath(folder, value);
    } else if (section == "package") {
      if (key == "disc_files") recipe.discFiles = listOf(value);
    } else if (section == "build") {
      if (key == "space_mb") recipe.spaceEstimate = megabytesOf(value);
    }
  }
  recipe.gameDir = folder;
}

}  // namespace

std::vector<std::string> gameIds(const std::string& portDir) {
  std::vector<std::string> ids;
  for (const fs::path& manifest : manifestCandidates(platform::toPath(portDir) / gamesFolderName))
    ids.push_back(platform::toUtf8(manifest.parent_path().filename()));
  // Sorted here because the scan keeps whatever order the folder listing gives.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Recipe readRecipe(const std::string& portDir, const std::string& gameId) {
  Recipe recipe;
  const fs::path games = platform::toPath(portDir) / gamesFolderName;
  std::vector<fs::path> candidates = manifestCandidates(games);
  if (candidates.empty()) {
    recipe.error = "no game.toml under " + platform::toUtf8(games) + " - is this the port's source?";
    return recipe;
  }
  if (!gameId.empty()) {
    const fs::path requested = games / platform::toPath(gameId) / "game.toml";
    // An id without a manifest leaves the list alone, so a port with a single game still resolves
    // to that game; with several, the next check refuses.
    if (somethingAt(requested)) candidates.assign(1, requested);
  }
  if (candidates.size() > 1) {
    recipe.error = "more than one game in " + platform::toUtf8(games) + ", and none named " + gameId;
    return recipe;
  }
  const fs::path& manifest = candidates.front();
  readManifest(manifest, recipe);

  if (recipe.bootFile.empty() || recipe.bootHash.empty()) {
    recipe.error = platform::toUtf8(manifest) + " does not say which file on the disc is the game";
    return recipe;
  }
  // The config is required, the function map only has to exist when named. The layout is not
  // checked here: stageCompilePort tests for it and otherwise turns to recordings or learn passes.
  if (recipe.config.empty() || !somethingAt(recipe.config) ||
      (!recipe.functionMap.empty() && !somethingAt(recipe.functionMap))) {
    recipe.error = "the manifest's config or function map is missing from the source";
    return recipe;
  }
  // Set last, so each early return above leaves ok false, even though later ones return a partly
  // filled recipe.
  recipe.ok = true;
  return recipe;
}

}  // namespace builder
