// Bringing a port directory in step with a freshly unpacked copy of the port's
// source, without touching the build outputs or what the build generated.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/internal.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

constexpr const char* kListName = ".vorl-source-files";

// Neither a build output nor the list itself: only these take part in a sync.
bool isSourcePath(const fs::path& relative) {
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  const std::string name = first->string();
  return name != "build" && name != "dist" && name != kListName;
}

// Another spelling of a folder that the sync never touches: on Windows
// "BUILD", "build." and "build " all open the build folder.
bool opensBuildOutput(const fs::path& target, const fs::path& relative) {
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  for (const char* kept : {"build", "dist", kListName}) {
    std::error_code ec;
    if (fs::equivalent(target / *first, target / kept, ec)) return true;
  }
  return false;
}

// A file that the install stage put into the runtime tree from the generated
// folder; the port's own build owns it now, whatever the source says.
bool isProtected(const fs::path& relative, const fs::path& generated) {
  const std::string folder = relative.parent_path().generic_string();
  if (folder != "vorlRuntime/include" && folder != "vorlRuntime/src/runner") return false;
  std::error_code ec;
  return fs::exists(generated / relative.filename(), ec);
}

// Element by element; an empty last element of `outer` (a trailing separator)
// matches anything.
bool isWithin(const fs::path& inner, const fs::path& outer) {
  auto next = inner.begin();
  for (const fs::path& part : outer) {
    if (part.empty()) continue;
    if (next == inner.end() || *next != part) return false;
    ++next;
  }
  return true;
}

// A line of the list file names a place to delete from; it must not lead out
// of the target, however the file came to hold it. Elements made of dots and
// blanks only are refused too: Windows drops trailing dots and blanks, so
// ".. " would climb like "..".
bool staysInside(const fs::path& relative, const fs::path& target, const fs::path& canonicalTarget) {
  if (canonicalTarget.empty() || relative.has_root_name() || relative.has_root_directory()) return false;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name.find_first_not_of(". ") == std::string::npos) return false;
  }
  // A folder inside the target may be a link to somewhere else. The Windows
  // build's path library resolves no links, so each folder is asked as well.
  fs::path folder = target;
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    folder /= *part;
    if (platform::isLink(folder)) return false;
  }
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical((target / relative).parent_path(), ec);
  return !ec && isWithin(resolved, canonicalTarget);
}

class ContentComparer {
 public:
  ContentComparer() : first_(kBlock), second_(kBlock) {}

  // Equal bytes to the end of both; anything unreadable counts as different.
  bool same(const fs::path& a, const fs::path& b) {
    std::ifstream inA(a, std::ios::binary);
    std::ifstream inB(b, std::ios::binary);
    if (!inA || !inB) return false;
    for (;;) {
      inA.read(first_.data(), static_cast<std::streamsize>(first_.size()));
      inB.read(second_.data(), static_cast<std::streamsize>(second_.size()));
      const std::streamsize gotA = inA.gcount();
      const std::streamsize gotB = inB.gcount();
      if (inA.bad() || inB.bad() || gotA != gotB) return false;
      if (gotA == 0) return true;
      if (std::memcmp(first_.data(), second_.data(), static_cast<std::size_t>(gotA)) != 0) return false;
    }
  }

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  std::vector<char> first_;
  std::vector<char> second_;
};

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
        target_(target),
        generated_(target / "build" / "generated"),
        copied_(copied),
        unchanged_(unchanged) {}

  // Copies what differs; false, with error() set, at the first failure.
  bool run() {
    if (!walk(unpacked_, fs::path())) return false;
    decideAll();
    for (std::size_t i = 0; i < files_.size(); ++i) {
      names_.push_back(files_[i].relative.generic_string());
      if (!needsCopy_[i]) {
        ++unchanged_;
      } else if (!copy(files_[i])) {
        return false;
      }
    }
    return true;
  }
  const std::string& error() const { return error_; }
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
  };

  // Collects the source files in walk order.
  bool walk(const fs::path& folder, const fs::path& relative) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path name = it->path().filename();
      fs::path entry = relative.empty() ? name : relative / name;
      if (relative.empty() && !isSourcePath(entry)) continue;
      std::error_code typeError;
      if (it->is_regular_file(typeError)) {
        files_.push_back(File{it->path(), std::move(entry)});
      } else if (it->is_directory(typeError) && !platform::isLink(it->path())) {
        if (!walk(it->path(), entry)) return false;
      }
    }
    // A source folder that cannot be listed would pass its files off as
    // deleted, and the stale-file pass would remove them from the target.
    if (ec) {
      error_ = "could not read " + folder.string() + ": " + ec.message();
      return false;
    }
    return true;
  }

  void decideAll() {
    needsCopy_.assign(files_.size(), 1);
    std::atomic<std::size_t> next{0};
    // Taken one at a time: file sizes differ widely.
    runOnThreads(helpersFor(files_.size()), [this, &next](std::size_t) {
      ContentComparer comparer;
      for (std::size_t i = next++; i < files_.size(); i = next++)
        needsCopy_[i] = needsCopy(files_[i], comparer);
    });
  }

  bool needsCopy(const File& file, ContentComparer& comparer) const {
    const fs::path destination = target_ / file.relative;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(destination, ec))) return true;
    if (isProtected(file.relative, generated_)) return false;
    const std::uintmax_t size = fs::file_size(destination, ec);
    if (ec) return true;
    const std::uintmax_t sourceSize = fs::file_size(file.source, ec);
    if (ec || size != sourceSize) return true;
    return !comparer.same(destination, file.source);
  }

  bool copy(const File& file) {
    const fs::path destination = target_ / file.relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (!copyOver(file.source, destination, ec)) {
      error_ = "could not write " + destination.string() + ": " + ec.message();
      return false;
    }
    // The copy may carry the source's time; the port's build must see it as new.
    fs::last_write_time(destination, fs::file_time_type::clock::now(), ec);
    ++copied_;
    return true;
  }

  // Through a file beside the destination, renamed over it: a failed copy
  // leaves the old file whole. (It also avoids copy_file's overwrite, which
  // the MinGW library refuses with "File exists" on every existing file.)
  static bool copyOver(const fs::path& source, const fs::path& destination, std::error_code& ec) {
    const fs::path partial = destination.parent_path() / ".vorl-sync-partial";
    std::error_code ignored;
    fs::remove(partial, ignored);
    fs::copy_file(source, partial, ec);
    if (!ec) fs::rename(partial, destination, ec);
    if (ec) fs::remove(partial, ignored);
    return !ec;
  }

  fs::path unpacked_;
  fs::path target_;
  fs::path generated_;
  std::uint64_t& copied_;
  std::uint64_t& unchanged_;
  std::vector<File> files_;
  std::vector<unsigned char> needsCopy_;  // not vector<bool>: threads write neighbours
  std::vector<std::string> names_;
  std::string error_;
};

