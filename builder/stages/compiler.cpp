// The Compiler stage: the pinned CMake and Ninja (and on Windows the
// compiler) fetched once into the toolchains folder beside the port, checked
// against their pins, and the CMake flags and build folder made ready for them.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "builder/compile_farm.h"
#include "builder/compiler_cache.h"
#include "builder/download.h"
#include "builder/files.h"
#include "builder/layout.h"
#include "builder/pipeline.h"
#include "builder/runner.h"
#include "platform/digest.h"
#include "platform/links.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

const std::string llvmMingw = "https://github.com/mstorsjo/llvm-mingw";
const std::string kitwareCmake = "https://github.com/Kitware/CMake";
const std::string ninjaBuild = "https://github.com/ninja-build/ninja";
const std::string ccacheProject = "https://github.com/ccache/ccache";
// Each archive's bound is about three times its size: the sizes change a
// little between builds of a release, and a server that sends without end
// is stopped long before the disk fills.
constexpr std::uint64_t megabytes = 1000 * 1000;
const std::string withoutCache =
    "the build goes on without a compiler cache; the next build tries to fetch ccache again";

// Where the Windows compilers lie under the toolchains folder.
const std::string mingwBin = fetchedCompilerBin();

// CC/CXX when set and not empty, else the first of the usual names on PATH.
std::string systemCompiler(const char* variable, const char* fallback) {
  const std::string chosen = environmentText(variable);
  if (!chosen.empty()) {
    if (chosen.find('/') != std::string::npos) return chosen;
    const std::string found = platform::findProgram(chosen);
    return found.empty() ? chosen : found;
  }
  return platform::findProgram(fallback);
}

// The archive is checked before any byte of it is unpacked: a download that
// is not the pinned file is deleted, never run.
bool archiveMatches(const ToolRow& row, const std::string& archive, std::string& why) {
  const std::string found = platform::fileSha256(archive);
  if (found == row.sha256) return true;
  removeFile(archive);
  why = "the archive of " + row.label + " does not match its pinned SHA-256: expected " + row.sha256 +
        ", found " + (found.empty() ? std::string("nothing readable") : found) +
        ". It was deleted; the next build downloads it again.";
  return false;
}

