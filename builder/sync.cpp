// Bringing a port directory in step with a freshly unpacked copy of the port's
// source, without touching the build outputs or what the build generated.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/links.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

constexpr const char* kListName = ".vorl-source-files";

// Neither a build output nor the list itself: only these take part in a sync.
bool isSourcePath(const fs::path& relative) {
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  const std::string name = platform::toUtf8(*first);
  return name != buildFolderName && name != distFolderName && name != kListName;
}

// A name that reads back from the list as itself: the list is split at line
// feeds and its lines trimmed, so any other name would come back as another
// file's name, which a later sync would delete.
bool listable(const std::string& name) {
  return name.find_first_of("\n\r") == std::string::npos && trim(name) == name;
}

// Hex digits for names of files in the making: a name that no source file
// takes by chance and that nobody can place a link at in advance.
std::string randomSuffix() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // The clock alone still differs between runs.
    }
    return std::mt19937_64(seed);
  }();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

// Another spelling of a folder that the sync never touches: on Windows
// "BUILD", "build." and "build " all open the build folder.
bool opensBuildOutput(const fs::path& target, const fs::path& relative) {
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  for (const char* kept : {buildFolderName, distFolderName, kListName}) {
    std::error_code ec;
    if (fs::equivalent(target / *first, target / kept, ec)) return true;
  }
  return false;
}

// The build's generated folder of the port at `target`.
fs::path generatedBelow(const fs::path& target) { return target / buildFolderName / generatedFolderName; }

// A file that the install stage put into the runtime tree from the generated
// folder; the port's own build owns it now, whatever the source says.
bool isProtected(const fs::path& relative, const fs::path& generated) {
  static const fs::path include = platform::toPath(runtimeIncludeFolder);
  static const fs::path runner = platform::toPath(runnerSourceFolder);
  // Element by element, so either separator counts on Windows.
  const fs::path folder = relative.parent_path();
  if (folder != include && folder != runner) return false;
  std::error_code ec;
  return fs::exists(generated / relative.filename(), ec);
}

// A line of the list file names a place to delete from; it must not lead out
// of the target, however the file came to hold it. Elements made of dots and
// blanks only are refused too: Windows drops trailing dots and blanks, so
// ".. " would climb like "..". (A folder on the way that is a link is refused
// by the removal itself.)
bool staysInside(const fs::path& relative, const fs::path& target, const fs::path& resolvedTarget) {
  if (resolvedTarget.empty() || relative.has_root_name() || relative.has_root_directory()) return false;
  for (const fs::path& part : relative) {
    const std::string name = platform::toUtf8(part);
    if (name.find_first_not_of(". ") == std::string::npos) return false;
  }
  const fs::path resolved =
      resolvedWeakly(platform::toPath(platform::toUtf8(target / relative)).parent_path());
  return !resolved.empty() && atOrInside(resolved, resolvedTarget);
}

