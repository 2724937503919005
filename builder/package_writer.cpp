// --package: the built game's files written into one folder to copy across
// (only what differs), or into one archive (whole or not at all).
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/package.h"
#include "builder/package_contents.h"
#include "builder/runner.h"
#include "builder/tool_context.h"
#include "platform/folders.h"
#include "platform/links.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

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

// Copies one file over another, also where the Windows runtime refuses to
// overwrite; false with the system's reason when it cannot. Unlike
// platform::copyReplacing it writes in place, no new file renamed over the old.
bool copyOverwriting(const fs::path& from, const fs::path& to, std::string& why) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) return true;
  std::error_code again;
  if (fs::is_regular_file(fs::symlink_status(to, again)) && fs::remove(to, again)) {
    fs::copy_file(from, to, again);
    if (!again) return true;
  }
  why = ec.message();
  return false;
}

// The folders of `to` below `root` (`relative` its place there, "/" between
// folders), made, with a link on the way taken away first so that nothing is
// written through it outside the package.
bool makeParents(const fs::path& root, const std::string& relative, const fs::path& to, std::string& why) {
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
      why = "cannot create the folder " + platform::toUtf8(at) + ": " + ec.message();
      return false;
    }
  }
  if (platform::isLink(to)) {
    std::error_code ec;
    fs::remove(to, ec);
  }
  return true;
}

class PackageWriter {
 public:
  PackageWriter(const ToolContext& tools, const std::vector<PackageItem>& items)
      : tools_(tools), items_(items) {}

  bool fillFolder(const std::string& out, std::string& why);
  bool writeArchive(const std::string& out, PackageKind kind, const std::string& work, std::string& why);

 private:
  void say(const std::string& text) const { tools_.say(text); }
  bool keepGoing() const { return tools_.keepGoing(); }
  int run(const std::vector<std::string>& args, const std::string& folder) const {
    return tools_.run(args, folder);
  }

  const ToolContext& tools_;
  const std::vector<PackageItem>& items_;
};

bool PackageWriter::fillFolder(const std::string& out, std::string& why) {
  const fs::path root = platform::toPath(out);
  std::error_code ec;
  const fs::file_status status = fs::status(root, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    why = out + " is a file, not a folder: give a folder, or an archive's name ending in .zip or .tar.gz";
    return false;
  }
  std::vector<platform::FolderEntry> held;
  if (fs::is_directory(status) && (platform::listFolder(out, held) || !held.empty()) &&
      !somethingAt(root / "portable.txt")) {
    why = out +
          " already holds other files: give a new or empty folder (a package is only written over "
          "another package)";
    return false;
  }
  fs::create_directories(root, ec);
  if (!fs::is_directory(fs::status(root, ec))) {
    why = "cannot create the folder " + out + (ec ? ": " + ec.message() : std::string()) +
          "; give a folder that can be written";
    return false;
  }

  FileComparer comparer;
  std::uint64_t copied = 0, left = 0;
  for (const PackageItem& item : items_) {
    if (!keepGoing()) return false;
    const fs::path to = pathBelow(out, item.to);
    if (!makeParents(root, item.to, to, why)) return false;
    // The install stage's rule: the same bytes are not written again, so a
    // package synced elsewhere is not copied again either.
    if (comparer.unchanged(item.from, to)) {
      ++left;
      continue;
    }
    if (std::string error; !copyOverwriting(item.from, to, error)) {
      why =
          "could not write " + platform::toUtf8(to) + ": " + error + "; check that the folder can be written";
      return false;
    }
    ++copied;
  }
  say("copied " + std::to_string(copied) + ", left " + std::to_string(left) + " alone");
  return true;
}

bool PackageWriter::writeArchive(const std::string& out, PackageKind kind, const std::string& work,
                                 std::string& why) {
  const fs::path target = platform::toPath(out);
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    why = out +
          " is a folder: give the archive's own name, or package into the folder by a name without "
          ".zip or .tar.gz";
    return false;
  }
  const std::string tree = join(work, "package");
  for (const PackageItem& item : items_) {
    if (!keepGoing()) return false;
    const fs::path to = pathBelow(tree, item.to);
    fs::create_directories(to.parent_path(), ec);
    if (std::string error; !copyOverwriting(item.from, to, error)) {
      why = "could not gather " + platform::toUtf8(item.from) + " for the archive: " + error;
      return false;
    }
  }

  // Written beside and renamed: the archive is there whole or not at all.
  fs::create_directories(target.parent_path(), ec);
  const std::string partial = out + ".part";
  removeTree(partial);
  if (!writeFile(partial, "")) {
    why = "cannot write the archive " + out + ": its folder cannot be made or written";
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
      why =
          "packing a .zip needs the program zip, which is not installed: install it (on Debian: apt-get "
          "install zip), or package into a folder or a .tar.gz";
    else if (keepGoing())
      why = failureLine("packing the archive", result);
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
      why = "could not put the archive in place at " + out + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace

bool package(const std::string& portDir, const std::string& out, const Callbacks& callbacks,
             std::string& why) {
  const PortLayout layout(portDir);
  const ToolContext tools(callbacks);
  // A build replaces its build folder's contents, and the package's sources lie there.
  if (const std::string other = unmadeArchive(out); !other.empty()) {
    why = out + " names a " + other +
          " archive, which vorl_build does not make: give a name ending in .zip or .tar.gz, or a folder";
    return false;
  }
  // Compared where they lead, so that a link to the build folder counts as inside it.
  if (atOrInside(whereItLeads(out), whereItLeads(layout.buildDir))) {
    why = out + " lies inside the port's build folder, which every build replaces; give a place outside it";
    return false;
  }
  const WorkFolder work(layout.packageWorkDir);
  std::vector<PackageItem> items;
  if (!gatherPackage(layout, tools, work.path, items, why)) return false;
  PackageWriter writer(tools, items);
  const PackageKind kind = packageKind(out);
  return kind == PackageKind::folder ? writer.fillFolder(out, why)
                                     : writer.writeArchive(out, kind, work.path, why);
}

}  // namespace builder
