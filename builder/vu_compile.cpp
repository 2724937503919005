// Runs the port's VU1 compiler over recordings and puts its output in place of
// the previous compiled programs, never leaving the game without a set.
#include <filesystem>
#include <system_error>

#include "builder/internal.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

bool nothingAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(platform::toPath(path), ec).type() == fs::file_type::not_found;
}

bool renamed(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(platform::toPath(from), platform::toPath(to), ec);
  return !ec;
}

// Where the previous programs wait while the new ones are moved in.
std::string asideFolder(const std::string& outDir) { return outDir + ".old"; }

// A swap cut short (a crash, or a failed move back) may have left the only copy
// of the previous programs aside; anything else found there is stale.
void recoverAside(const std::string& outDir) {
  const std::string aside = asideFolder(outDir);
  if (nothingAt(outDir) && !renamed(aside, outDir)) return;
  removeTree(aside);
}

// The old folder is set aside rather than deleted first, so that a move that
// fails can give it back.
bool replaceFolder(const std::string& fresh, const std::string& outDir) {
  const std::string aside = asideFolder(outDir);
  const bool hadOld = !nothingAt(outDir);
  if (hadOld && !renamed(outDir, aside)) return false;
  if (!renamed(fresh, outDir)) {
    if (hadOld) renamed(aside, outDir);
    return false;
  }
  removeTree(aside);
  return true;
}

// A program compiled again to the same bytes takes the time stamp of the file
// it replaces, so the port's build finds nothing to compile. Stamps rather
// than files move across, so a swap that fails still leaves the old set whole.
void keepUnchangedStamps(const std::string& fresh, const std::string& outDir) {
  const fs::path freshPath = platform::toPath(fresh), oldPath = platform::toPath(outDir);
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(freshPath, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  for (const fs::path& name : names) {
    const fs::path now = freshPath / name, before = oldPath / name;
    std::error_code e;
    if (!fs::is_regular_file(fs::symlink_status(now, e)) ||
        !fs::is_regular_file(fs::symlink_status(before, e)))
      continue;
    if (fs::file_size(now, e) != fs::file_size(before, e) || e) continue;
    if (readFile(platform::toUtf8(now)) != readFile(platform::toUtf8(before))) continue;
    const auto stamp = fs::last_write_time(before, e);
    if (!e) fs::last_write_time(now, stamp, e);
  }
}

}  // namespace

bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs) {
  const std::string fresh = outDir + ".new";
  recoverAside(outDir);
  removeTree(fresh);
  std::error_code ec;
  fs::create_directories(platform::toPath(fresh), ec);

  std::vector<std::string> command{compiler, fresh};
  command.insert(command.end(), elfArgs.begin(), elfArgs.end());
  command.insert(command.end(), recordings.begin(), recordings.end());

  if (run(command) == 0 && somethingAt(join(fresh, "vu1_programs.cpp"))) {
    keepUnchangedStamps(fresh, outDir);
    return replaceFolder(fresh, outDir);
  }
  removeTree(fresh);
  return false;
}

std::vector<std::string> elfArguments(const std::string& portDir) {
  const std::string text = readFile(PortLayout(portDir).vuSource);
  const std::size_t firstEnd = text.find('\n');
  const std::string elf = text.substr(0, firstEnd);
  std::string layout;
  if (firstEnd != std::string::npos) {
    const std::size_t secondEnd = text.find('\n', firstEnd + 1);
    layout = text.substr(firstEnd + 1,
                         secondEnd == std::string::npos ? std::string::npos : secondEnd - firstEnd - 1);
  }
  // Carriage returns stay part of the paths, so a file written with CR-LF
  // names nothing that exists and the compiler runs without the ELF.
  if (elf.empty() || layout.empty() || !somethingAt(elf) || !somethingAt(layout)) return {};
  return {"--elf", elf, "--layout", layout};
}

}  // namespace builder