// The first sync owns the whole target but for the build outputs. An
// unpacked folder inside the target is spared, or the sync would delete its
// own input.
void clearTarget(const fs::path& target, const fs::path& unpacked) {
  std::error_code ec;
  const fs::path canonicalUnpacked = fs::weakly_canonical(unpacked, ec);
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (isSourcePath(it->path().filename()) && !opensBuildOutput(target, it->path().filename()))
      doomed.push_back(it->path());
  }
  for (const fs::path& entry : doomed) {
    std::error_code ignored;
    const fs::path canonicalEntry = fs::weakly_canonical(entry, ignored);
    if (!canonicalUnpacked.empty() && !ignored && isWithin(canonicalUnpacked, canonicalEntry)) continue;
    removeTree(entry);
  }
}

std::uint64_t removeStale(const fs::path& target, const std::string& oldList,
                          std::vector<std::string> synced) {
  std::sort(synced.begin(), synced.end());
  const fs::path generated = target / "build" / "generated";
  std::error_code ec;
  const fs::path canonicalTarget = fs::weakly_canonical(target, ec);
  std::uint64_t removed = 0;
  std::size_t start = 0;
  while (start < oldList.size()) {
    std::size_t end = oldList.find('\n', start);
    if (end == std::string::npos) end = oldList.size();
    const std::string line = trim(oldList.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const fs::path relative(line);
    if (!isSourcePath(relative) || std::binary_search(synced.begin(), synced.end(), line)) continue;
    if (!staysInside(relative, target, ec ? fs::path() : canonicalTarget) ||
        opensBuildOutput(target, relative))
      continue;
    if (isProtected(relative.lexically_normal(), generated)) continue;
    std::error_code ignored;
    if (fs::remove(target / relative, ignored)) ++removed;
  }
  return removed;
}

}  // namespace

std::string syncSource(const std::string& unpacked, const std::string& target, std::uint64_t& copied,
                       std::uint64_t& unchanged, std::uint64_t& removed) {
  copied = 0;
  unchanged = 0;
  removed = 0;
  std::error_code ec;
  if (!fs::is_directory(unpacked, ec)) return "nothing was unpacked to " + unpacked;

  const fs::path targetPath(target);
  const fs::path listPath = targetPath / kListName;
  // A list whose status cannot be read counts as present: clearing the target
  // on a passing error would throw away a player's build.
  const bool listExisted = fs::symlink_status(listPath, ec).type() != fs::file_type::not_found;
  if (!listExisted && fs::exists(fs::symlink_status(targetPath, ec))) clearTarget(targetPath, unpacked);

  Sync sync(unpacked, targetPath, copied, unchanged);
  if (!sync.run()) return sync.error();

  if (listExisted) {
    // Only a regular file is read: reading a folder throws from inside the
    // standard library's file buffer.
    const bool readable = fs::is_regular_file(listPath, ec);
    removed = removeStale(targetPath, readable ? readFile(listPath.string()) : std::string(), sync.names());
  }

  std::string list;
  for (const std::string& name : sync.names()) list += name + "\n";
  if (!writeFile(listPath.string(), list)) return "could not write " + listPath.string();
  // An unpacked folder that is a link loses the link only.
  if (!platform::isLink(unpacked) && fs::is_directory(fs::symlink_status(unpacked, ec)))
    sync.removeSourceFiles();
  removeTree(unpacked);
  return {};
}

}  // namespace builder
