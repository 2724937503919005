// What goes into a package: the runner, what the port's build puts beside
// it, the compiler's runtime DLLs it loads, the disc files it reads,
// portable.txt and a note on how to start it.
#include "builder/package_contents.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "builder/build_record.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/package.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "platform/folders.h"
#include "platform/links.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

// Builds the list of files that make up a package, each source paired with its place, and leaves
// the copying to the packer. gatherPackage runs one Gatherer over the caller's list: the port's
// installed files first, then the runner, what lies beside it, the runtime DLLs, the disc files
// and two notes. The order matters, because the first file to claim a place keeps it. A failure
// returns false at once and can leave the list partly filled.
const char* const portableNote =
    "This folder is self-contained: settings, saves and generated\nprompt art stay beside the game.\n";
const char* const howToPlayFile = "how to play.txt";

namespace {

// A relative path with "/" between its parts on every system, as an archive
// and a package's list of places write it.
std::string slashed(const fs::path& relative) {
  std::string text;
  for (const fs::path& part : relative) {
    if (part.empty()) continue;
    text += (text.empty() ? "" : "/") + platform::toUtf8(part);
  }
  return text;
}

// Holds references to the layout, the tools and the list, so all three must outlive it. It serves
// one gathering: placed_ starts empty and knows nothing of items already in the list.
class Gatherer {
 public:
  Gatherer(const PortLayout& layout, const ToolContext& tools, std::vector<PackageItem>& items)
      : layout_(layout), tools_(tools), items_(items) {}

  bool gather(const std::string& work, std::string& why);

 private:
  void say(const std::string& text) const { tools_.say(text); }
  bool keepGoing() const { return tools_.keepGoing(); }
  int run(const std::vector<std::string>& args, const std::string& folder) const {
    return tools_.run(args, folder);
  }
  void add(const fs::path& from, const std::string& to) {
    // Places are compared in lower case but kept as spelled: after "Game.dll", a later "game.DLL"
    // is dropped without a message and the earlier source stays.
    if (placed_.insert(lowerAscii(to)).second) items_.push_back({from, to});
  }
  // The regular files below `folder`, never through a link.
  void addTree(const fs::path& folder, const std::string& prefix);
  bool addDiscFiles(std::string& why);

