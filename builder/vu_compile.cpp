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

  if (run(command) == 0 && somethingAt(join(fresh, "vu1_programs.cpp"))) return replaceFolder(fresh, outDir);
  removeTree(fresh);
  return false;
}

std::vector<std::string> elfArguments(const std::string& portDir) {
  const std::string text = readFile(vuSourceFile(portDir));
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
