// A port updated in place: what the player downloaded is unpacked beside the
// port (the same disk, so the sync's renames stay cheap), synced over it, and
// the built game is marked as built from an older port.
#include "builder/update.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "builder/build_record.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/package.h"
#include "builder/port_lock.h"
#include "builder/runner.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// A folder removed with everything in it when the update ends, however it ends.
struct TemporaryFolder {
  std::string path;
  TemporaryFolder() = default;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    if (!path.empty()) removeTree(path);
  }
};

std::string randomName() {
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) text.push_back(digits[(value >> shift) & 15]);
  return text;
}

// The port inside what was unpacked: the folder holding games/, or the one
// folder inside it that does (archives usually carry a top folder).
std::string portRootIn(const std::string& folder) {
  if (isFolder(join(folder, gamesFolderName))) return folder;
  std::vector<platform::FolderEntry> entries;
  platform::listFolder(folder, entries);
  if (entries.size() == 1 && entries[0].kind == platform::EntryKind::folder && !entries[0].link) {
    const std::string inner = appendPath(folder, entries[0].name);
    if (isFolder(join(inner, gamesFolderName))) return inner;
  }
  return {};
}

// The build record names a revision the port no longer has, so that the game
// counts as out of date and play builds it again first.
void markBuiltGameOutdated(const std::string& portDir) {
  const PortLayout layout(portDir);
  if (!somethingAt(layout.buildMarker)) return;
  const BuildRecord record = readBuildRecord(portDir);
  writeDurably(layout.buildMarker,
               record.image + "\n" + record.gameId + "\n" + record.revision + " (before an update)\n");
}

}  // namespace

Outcome updatePort(const std::string& portDir, const std::string& from, PortUpdate& counts,
                   const Callbacks& callbacks) {
  counts = {};
  const auto fail = [&callbacks](Result result, const std::string& line) {
    if (callbacks.onError) callbacks.onError(line);
    return Outcome{result, line, 0};
  };
  const auto say = [&callbacks](const std::string& line) {
    if (callbacks.onLine) callbacks.onLine(line);
  };
  const bool fromFolder = isFolder(from);
  const PackageKind kind = packageKind(from);
  if (!fromFolder && !somethingAt(from))
    return fail(Result::noImage, "error: there is nothing at " + from +
                                     "; name the port's downloaded .zip or .tar.gz, or its unpacked folder");
  // tar would wait on a pipe for ever, until the player pressed Stop.
  if (!isFileOrFolder(from))
    return fail(Result::noImage, "error: " + from +
                                     " is neither a file nor a folder; name the port's downloaded .zip or "
                                     ".tar.gz, or its unpacked folder");
  if (!fromFolder && kind == PackageKind::folder)
    return fail(Result::noImage,
                "error: " + from +
                    " is neither a folder nor a .zip or .tar.gz archive; unpack it first, or "
                    "name the archive as you downloaded it");
  const fs::path source = platform::comparablePath(from), port = platform::comparablePath(portDir);
  if (atOrInside(source, port) || atOrInside(port, source))
    return fail(Result::noImage,
                "error: " + from +
                    " is the port's own folder or lies inside it; unpack the update somewhere "
                    "else and name that");

  PortLock lock(portDir);
  if (lock.outcome() != PortLock::Outcome::taken) return fail(Result::portBusy, "error: " + lock.problem());

  // Beside the port, on its disk; the sync takes its files from here and removes it.
  TemporaryFolder unpacked;
  unpacked.path =
      appendPath(platform::toUtf8(platform::toPath(portDir).parent_path()), ".vorl-update-" + randomName());
  makeFolders(unpacked.path);
  if (!isFolder(unpacked.path))
    return fail(Result::failed, "error: cannot make a folder beside " + portDir +
                                    "; free some space on its disk or check that you may write there");
  if (fromFolder) {
    say("Copying " + from);
    CopyFailure failure;
    copyTree(from, unpacked.path, &failure);
    if (failure.error)
      return fail(Result::failed, "error: could not copy the update to " + failure.path + ": " +
                                      failure.error.message() + "; free some space on the port's disk");
  } else {
    say("Unpacking " + from);
    const std::string tar = tarProgram();
    std::vector<std::string> command;
    if (kind == PackageKind::tarGz)
      command = {tar, "-xzf", from, "-C", unpacked.path};
    else if (windowsHost())
      command = {tar, "-xf", from, "-C", unpacked.path};
    else
      command = {"unzip", "-q", from, "-d", unpacked.path};
    std::atomic<int> childPid{0};
    const int result = runTool(command, "", {}, toolLines(callbacks), childPid, 0, callbacks.stopToken);
    if (callbacks.stopToken != nullptr && callbacks.stopToken->stopped())
      return fail(Result::stopped, "error: the update was stopped before it changed the port");
    if (result == 127 && command[0] == "unzip")
      return fail(Result::failed,
                  "error: unpacking a .zip needs the program unzip, which is not installed: install it (on "
                  "Debian: apt-get install unzip), or update from the unpacked folder");
    if (result != 0)
      return fail(Result::failed, "error: " + from +
                                      " could not be unpacked; it may be damaged or cut short: download it "
                                      "again");
  }
  const std::string root = portRootIn(unpacked.path);
  if (root.empty())
    return fail(Result::noImage, "error: " + from +
                                     " holds no port: no folder games in it or in its one folder; name the "
                                     "port's own download");
  if (std::string why; !syncSource(root, portDir, counts.copied, counts.unchanged, counts.removed, why))
    return fail(Result::failed, "error: the update did not finish: " + why +
                                    ". Update again from the same download to finish it");
  if (counts.copied + counts.removed > 0) markBuiltGameOutdated(portDir);
  say("The port is updated: " + std::to_string(counts.copied) + " copied, " +
      std::to_string(counts.unchanged) + " unchanged, " + std::to_string(counts.removed) + " removed");
  if (callbacks.onFinish) callbacks.onFinish("Ready", true);
  return {Result::done, "", 0};
}

}  // namespace builder