// Single quotes doubled, as PowerShell reads a single-quoted string.
std::string powershellQuoted(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

int unpack(const Build& build, const std::string& archive, const std::string& destination) {
  const std::string tar = tarProgram();
  const int result = build.runInFolder({tar, "-xf", archive, "-C", destination}, "");
  if (result == 0) return 0;
  // GNU tar reads no zip; the system's own zip reader does.
  if (windowsHost())
    return build.runInFolder({"powershell", "-NoProfile", "-Command",
                              "Expand-Archive -Force -LiteralPath '" + powershellQuoted(archive) +
                                  "' -DestinationPath '" + powershellQuoted(destination) + "'"},
                             "");
  return build.runInFolder({"unzip", "-o", "-q", archive, "-d", destination}, "");
}

void makeExecutable(const std::string& path) {
  if (windowsHost()) return;
  std::error_code ec;
  fs::permissions(platform::toPath(path),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
}

// Limits of its own for the length of a call: a row the build can go on
// without gets one try, so that a build with no network loses no time to it.
class ScopedLimits {
 public:
  ScopedLimits(Build& build, bool oneTry) : build_(build), saved_(build.downloadLimits) {
    if (oneTry) build.downloadLimits.tries = 1;
  }
  ~ScopedLimits() { build_.downloadLimits = saved_; }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  Build& build_;
  const DownloadLimits saved_;
};

bool installRow(Build& build, const ToolRow& row, std::string& why) {
  const std::string proof = join(build.layout.toolchains, row.proof);
  if (somethingAt(proof)) return true;
  const std::string archive = join(build.layout.toolchains, row.archive);
  const ScopedLimits limits(build, !row.withoutIt.empty());
  if (!somethingAt(archive) && !fetchArchive(build, row, archive, why)) return false;
  if (somethingAt(archive) && !archiveMatches(row, archive, why)) return false;

  build.say("unpacking " + row.label);
  const std::string destination = join(build.layout.toolchains, row.into);
  makeFolders(destination);
  const int result = unpack(build, archive, destination);
  removeFile(archive);
  if (result == 0 && somethingAt(proof)) {
    makeExecutable(proof);
    return true;
  }
  // A tool that a stop ended did not fail: the stop's own lines end the build.
  if (build.keepGoing()) why = failureLine("unpacking " + row.label, result);
  return false;
}

}  // namespace

const std::vector<ToolRow>& hostTools() {
  static const std::vector<ToolRow> windows{
      {"the compiler (llvm-mingw, 150 MB)", "releases/download/20241217/llvm-mingw-20241217-ucrt-x86_64.zip",
       llvmMingw, "llvm-mingw-20241217-ucrt-x86_64.zip", "", mingwBin + "/x86_64-w64-mingw32-clang++.exe",
       "f4f3ad8616c4183ce7b0d72df634400945b41ea9816145fc2430df6003455db7", "", 400 * megabytes},
      {"CMake (45 MB)", "releases/download/v3.31.6/cmake-3.31.6-windows-x86_64.zip", kitwareCmake,
       "cmake-3.31.6-windows-x86_64.zip", "", fetchedCmakeIn(true),
       "d163cd3ab4959b0a53fa8988f2ddbd2e6c501658201e6a154386bad9dbe4f836", "", 150 * megabytes},
      {"Ninja", "releases/download/v1.12.1/ninja-win.zip", ninjaBuild, "ninja-1.12.1-win.zip", "ninja-1.12.1",
       fetchedNinjaIn(true), "f550fec705b6d6ff58f2db3c374c2277a37691678d6aba463adcbb129108467a", "",
       16 * megabytes},
      {"the compiler cache (ccache)", "releases/download/v4.10.2/ccache-4.10.2-windows-x86_64.zip",
       ccacheProject, "ccache-4.10.2-windows-x86_64.zip", "", fetchedCompilerCacheIn(true),
       "6252f081876a9a9f700fae13a5aec5d0d486b28261d7f1f72ac11c7ad9df4da9", withoutCache, 64 * megabytes},
  };
  static const std::vector<ToolRow> linuxRows{
      {"CMake (50 MB)", "releases/download/v3.31.6/cmake-3.31.6-linux-x86_64.tar.gz", kitwareCmake,
       "cmake-3.31.6-linux-x86_64.tar.gz", "", fetchedCmakeIn(false),
       "5a1133ff103c71eb5120e2cc3de922733e7d8a26a98ae716397e8676adb367bf", "", 150 * megabytes},
      {"Ninja", "releases/download/v1.12.1/ninja-linux.zip", ninjaBuild, "ninja-1.12.1-linux.zip",
       "ninja-1.12.1", fetchedNinjaIn(false),
       "6f98805688d19672bd699fbbfa2c2cf0fc054ac3df1f0e6a47664d963d530255", "", 16 * megabytes},
      {"the compiler cache (ccache)", "releases/download/v4.10.2/ccache-4.10.2-linux-x86_64.tar.xz",
       ccacheProject, "ccache-4.10.2-linux-x86_64.tar.xz", "", fetchedCompilerCacheIn(false),
       "80cab87bd510eca796467aee8e663c398239e0df1c4800a0b5dff11dca0b4f18", withoutCache, 64 * megabytes},
  };
  return windowsHost() ? windows : linuxRows;
}

bool installTools(Build& build, const std::vector<ToolRow>& rows, std::string& why) {
  makeFolders(build.layout.toolchains);
  for (const ToolRow& row : rows) {
    if (installRow(build, row, why)) continue;
    if (row.withoutIt.empty() || !build.keepGoing()) return false;
    if (!why.empty()) build.say(why);
    why.clear();
    build.say(row.withoutIt);
  }
  return true;
}

namespace {

// The port folder a build folder's cache was made for, when that is another
// one than this: a port folder that was moved or copied keeps its build
// folder, and CMake refuses a cache made for other folders. Folders are told
// apart by where they really are, so that a link or another spelling of the
// same folder counts as the same. Empty when the cache names none or it is
// this one.
std::string cacheMadeElsewhere(const std::string& cache, const std::string& portDir) {
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const std::size_t at = cache.find(key);
  if (at == std::string::npos || (at > 0 && cache[at - 1] != '\n')) return {};
  const std::size_t start = at + key.size();
  const std::string source = cache.substr(start, cache.find_first_of("\r\n", start) - start);
  const fs::path here = platform::resolvedPath(platform::toPath(portDir));
  if (source.empty() || here.empty()) return {};
  return platform::resolvedPath(platform::toPath(source)) == here ? std::string() : source;
}

// The cache goes in front of every compile of both configures, and its
// settings with every tool; a build folder that has it while it is off or
// missing loses it in place, the rest of the folder kept. A cache that is
// there but fails its probe stays in front as a pass-through. True when the
// compiles go through a working cache.
bool useCompilerCache(Build& build, bool wanted, const std::string& cmakeCache, const std::string& compiler) {
  if (wanted && somethingAt(build.layout.fetchedCompilerCache)) {
    const CompilerCache cache = build.tools.useCompilerCache(build.layout, compiler);
    if (!cache.why.empty()) build.say("the build goes on without a compiler cache: " + cache.why);
    if (!cache.program.empty()) {
      const std::vector<std::string> flags = launcherFlags(cache.program);
      build.cmakeFlags.insert(build.cmakeFlags.end(), flags.begin(), flags.end());
      build.compilerCache = cache.working;
      return cache.working;
    }
  }
  if (hasLauncher(cmakeCache)) {
    const std::vector<std::string> flags = launcherRemoval();
    build.cmakeFlags.insert(build.cmakeFlags.end(), flags.begin(), flags.end());
  }
  return false;
}

// The farm goes behind the cache, so that only what the cache misses travels.
void useCompileFarm(Build& build, bool cacheInUse) {
  const CompileFarm farm = build.tools.useCompileFarm(cacheInUse);
  build.jobs = farm.jobs;
  build.compileFarm = compileFarmLine(farm);
}

}  // namespace

bool stageCompiler(Build& build, std::string& why) {
  // CMake reads the folder inside quotes of its own: caught before anything is fetched.
  if (build.portDir.find('"') != std::string::npos) {
    why = "the port's folder " + build.portDir +
          " has a \" in its path, which CMake cannot build in; move the port to a folder without one";
    return false;
  }
  // With the cache off nothing of it is fetched.
  const bool cacheWanted = compilerCacheWanted();
  std::vector<ToolRow> rows;
  for (const ToolRow& row : hostTools())
    if (cacheWanted || row.proof != fetchedCompilerCacheIn(windowsHost())) rows.push_back(row);
  if (!installTools(build, rows, why)) return false;

  const std::string ninja = build.layout.fetchedNinja;
  std::vector<std::string> front{"-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja};
  std::string cxx;
  if (windowsHost()) {
    const std::string bin = join(build.layout.toolchains, mingwBin);
    cxx = join(bin, "x86_64-w64-mingw32-clang++.exe");
    front.insert(front.end(), {"-DCMAKE_C_COMPILER=" + join(bin, "x86_64-w64-mingw32-clang.exe"),
                               "-DCMAKE_CXX_COMPILER=" + cxx,
                               "-DCMAKE_RC_COMPILER=" + join(bin, "x86_64-w64-mingw32-windres.exe"),
                               "-DCMAKE_EXE_LINKER_FLAGS=-static"});
    build.cmake = build.layout.fetchedCmake;
    build.cmakeFlags.insert(build.cmakeFlags.begin(), front.begin(), front.end());
    build.say("compiler: " + bin);
  } else {
    cxx = systemCompiler("CXX", "c++");
    if (cxx.empty()) {
      why = "no C++ compiler found - install one (g++ or clang), or set CXX";
      return false;
    }
    std::string cc = systemCompiler("CC", "cc");
    if (cc.empty()) cc = "cc";
    front.insert(front.end(), {"-DCMAKE_C_COMPILER=" + cc, "-DCMAKE_CXX_COMPILER=" + cxx});
    build.cmake = build.layout.fetchedCmake;
    build.cmakeFlags.insert(build.cmakeFlags.begin(), front.begin(), front.end());
    build.say("compiler: " + cxx);
  }

  const std::string cache = readFile(build.layout.cmakeCache);
  useCompileFarm(build, useCompilerCache(build, cacheWanted, cache, cxx));

  // A build folder that another generator or compiler configured, or that
  // was made for the port in another folder, cannot be reused: CMake refuses
  // to switch any of them in place.
  std::string unusable;
  if (!cache.empty() && (cache.find("CMAKE_GENERATOR:INTERNAL=Ninja") == std::string::npos ||
                         cache.find(cxx) == std::string::npos))
    unusable = "another kind of build made it";
  else if (const std::string elsewhere = cacheMadeElsewhere(cache, build.portDir); !elsewhere.empty())
    unusable = "it was made for the port at " + elsewhere;
  if (!unusable.empty()) {
    const std::string files = build.layout.cmakeFilesDir;
    if (!build.mayRemove(build.layout.cmakeCache, why) || !build.mayRemove(files, why)) return false;
    build.say("starting the build folder again: " + unusable);
    removeFile(build.layout.cmakeCache);
    removeTree(platform::toPath(files));
  }
  return true;
}

}  // namespace builder