// Runs work(0) on the calling thread and work(1..helpers) on threads of their
// own; a thread that cannot be started only means fewer parts run at once.
template <typename Work>
void runOnThreads(std::size_t helpers, const Work& work) {
  std::vector<std::thread> threads;
  std::size_t started = 0;
  for (; started < helpers; ++started) {
    try {
      threads.emplace_back(work, started + 1);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
  for (std::thread& thread : threads) thread.join();
  for (std::size_t part = started + 1; part <= helpers; ++part) work(part);
}

// Reading and deleting many small files waits on the system more than on the
// processor: a few threads beside the caller, none for small trees.
std::size_t helpersFor(std::size_t files) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>({cores - 1, 3, files / 64});
}

// Whether the target already holds each source file; decided for all files
// before anything is written, on several threads, since reading both trees
// is nearly all the work when little has changed.
class Sync {
 public:
  Sync(const fs::path& unpacked, const fs::path& target, std::uint64_t& copied, std::uint64_t& unchanged)
      : unpacked_(unpacked),
        resolvedUnpacked_(platform::resolvedPath(unpacked)),
        target_(target),
        generated_(generatedBelow(target)),
        copied_(copied),
        unchanged_(unchanged) {}

  // Copies what differs; false with `why` filled in at the first failure.
  bool run(std::string& why) {
    crossesLink_.push_back(0);  // the target itself is the caller's to choose
    if (!walk(platform::toUtf8(unpacked_), fs::path(), std::string(), 0, why)) return false;
    decideAll();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (listable(files_[i].name)) names_.push_back(files_[i].name);
      if (!needsCopy_[i]) {
        ++unchanged_;
      } else if (!copy(files_[i], why)) {
        return false;
      }
    }
    return true;
  }
  const std::vector<std::string>& names() const { return names_; }

  // Deletes the walked files of the unpacked folder, each thread a stretch of
  // its own so that threads seldom share a folder; the caller removes the rest.
  void removeSourceFiles() {
    const std::size_t helpers = helpersFor(files_.size());
    runOnThreads(helpers, [this, helpers](std::size_t part) {
      const std::size_t parts = helpers + 1;
      std::error_code ignored;
      for (std::size_t i = files_.size() * part / parts; i < files_.size() * (part + 1) / parts; ++i)
        fs::remove(files_[i].source, ignored);
    });
  }

 private:
  struct File {
    fs::path source;
    fs::path relative;
    std::string name;    // relative, UTF-8, forward slashes
    std::size_t folder;  // index into crossesLink_
  };

  // Collects the source files in walk order, and for each folder whether its
  // place in the target lies behind a link.
  bool walk(const std::string& folder, const fs::path& relative, const std::string& name,
            std::size_t folderIndex, std::string& why) {
    std::vector<platform::FolderEntry> entries;
    // A source folder that cannot be listed would pass its files off as
    // deleted, and the stale-file pass would remove them from the target.
    if (const std::error_code ec = platform::listFolder(folder, entries)) {
      const std::string advice = platform::longPathAdvice(folder);
      why = advice.empty() ? "could not read " + folder + ": " + ec.message() : advice;
      return false;
    }
    // A name that cannot be given exactly might lead elsewhere: the listing
    // passes such an entry over like one that cannot be read.
    for (const platform::FolderEntry& found : entries) {
      const fs::path leaf = platform::toPath(found.name);
      fs::path entry = relative.empty() ? leaf : relative / leaf;
      if (relative.empty() && !isSourcePath(entry)) continue;
      std::string entryName = name.empty() ? found.name : name + "/" + found.name;
      const std::string source = appendPath(folder, found.name);
      if (found.link) {
        // A downloaded package decides where its links lead: only a file
        // inside the package is read through one. Folder links are not
        // walked into.
        if (found.kind == platform::EntryKind::file && leadsInside(platform::toPath(source)))
          files_.push_back(
              File{platform::toPath(source), std::move(entry), std::move(entryName), folderIndex});
      } else if (found.kind == platform::EntryKind::file) {
        files_.push_back(File{platform::toPath(source), std::move(entry), std::move(entryName), folderIndex});
      } else if (found.kind == platform::EntryKind::folder) {
        const bool crosses = crossesLink_[folderIndex] != 0 || platform::isLink(inTarget(entry));
        crossesLink_.push_back(crosses ? 1 : 0);
        if (!walk(source, entry, entryName, crossesLink_.size() - 1, why)) return false;
      }
    }
    return true;
  }

  // A place in the target, formed as text so that one that grows past the
  // Windows limit takes the long form.
  fs::path inTarget(const fs::path& relative) const {
    return platform::toPath(platform::toUtf8(target_ / relative));
  }

  bool leadsInside(const fs::path& link) const {
    const fs::path resolved = platform::resolvedPath(link);
    return !resolved.empty() && !resolvedUnpacked_.empty() && atOrInside(resolved, resolvedUnpacked_);
  }

  void decideAll() {
    needsCopy_.assign(files_.size(), 1);
    std::atomic<std::size_t> next{0};
    // Taken one at a time: file sizes differ widely.
    runOnThreads(helpersFor(files_.size()), [this, &next](std::size_t) {
      FileComparer comparer;
      for (std::size_t i = next++; i < files_.size(); i = next++)
        needsCopy_[i] = needsCopy(files_[i], comparer);
    });
  }

  bool needsCopy(const File& file, FileComparer& comparer) const {
    const fs::path destination = inTarget(file.relative);
    std::error_code ec;
    if (isProtected(file.relative, generated_)) return !fs::exists(fs::symlink_status(destination, ec));
    // A link in the target is never written through: the copy replaces it.
    if (crossesLink_[file.folder] != 0 || platform::isLink(destination)) return true;
    return !comparer.unchanged(destination, file.source);
  }

  bool copy(const File& file, std::string& why) {
    const fs::path destination = inTarget(file.relative);
    std::error_code ec;
    if (crossesLink_[file.folder] != 0) {
      if (!makeRealFolders(file.relative.parent_path(), ec)) {
        why = "could not write " + platform::toUtf8(destination) + ": " + ec.message();
        return false;
      }
    } else {
      fs::create_directories(destination.parent_path(), ec);
    }
    // The link goes itself; what it leads to stays as it is.
    if (platform::isLink(destination)) fs::remove(destination, ec);
    if (!replaceThroughPartial(file.source, destination, ec)) {
      why = "could not write " + platform::toUtf8(destination) + ": " + ec.message();
      return false;
    }
    // The copy may carry the source's time; the port's build must see it as new.
    fs::last_write_time(destination, fs::file_time_type::clock::now(), ec);
    ++copied_;
    return true;
  }

  // Replaces each link on the way from the target down to `relative` by a
  // real folder. Folders that cannot be made are left to the copy to report.
  bool makeRealFolders(const fs::path& relative, std::error_code& ec) {
    fs::path folder = target_;
    for (const fs::path& part : relative) {
      folder = platform::toPath(platform::toUtf8(folder / part));
      if (platform::isLink(folder) && !fs::remove(folder, ec)) return false;
      std::error_code ignored;
      fs::create_directory(folder, ignored);
    }
    return true;
  }

  // Through a new file beside the destination, renamed over it: a failed copy
  // leaves the old file whole. (It also avoids copy_file's overwrite, which
  // the MinGW library refuses with "File exists" on every existing file.)
  // copy_file never replaces what is there, so a name already taken, even by
  // a link, is passed over for another.
  static bool replaceThroughPartial(const fs::path& source, const fs::path& destination,
                                    std::error_code& ec) {
    for (int attempt = 0;; ++attempt) {
      const fs::path partial = destination.parent_path() / (".vorl-sync-partial-" + randomSuffix());
      fs::copy_file(source, partial, ec);
      if (ec == std::errc::file_exists && attempt < 8) continue;
      if (ec == std::errc::file_exists) return false;
      if (!ec) fs::rename(partial, destination, ec);
      std::error_code ignored;
      if (ec) fs::remove(partial, ignored);
      return !ec;
    }
  }

  fs::path unpacked_;
  fs::path resolvedUnpacked_;
  fs::path target_;
  fs::path generated_;
  std::uint64_t& copied_;
  std::uint64_t& unchanged_;
  std::vector<File> files_;
  std::vector<unsigned char> crossesLink_;  // by folder, the unpacked root first
  std::vector<unsigned char> needsCopy_;    // not vector<bool>: threads write neighbours
  std::vector<std::string> names_;
};

