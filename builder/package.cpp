// --package: the built game gathered into one folder to copy across, or into
// one archive. Everything it needs to start on another computer of this
// system comes along (the runner, what the port's build puts beside it, the
// compiler's runtime DLLs it loads, the disc files it reads, portable.txt and
// a note on how to start it) and nothing that stays with the port.
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "builder/build_record.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/package.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/tool_context.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

const char* const portableNote =
    "This folder is self-contained: settings, saves and generated\nprompt art stay beside the game.\n";
const char* const howToPlayFile = "how to play.txt";

PackageKind packageKind(const std::string& out) {
  const std::string lower = lowerAscii(out);
  if (endsWith(lower, ".zip")) return PackageKind::zip;
  if (endsWith(lower, ".tar.gz") || endsWith(lower, ".tgz")) return PackageKind::tarGz;
  return PackageKind::folder;
}

std::string unmadeArchive(const std::string& out) {
  const std::string lower = lowerAscii(out);
  if (packageKind(out) != PackageKind::folder) return {};
  for (const char* kind : {".tar.bz2", ".tar.xz", ".tar.zst", ".tbz2", ".tbz", ".txz", ".tar", ".7z", ".rar",
                           ".gz", ".bz2", ".xz", ".zst", ".lz", ".lzma", ".cab"})
    if (endsWith(lower, kind)) return kind;
  return {};
}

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

fs::path normalAbsolute(const std::string& path) { return platform::comparablePath(path); }

// Where a path really leads: its nearest existing folder with every link
// resolved, and the rest of it after that, so that a link on the way counts.
fs::path whereItLeads(const std::string& path) {
  const fs::path normal = normalAbsolute(path);
  fs::path head = normal;
  fs::path rest;
  while (!somethingAt(head) && head.has_relative_path()) {
    rest = rest.empty() ? head.filename() : head.filename() / rest;
    head = head.parent_path();
  }
  const fs::path resolved = platform::resolvedPath(head);
  if (resolved.empty()) return normal;
  return (rest.empty() ? resolved : resolved / rest).lexically_normal();
}

// The work folder of one packaging, gone however the call ends.
struct WorkFolder {
  explicit WorkFolder(std::string where) : path(std::move(where)) { emptyFolder(path); }
  ~WorkFolder() { removeTree(path); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string path;
};

// One file of the package: where it comes from, and its place in the package
// ("/" between folders).
struct Item {
  fs::path from;
  std::string to;
};

class Packer {
 public:
  Packer(const std::string& portDir, const Callbacks& callbacks) : layout_(portDir), tools_(callbacks) {}

  bool gather(const std::string& work);
  bool fillFolder(const std::string& out);
  bool writeArchive(const std::string& out, PackageKind kind, const std::string& work);

 private:
  void say(const std::string& text) const { tools_.say(text); }
  bool keepGoing() const { return tools_.keepGoing(); }
  int run(const std::vector<std::string>& args, const std::string& folder) {
    return tools_.run(args, folder);
  }
  // Two places that Windows would take for one count as one.
  void add(const fs::path& from, const std::string& to) {
    if (placed_.insert(lowerAscii(to)).second) items_.push_back({from, to});
  }
  // The regular files below `folder`, never through a link.
  void addTree(const fs::path& folder, const std::string& prefix);
  bool addDiscFiles();

