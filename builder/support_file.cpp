#include "builder/support_file.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "builder/compiler_cache.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/zip_writer.h"
#include "platform/files.h"
#include "platform/system_facts.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// A log is kept to its end: the failure is there, and a tool that printed a
// million lines must not make the file too large to attach.
constexpr std::uint64_t logTail = 2 * 1024 * 1024;
// The limit for the short text files, 262144 bytes. They go through the same tail reader as the
// logs, so a larger one keeps its end, not its beginning.
constexpr std::uint64_t smallFile = 256 * 1024;

// The last `most` bytes of a file, from a line's start; "" when it cannot be read.
std::string fileTail(const std::string& path, std::uint64_t most) {
  // Opening at the end makes tellg give the size without a second query. Binary mode keeps that
  // count and the seek below in plain bytes on Windows too.
  std::ifstream in(platform::toPath(path), std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size < 0) return {};
  // A 3 MiB log under a 2 MiB limit starts at 3145728 - 2097152 = 1048576. A file of exactly the
  // limit starts at 0 and is kept whole, without the note.
  const std::streamoff from =
      static_cast<std::uint64_t>(size) > most ? size - static_cast<std::streamoff>(most) : 0;
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A log may shrink between the measuring and the reading; cutting to what was really read keeps
  // padding zeros out of the text.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (from > 0) {
    // The cut usually lands inside a line, so the text resumes after the first newline. A tail
    // without any newline is one huge line and is kept as it is.
    const std::size_t lineStart = text.find('\n');
    text = "[the log's first " + std::to_string(from) + " bytes are left out]\n" +
           (lineStart == std::string::npos ? text : text.substr(lineStart + 1));
  }
  return text;
}

// 1610612736 bytes give "1.5 GiB". Even the largest 64-bit count needs only 17 characters, so the
// buffer cannot cut the text.
std::string sizeInGiB(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return text;
}