// The first sync owns the whole target but for the build outputs. An
// unpacked folder inside the target is spared, or the sync would delete its
// own input.
void clearTarget(const fs::path& target, const fs::path& unpacked) {
  const fs::path resolvedUnpacked = resolvedWeakly(unpacked);
  const platform::Folder folder(platform::toUtf8(target));
  std::vector<platform::FolderEntry> entries;
  folder.list(entries);
  for (const platform::FolderEntry& entry : entries) {
    const fs::path name = platform::toPath(entry.name);
    if (!isSourcePath(name) || opensBuildOutput(target, name)) continue;
    const fs::path resolvedEntry = resolvedWeakly(platform::toPath(appendPath(folder.path(), entry.name)));
    if (!resolvedUnpacked.empty() && !resolvedEntry.empty() && atOrInside(resolvedUnpacked, resolvedEntry))
      continue;
    folder.removeTree(entry.name);
  }
}

std::uint64_t removeStale(const fs::path& target, const std::string& oldList,
                          std::vector<std::string> synced) {
  std::sort(synced.begin(), synced.end());
  const fs::path generated = generatedBelow(target);
  const fs::path resolvedTarget = resolvedWeakly(target);
  std::uint64_t removed = 0;
  for (const std::string& listed : splitLines(oldList)) {
    const std::string line = trim(listed);
    // No file name holds a NUL; cut there, the line would name another file.
    if (line.empty() || line.find('\0') != std::string::npos) continue;
    const fs::path relative = platform::toPath(line);
    if (!isSourcePath(relative) || std::binary_search(synced.begin(), synced.end(), line)) continue;
    if (!staysInside(relative, target, resolvedTarget) || opensBuildOutput(target, relative)) continue;
    if (isProtected(relative.lexically_normal(), generated)) continue;
    if (platform::removeBelow(target, relative)) ++removed;
  }
  return removed;
}