  const PortLayout layout_;
  const ToolContext tools_;
  std::vector<Item> items_;
  std::set<std::string> placed_;
};

void Packer::addTree(const fs::path& folder, const std::string& prefix) {
  const std::string root = platform::toUtf8(folder);
  platform::walkFolder(root, [&](const std::string& relative, const platform::FolderEntry& entry) {
    if (entry.link) return false;
    if (entry.kind == platform::EntryKind::file) add(pathBelow(root, relative), prefix + relative);
    return true;
  });
}

bool Packer::addDiscFiles() {
  const BuildRecord record = readBuildRecord(layout_.portDir);
  const Recipe recipe = readRecipe(layout_.portDir, record.gameId);
  if (!recipe.ok) {
    say(recipe.error);
    return false;
  }
  if (recipe.discFiles.empty()) return true;
  // The disc folder of the build: the image itself when it was a folder.
  const std::string disc = isFolder(record.image) ? record.image : layout_.builtGameDir;
  for (const std::string& name : recipe.discFiles) {
    const fs::path relative = platform::toPath(name).lexically_normal();
    bool inside = !relative.empty() && relative.is_relative() && !relative.has_root_name();
    fs::path at = platform::toPath(disc);
    for (const fs::path& part : relative) {
      if (!inside) break;
      inside = part != ".." && part != ".";
      at /= part;
      // A link could lead the copy anywhere on this computer.
      if (inside && platform::isLink(at)) {
        say("the disc file " + name + " the game reads is a link in " + disc +
            "; a package never follows one out of the disc");
        return false;
      }
    }
    if (!inside) {
      say("the port's manifest names " + name +
          " among the disc files the game reads, which is no place on the "
          "disc; the port needs fixing");
      return false;
    }
    const std::string to = "disc/" + slashed(relative);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (fs::is_regular_file(status)) {
      add(at, to);
    } else if (fs::is_directory(status)) {
      addTree(at, to + "/");
    } else {
      say("the disc file " + name + " the game reads is not in " + disc +
          "; prepare the game again from your disc (vorl_build --prepare --game <disc image>)");
      return false;
    }
  }
  return true;
}

bool Packer::gather(const std::string& work) {
  // The port's own install rules first; what they lack is added after.
  if (somethingAt(layout_.installScript)) {
    const std::string installed = join(work, "installed");
    const std::string cmake = cmakeProgram(layout_);
    const int result = run({cmake, "--install", layout_.buildDir, "--prefix", installed}, "");
    if (result != 0) {
      // A stop ends the rules; its own lines say so.
      if (keepGoing()) say(failureLine("the port's install rules", result));
      return false;
    }
    addTree(platform::toPath(installed), "");
    if (!items_.empty())
      say("the port's install rules put " + std::to_string(items_.size()) + " file(s) in the package");
  }

  const fs::path runner = platform::toPath(layout_.runner);
  add(runner, platform::toUtf8(runner.filename()));
  const std::pair<const char*, std::string> besideRunner[] = {{achievementsName, layout_.runtimeAchievements},
                                                              {promptsName, layout_.runtimePrompts}};
  for (const auto& [name, place] : besideRunner) {
    const fs::path beside = platform::toPath(place);
    std::error_code ec;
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
    add(path, platform::toUtf8(path.filename()));
    named += (named.empty() ? "" : ", ") + platform::toUtf8(path.filename());
  }
  if (!named.empty()) say("the compiler's runtime libraries travel with the game: " + named);

  if (!addDiscFiles()) return false;

  const std::string runnerName = platform::toUtf8(runner.filename());
  const std::string start = windowsHost() ? "Start it by opening " + runnerName + ".\n"
                                          : "Start it by opening " + runnerName +
                                                ", or from a terminal in this folder: ./" + runnerName + "\n";
  const std::string howToPlay =
      "This folder holds a game that vorl_build built from your own disc.\n" + start +
      "\nIt needs nothing else: copy the whole folder to move the game to another computer of the same "
      "system.\nSettings, saves and the graphics programs the game records while you play stay in this "
      "folder\n(portable.txt says so).\n";
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"portable.txt", portableNote},
                                   std::pair<std::string, std::string>{howToPlayFile, howToPlay}}) {
    const std::string path = join(work, name);
    if (!writeFile(path, text)) {
      say("could not write " + path + "; check that the port's build folder can be written");
      return false;
    }
    add(platform::toPath(path), name);
  }
  say("the package holds " + std::to_string(items_.size()) + " file(s)");
  return true;
}

// Copies one file over another, also where the Windows runtime refuses to
// overwrite; the reason when it cannot. Unlike platform::copyReplacing it
// writes in place, no new file renamed over the old.
std::string copyOverwriting(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) return {};
  std::error_code again;
  if (fs::is_regular_file(fs::symlink_status(to, again)) && fs::remove(to, again)) {
    fs::copy_file(from, to, again);
    if (!again) return {};
  }
  return ec.message();
}

// The folders of `to` below `root` (`relative` its place there, "/" between
// folders), made, with a link on the way taken away first so that nothing is
// written through it outside the package.
bool makeParents(const fs::path& root, const std::string& relative, const fs::path& to, std::string& error) {
  fs::path at = root;
  for (const fs::path& part : platform::toPath(relative).parent_path()) {
    if (part.empty() || part == ".") continue;
    // Formed as text, so that a path that grows past the Windows limit takes
    // the long form.
    at = platform::toPath(platform::toUtf8(at / part));
    std::error_code ec;
    if (platform::isLink(at)) fs::remove(at, ec);
    if (fs::is_directory(fs::symlink_status(at, ec))) continue;
    if (!fs::create_directory(at, ec)) {
      error = "cannot create the folder " + platform::toUtf8(at) + ": " + ec.message();
      return false;
    }
  }
  if (platform::isLink(to)) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return true;
}

