// Runs the port's VU1 compiler over recordings and puts its output in place of
// the previous compiled programs, never leaving the game without a set.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/vu.h"
#include "platform/folders.h"
#include "platform/process.h"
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
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(fresh, entries);
  for (const platform::FolderEntry& entry : entries) {
    const fs::path now = platform::toPath(appendPath(fresh, entry.name));
    const fs::path before = platform::toPath(appendPath(outDir, entry.name));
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

std::vector<std::string> distinctRecordings(const std::vector<std::string>& recordings) {
  std::vector<std::string> distinct;
  // By a hash of the bytes, then the bytes themselves, so that thousands of
  // copies cost one read each.
  std::unordered_map<std::size_t, std::vector<std::string>> seen;
  for (const std::string& recording : recordings) {
    std::string bytes = readFile(recording);
    // Unreadable (recordings are never empty): the compiler judges it.
    if (bytes.empty()) {
      distinct.push_back(recording);
      continue;
    }
    std::vector<std::string>& sameHash = seen[std::hash<std::string>{}(bytes)];
    if (std::find(sameHash.begin(), sameHash.end(), bytes) != sameHash.end()) continue;
    sameHash.push_back(std::move(bytes));
    distinct.push_back(recording);
  }
  return distinct;
}

VuCompile compileRecordings(const std::string& compiler, const std::string& outDir,
                            const std::vector<std::string>& recordings, const ToolFunction& run,
                            const std::vector<std::string>& elfArgs) {
  const std::string fresh = outDir + ".new";
  recoverAside(outDir);
  removeTree(fresh);
  std::error_code ec;
  fs::create_directories(platform::toPath(fresh), ec);

  std::vector<std::string> command{compiler, fresh};
  command.insert(command.end(), elfArgs.begin(), elfArgs.end());
  const std::size_t fixed = command.size();
  const std::vector<std::string> distinct = distinctRecordings(recordings);
  command.insert(command.end(), distinct.begin(), distinct.end());
  // The longest run of recordings that fits, found by halving.
  if (!platform::commandLineFits(command)) {
    std::size_t fits = 0, tooMany = distinct.size();
    while (tooMany - fits > 1) {
      const std::size_t middle = fits + (tooMany - fits) / 2;
      command.resize(fixed);
      command.insert(command.end(), distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(middle));
      (platform::commandLineFits(command) ? fits : tooMany) = middle;
    }
    command.resize(fixed + fits);
  }

  VuCompile compile;
  compile.given = command.size() - fixed;
  compile.leftOut = distinct.size() - compile.given;
  compile.result = run(command);
  if (compile.result == 0 && somethingAt(join(fresh, "vu1_programs.cpp"))) {
    keepUnchangedStamps(fresh, outDir);
    compile.ok = replaceFolder(fresh, outDir);
    return compile;
  }
  removeTree(fresh);
  return compile;
}

bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs) {
  return compileRecordings(compiler, outDir, recordings, run, elfArgs).ok;
}

std::string leftOutLine(const VuCompile& compile) {
  if (compile.leftOut == 0) return {};
  return std::to_string(compile.leftOut) + " of " + std::to_string(compile.given + compile.leftOut) +
         " VU recording(s) do not fit on one command line of the VU1 compiler; the game runs their programs "
         "interpreted";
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