std::string utcNow() {
  using namespace std::chrono;
  // The system clock counts from 1970 in UTC, so no time zone is applied. Flooring to days and
  // subtracting splits date from time: 90061 seconds are one day and 3661 seconds, printed as
  // "1970-01-02 01:01:01 UTC".
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

// What a tool prints, its lines joined; its exit code in `status`. The
// limit keeps a tool that hangs from holding the support file up for long.
std::string captured(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& extraEnv, int* status = nullptr) {
  std::string text;
  std::atomic<int> childPid{0};
  std::vector<std::string> command{program};
  command.insert(command.end(), args.begin(), args.end());
  const int result = runTool(
      command, "", extraEnv, [&text](const std::string& line) { text += line + "\n"; }, childPid, 20);
  if (status != nullptr) *status = result;
  return text;
}

// The first line a tool prints for --version; "" when it does not answer.
std::string versionOf(const std::string& program) {
  int status = -1;
  const std::string text = captured(program, {"--version"}, {}, &status);
  // The exit code decides, so the error message of a broken tool is never taken for its version.
  // Without a newline, find gives npos and substr returns the whole text.
  return status == 0 ? text.substr(0, text.find('\n')) : std::string();
}

// The settings of the environment that change what a build does or where it
// looks: this program's own, the compiler cache's and farm's, the compilers'
// and CMake's, the proxies a download goes through, and where tools are found.
bool changesABuild(const std::string& name) {
  for (const char* prefix : {"VORL_", "CCACHE_", "DISTCC_", "CMAKE_"})
    if (startsWith(name, prefix)) return true;
  // These must match in full, unlike the prefixes above. The comparison is case-sensitive, which
  // is why the proxies and the path are listed in two spellings.
  for (const char* known :
       {"http_proxy",   "https_proxy",   "all_proxy", "no_proxy", "HTTP_PROXY",     "HTTPS_PROXY",
        "ALL_PROXY",    "NO_PROXY",      "CC",        "CXX",      "CFLAGS",         "CXXFLAGS",
        "CPPFLAGS",     "LDFLAGS",       "PATH",      "Path",     "XDG_CACHE_HOME", "LOCALAPPDATA",
        "TMPDIR",       "TEMP",          "TMP",       "LANG",     "LC_ALL",         "SSL_CERT_FILE",
        "SSL_CERT_DIR", "CURL_CA_BUNDLE"})
    if (name == known) return true;
  return false;
}

// A name that says it holds a secret keeps its value out altogether.
bool namesASecret(const std::string& name) {
  // The word may stand anywhere in the name: VORL_API_TOKEN=abc is listed as "VORL_API_TOKEN=***",
  // which still shows that the variable was set.
  for (const char* word :
       {"PASSWORD", "PASSWD", "TOKEN", "SECRET", "_KEY", "CREDENTIAL", "password", "token", "secret"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

std::string environmentText() {
  std::vector<std::string> lines;
  for (const std::string& entry : platform::environmentEntries()) {
    // The search starts at 1 because Windows keeps entries such as "=C:=C:\folder", whose names
    // begin with the equals sign. Starting at 0 would give them an empty name.
    const std::size_t equals = entry.find('=', 1);
    if (equals == std::string::npos) continue;
    const std::string name = entry.substr(0, equals);
    if (!changesABuild(name)) continue;
    lines.push_back(name + "=" +
                    (namesASecret(name) ? std::string("***") : maskedLogins(entry.substr(equals + 1))));
  }
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text.empty() ? "  (none set)\n" : text;
}

// The log's last error line, without its time stamp.
std::string lastFailure(const std::string& log) {
  std::string found;
  for (const std::string& line : splitLines(log)) {
    // Looking no further than position 16 keeps a "] " later in the message from being taken for
    // the stamp's end. In "[12:30:05] error: x" it is found at 9, and the text starts at 11.
    const std::size_t stamp = line.rfind("] ", 16);
    const std::string text = line[0] == '[' && stamp != std::string::npos ? line.substr(stamp + 2) : line;
    // Each match replaces the one before it, so the last error in the log is what remains.
    if (startsWith(text, "error: ")) found = text;
  }
  return found;
}

std::string toolchainText(const PortLayout& layout) {
  std::string text = "toolchains (" + layout.toolchains + "):\n";
  const std::vector<std::string> names = folderEntries(
      layout.toolchains,
      [](const platform::FolderEntry& entry) { return entry.kind == platform::EntryKind::folder; });
  if (names.empty()) text += "  (none fetched yet)\n";
  for (const std::string& name : names) text += "  " + name + "\n";
  // Only tools that are present are started, and each is asked in turn, so one that hangs costs
  // the limit set in captured before the next is tried.
  for (const std::string& program : {layout.fetchedCmake, layout.fetchedNinja, layout.fetchedCompilerCache}) {
    if (!somethingAt(program)) continue;
    const std::string version = versionOf(program);
    text +=
        "  " + program + ": " + (version.empty() ? std::string("does not answer --version") : version) + "\n";
  }
  return text;
}

std::string compilerCacheText(const PortLayout& layout) {
  std::string text;
  // The switch is looked at first, so a cache left over from earlier builds is not reported as in
  // use. The tool itself runs only once both it and its folder exist.
  if (!compilerCacheWanted()) return "the compiler cache is switched off (VORL_COMPILER_CACHE)\n";
  const std::string folder = compilerCacheFolder();
  if (!somethingAt(layout.fetchedCompilerCache) || folder.empty() || !somethingAt(folder))
    return "no compiler cache yet\n";
  text = "folder: " + folder + "\n";
  if (const std::string line = compilerCacheLine(readFile(layout.compilerCacheLog)); !line.empty())
    text += "last build: " + line + "\n";
  // The statistics as the build's own settings see them, not the player's.
  text += captured(layout.fetchedCompilerCache, {"--show-stats"},
                   {"CCACHE_*", "CCACHE_DIR=" + folder, "CCACHE_CONFIGPATH=" + join(folder, "ccache.conf")});
  return text;
}

}  // namespace

std::string maskedLogins(const std::string& value) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t scheme = value.find("://", at);
    if (scheme == std::string::npos) break;
    const std::size_t hostStart = scheme + 3;
    // The address ends at a blank or a list's separator; its login at the
    // last "@" before that, even where a password holds a "/".
    std::size_t end = value.find_first_of(" ,;\t", hostStart);
    if (end == std::string::npos) end = value.size();
    const std::size_t login = value.rfind('@', end == 0 ? 0 : end - 1);
    out += value.substr(at, hostStart - at);
    // The backward search can run past this address and find an "@" of an earlier one, so only a
    // hit from hostStart on counts. Either branch moves `at` beyond this scheme, which is what
    // ends the loop.
    if (login != std::string::npos && login >= hostStart && login < end) {
      out += "***";
      at = login;
    } else {
      at = hostStart;
    }
  }
  // A bare "user:secret@host" (no scheme) is how some proxies are written too.
  std::string rest = value.substr(at);
  // `at` is still 0 only when no "://" was found, since any scheme moves it to 3 or more.
  // "user:secret@host" becomes "***@host"; an "@" after the first separator is left alone.
  if (at == 0) {
    const std::size_t login = rest.find('@');
    const std::size_t stop = rest.find_first_of(" ,;\t");
    if (login != std::string::npos && login > 0 && (stop == std::string::npos || login < stop))
      rest = "***" + rest.substr(login);
  }
  return out + rest;
}

std::string defaultSupportFile(const std::string& portDir) { return PortLayout(portDir).supportFile; }

SupportFile writeSupportFile(const std::string& portDir, const std::string& out, const std::string& version) {
  const PortLayout layout(portDir);
  SupportFile result;
  result.path = out.empty() ? defaultSupportFile(portDir) : out;

  ZipWriter zip;
  const std::string log = fileTail(layout.log, logTail);
  if (!log.empty()) zip.add("vorl_build.log", log);
  if (const std::string previous = fileTail(layout.previousLog, logTail); !previous.empty())
    zip.add("vorl_build.log.1", previous);
  if (const std::string record = readFile(layout.buildMarker); !record.empty())
    zip.add("build-record.txt", record);
  if (const std::string commands = fileTail(layout.commandsFile, smallFile); !commands.empty())
    zip.add("commands.txt", commands);
  if (const std::string revision = fileTail(layout.sourceRevisionFile, smallFile); !revision.empty())
    zip.add("SOURCE_REVISION", revision);
  std::string games;
  for (const std::string& id : gameIds(portDir)) {
    const std::string manifest = join(join(layout.gamesDir, id), "game.toml");
    if (const std::string text = fileTail(manifest, smallFile); !text.empty())
      zip.add("games/" + id + "/game.toml", text);
    const Recipe recipe = readRecipe(portDir, id);
    games += "  " + id + (recipe.title.empty() ? std::string() : " (" + recipe.title + ")") + "\n";
  }

  const platform::SystemFacts facts = platform::systemFacts();
  std::string about = "vorl_build support file\n";
  about += "made: " + utcNow() + "\n";
  about += "program: " + version + "\n";
  about += "port: " + portDir + "\n";
  about += "system: " + (facts.system.empty() ? std::string("unknown") : facts.system) + "\n";
  about +=
      "processors: " + (facts.processors ? std::to_string(facts.processors) : std::string("unknown")) + "\n";
  about += "memory: " + (facts.memoryBytes ? sizeInGiB(facts.memoryBytes) : std::string("unknown")) + "\n";
  const std::optional<std::uintmax_t> free = platform::freeSpace(platform::toPath(portDir));
  about += "free on the port's disk: " + (free ? sizeInGiB(*free) : std::string("unknown")) + "\n";
  about += std::string("WSL: ") + (facts.insideWsl ? "yes" : "no") + "\n";
  const std::string failure = lastFailure(log);
  about += "last failure: " + (failure.empty() ? std::string("none in the log") : failure) + "\n";
  about += "games:\n" + (games.empty() ? std::string("  (none found)\n") : games);
  about += toolchainText(layout);
  about += "environment:\n" + environmentText();
  zip.add("about.txt", about);
  zip.add("compiler-cache.txt", compilerCacheText(layout));

  const std::string bytes = zip.finish();
  const std::error_code error = writeDurably(result.path, bytes);
  if (error) {
    result.error = "the support file could not be written to " + result.path + " (" + error.message() + ")";
    return result;
  }
  result.ok = true;
  result.bytes = bytes.size();
  return result;
}

}  // namespace builder