  const PortLayout& layout_;
  const ToolContext& tools_;
  std::vector<PackageItem>& items_;
  std::set<std::string> placed_;
};

// The prefix is joined as plain text, so it must be empty or end in "/": with "disc/movies/", a
// file at "a/b.bin" goes to "disc/movies/a/b.bin".
void Gatherer::addTree(const fs::path& folder, const std::string& prefix) {
  const std::string root = platform::toUtf8(folder);
  platform::walkFolder(root, [&](const std::string& relative, const platform::FolderEntry& entry) {
    if (entry.link) return false;
    if (entry.kind == platform::EntryKind::file) add(pathBelow(root, relative), prefix + relative);
    return true;
  });
}

bool Gatherer::addDiscFiles(std::string& why) {
  const BuildRecord record = readBuildRecord(layout_.portDir);
  const Recipe recipe = readRecipe(layout_.portDir, record.gameId);
  if (!recipe.ok) {
    why = recipe.error;
    return false;
  }
  if (recipe.discFiles.empty()) return true;
  // The disc folder of the build: the image itself when it was a folder.
  const std::string disc = isFolder(record.image) ? record.image : layout_.builtGameDir;
  for (const std::string& name : recipe.discFiles) {
    // Normalised first, so "movies/../intro.bin" counts as "intro.bin", while a leading ".."
    // survives and is refused below. An empty name and "." are refused too.
    const fs::path relative = platform::toPath(name).lexically_normal();
    bool inside = !relative.empty() && relative.is_relative() && !relative.has_root_name();
    fs::path at = platform::toPath(disc);
    for (const fs::path& part : relative) {
      if (!inside) break;
      inside = part != ".." && part != ".";
      // Grown one part at a time, so that for "movies/intro.bin" both the folder and the file are
      // tested for being a link.
      at /= part;
      // A link could lead the copy anywhere on this computer.
      if (inside && platform::isLink(at)) {
        why = "the disc file " + name + " the game reads is a link in " + disc +
              "; a package never follows one out of the disc";
        return false;
      }
    }
    if (!inside) {
      why = "the port's manifest names " + name +
            " among the disc files the game reads, which is no place on the "
            "disc; the port needs fixing";
      return false;
    }
    const std::string to = "disc/" + slashed(relative);
    std::error_code ec;
    // With an error code a missing file does not throw: its status is neither file nor folder, and
    // the last branch reports it.
    const fs::file_status status = fs::symlink_status(at, ec);
    if (fs::is_regular_file(status)) {
      add(at, to);
    } else if (fs::is_directory(status)) {
      addTree(at, to + "/");
    } else {
      why = "the disc file " + name + " the game reads is not in " + disc +
            "; prepare the game again from your disc (vorl_build --prepare --game <disc image>)";
      return false;
    }
  }
  return true;
}

// Items may point into `work` (the installed files and both notes), so that folder has to stay
// until the packer has copied them; package() keeps it for that long.
bool Gatherer::gather(const std::string& work, std::string& why) {
  // The port's own install rules first; what they lack is added after.
  if (somethingAt(layout_.installScript)) {
    const std::string installed = join(work, "installed");
    const std::string cmake = cmakeProgram(layout_);
    // The prefix given here replaces the one the build was configured with, so the files land in
    // the work folder.
    const int result = run({cmake, "--install", layout_.buildDir, "--prefix", installed}, "");
    if (result != 0) {
      // A stop ends the rules; its own lines say so.
      if (keepGoing()) why = failureLine("the port's install rules", result);
      return false;
    }
    addTree(platform::toPath(installed), "");
    if (!items_.empty())
      say("the port's install rules put " + std::to_string(items_.size()) + " file(s) in the package");
  }

  const fs::path runner = platform::toPath(layout_.runner);
  // If the install rules already put a file of this name at the top, theirs stays and this add
  // changes nothing.
  add(runner, platform::toUtf8(runner.filename()));
  const std::pair<const char*, std::string> besideRunner[] = {{achievementsName, layout_.runtimeAchievements},
                                                              {promptsName, layout_.runtimePrompts}};
  for (const auto& [name, place] : besideRunner) {
    const fs::path beside = platform::toPath(place);
    std::error_code ec;
    // Both are optional: when one is missing, or is itself a link, neither branch below applies
    // and the gathering goes on.
    const fs::file_status status = fs::symlink_status(beside, ec);
    if (fs::is_regular_file(status))
      add(beside, name);
    else if (fs::is_directory(status))
      addTree(beside, std::string(name) + "/");
  }

  const std::vector<std::string> libraries = runtimeLibraries(layout_.runner, layout_.compilerBin);
  std::string named;
  for (const std::string& library : libraries) {
    const fs::path path = platform::toPath(library);
    // Placed at the top next to the runner, as Windows looks for DLLs in the program's own folder.
    add(path, platform::toUtf8(path.filename()));
    named += (named.empty() ? "" : ", ") + platform::toUtf8(path.filename());
  }
  if (!named.empty()) say("the compiler's runtime libraries travel with the game: " + named);

  if (!addDiscFiles(why)) return false;

  const std::string runnerName = platform::toUtf8(runner.filename());
  const std::string start = windowsHost() ? "Start it by opening " + runnerName + ".\n"
                                          : "Start it by opening " + runnerName +
                                                ", or from a terminal in this folder: ./" + runnerName + "\n";
  const std::string howToPlay =
      "This folder holds a game that vorl_build built from your own disc.\n" + start +
      "\nIt needs nothing else: copy the whole folder to move the game to another computer of the same "
      "system.\nSettings, saves and the graphics programs the game records while you play stay in this "
      "folder\n(portable.txt says so).\n";
  // portable.txt also marks the folder as a package: fillFolder writes into a folder that already
  // holds something only when it finds that file there, so without it a second packaging to the
  // same place would be refused.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"portable.txt", portableNote},
                                   std::pair<std::string, std::string>{howToPlayFile, howToPlay}}) {
    const std::string path = join(work, name);
    if (!writeFile(path, text)) {
      why = "could not write " + path + "; check that the port's build folder can be written";
      return false;
    }
    add(platform::toPath(path), name);
  }
  say("the package holds " + std::to_string(items_.size()) + " file(s)");
  return true;
}

}  // namespace

bool gatherPackage(const PortLayout& layout, const ToolContext& tools, const std::string& work,
                   std::vector<PackageItem>& items, std::string& why) {
  return Gatherer(layout, tools, items).gather(work, why);
}

}  // namespace builder