// Whole, or "" when it cannot be read. Opened by its path, not through the
// 8-bit name, which the Windows runtime would read in the ANSI code page.
std::string readList(const fs::path& listPath) {
  std::ifstream in(listPath, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? std::string() : text;
}

// Into a new file beside the list, renamed over it: a link or a second name
// at the list's place is replaced, never written through, and an interrupted
// write leaves the old list whole.
bool writeList(const fs::path& listPath, const std::string& text) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path fresh = listPath.parent_path() / (std::string(kListName) + "-" + randomSuffix());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fresh, ec))) continue;
    if (!writeFile(platform::toUtf8(fresh), text)) {
      fs::remove(fresh, ec);
      return false;
    }
    fs::rename(fresh, listPath, ec);
    // Windows replaces no link to a folder by renaming; the link itself goes.
    if (ec && platform::isLink(listPath) && fs::remove(listPath, ec)) fs::rename(fresh, listPath, ec);
    if (!ec) {
      platform::flushFolder(listPath.parent_path());
      return true;
    }
    fs::remove(fresh, ec);
    return false;
  }
  return false;
}

}  // namespace

bool syncSource(const std::string& unpacked, const std::string& target, std::uint64_t& copied,
                std::uint64_t& unchanged, std::uint64_t& removed, std::string& why) {
  copied = 0;
  unchanged = 0;
  removed = 0;
  std::error_code ec;
  const fs::path unpackedPath = platform::toPath(unpacked);
  if (!fs::is_directory(unpackedPath, ec)) {
    why = "nothing was unpacked to " + unpacked;
    return false;
  }

  const fs::path targetPath = platform::toPath(target);
  const fs::path listPath = targetPath / kListName;
  // A list whose status cannot be read counts as present: clearing the target
  // on a passing error would throw away a player's build.
  const bool listExisted = fs::symlink_status(listPath, ec).type() != fs::file_type::not_found;
  if (!listExisted && fs::exists(fs::symlink_status(targetPath, ec))) clearTarget(targetPath, unpackedPath);

  Sync sync(unpackedPath, targetPath, copied, unchanged);
  if (!sync.run(why)) return false;

  if (listExisted) {
    // Only a regular file is read (reading a folder throws from inside the
    // standard library's file buffer), and never through a link: it would
    // name files to delete from whatever it leads to.
    const bool readable = !platform::isLink(listPath) && fs::is_regular_file(listPath, ec);
    removed = removeStale(targetPath, readable ? readList(listPath) : std::string(), sync.names());
  }

  std::string list;
  for (const std::string& name : sync.names()) list += name + "\n";
  if (!writeList(listPath, list)) {
    why = "could not write " + platform::toUtf8(listPath);
    return false;
  }
  // An unpacked folder that is a link loses the link only.
  if (!platform::isLink(unpackedPath) && fs::is_directory(fs::symlink_status(unpackedPath, ec)))
    sync.removeSourceFiles();
  removeTree(unpackedPath);
  return true;
}

}  // namespace builder