bool Packer::fillFolder(const std::string& out) {
  const fs::path root = platform::toPath(out);
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    say(out + " is a file, not a folder: give a folder, or an archive's name ending in .zip or .tar.gz");
    return false;
  }
  std::vector<platform::FolderEntry> held;
  if (fs::is_directory(status) && (platform::listFolder(out, held) || !held.empty()) &&
      !somethingAt(root / "portable.txt")) {
    say(out +
        " already holds other files: give a new or empty folder (a package is only written over "
        "another package)");
    return false;
  }
  fs::create_directories(root, ec);
  if (!fs::is_directory(fs::status(root, ec))) {
    say("cannot create the folder " + out + (ec ? ": " + ec.message() : std::string()) +
        "; give a folder that can be written");
    return false;
  }

  FileComparer comparer;
  std::uint64_t copied = 0, left = 0;
  for (const Item& item : items_) {
    if (!keepGoing()) return false;
    const fs::path to = pathBelow(out, item.to);
    std::string error;
    if (!makeParents(root, item.to, to, error)) {
      say(error);
      return false;
    }
    // The install stage's rule: the same bytes are not written again, so a
    // package synced elsewhere is not copied again either.
    if (comparer.unchanged(item.from, to)) {
      ++left;
      continue;
    }
    error = copyOverwriting(item.from, to);
    if (!error.empty()) {
      say("could not write " + platform::toUtf8(to) + ": " + error +
          "; check that the folder can be written");
      return false;
    }
    ++copied;
  }
  say("copied " + std::to_string(copied) + ", left " + std::to_string(left) + " alone");
  return true;
}

bool Packer::writeArchive(const std::string& out, PackageKind kind, const std::string& work) {
  const fs::path target = platform::toPath(out);
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    say(out +
        " is a folder: give the archive's own name, or package into the folder by a name without "
        ".zip or .tar.gz");
    return false;
  }
  const std::string tree = join(work, "package");
  for (const Item& item : items_) {
    if (!keepGoing()) return false;
    const fs::path to = pathBelow(tree, item.to);
    fs::create_directories(to.parent_path(), ec);
    const std::string error = copyOverwriting(item.from, to);
    if (!error.empty()) {
      say("could not gather " + platform::toUtf8(item.from) + " for the archive: " + error);
      return false;
    }
  }

  // Written beside and renamed: the archive is there whole or not at all.
  fs::create_directories(target.parent_path(), ec);
  const std::string partial = out + ".part";
  removeTree(partial);
  if (!writeFile(partial, "")) {
    say("cannot write the archive " + out + ": its folder cannot be made or written");
    return false;
  }
  removeFile(partial);  // zip would take an empty file for a damaged archive

  const std::string tar = tarProgram();
  int result = 0;
  if (kind == PackageKind::tarGz)
    result = run({tar, "-czf", partial, "-C", tree, "."}, "");
  else if (windowsHost())
    result = run({tar, "--format=zip", "-cf", partial, "-C", tree, "."}, "");
  else
    result = run({"zip", "-q", "-r", "-X", partial, "."}, tree);
  if (result != 0) {
    removeFile(partial);
    if (result == 127 && kind == PackageKind::zip)
      say("packing a .zip needs the program zip, which is not installed: install it (on Debian: apt-get "
          "install "
          "zip), or package into a folder or a .tar.gz");
    else if (keepGoing())
      say(failureLine("packing the archive", result));
    return false;
  }
  fs::rename(platform::toPath(partial), target, ec);
  if (ec) {
    // The Windows runtime renames onto nothing: the old archive goes first.
    std::error_code again;
    fs::remove(target, again);
    fs::rename(platform::toPath(partial), target, again);
    if (again) {
      removeFile(partial);
      say("could not put the archive in place at " + out + ": " + ec.message());
      return false;
    }
  }
  return true;
}

}  // namespace

bool package(const std::string& portDir, const std::string& out, const Callbacks& callbacks) {
  const PortLayout layout(portDir);
  const auto say = [&callbacks](const std::string& text) {
    if (callbacks.onLine) callbacks.onLine(text);
  };
  // A build replaces its build folder's contents, and the package's sources lie there.
  if (const std::string other = unmadeArchive(out); !other.empty()) {
    say(out + " names a " + other +
        " archive, which vorl_build does not make: give a name ending in .zip or .tar.gz, or a folder");
    return false;
  }
  // Compared where they lead, so that a link to the build folder counts as inside it.
  if (atOrInside(whereItLeads(out), whereItLeads(layout.buildDir))) {
    say(out + " lies inside the port's build folder, which every build replaces; give a place outside it");
    return false;
  }
  const WorkFolder work(layout.packageWorkDir);
  Packer packer(portDir, callbacks);
  if (!packer.gather(work.path)) return false;
  const PackageKind kind = packageKind(out);
  return kind == PackageKind::folder ? packer.fillFolder(out) : packer.writeArchive(out, kind, work.path);
}

}  // namespace builder
