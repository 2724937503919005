#include "builder/compiler_cache.h"

#include <system_error>

#include "builder/files.h"
#include "builder/layout.h"
#include "platform/text.h"

namespace builder {

namespace {

const char* const settings =
    "# The compiler cache of vorl_build. vorl_build writes this file only when it\n"
    "# is missing, so a size set here stays: max_size = 20G, for example.\n"
    "max_size = 10G\n";

}  // namespace

bool switchedOff(const char* variable) {
  const std::string value = lowerAscii(trim(environmentText(variable)));
  return value == "off" || value == "0" || value == "no" || value == "false";
}

bool compilerCacheWanted() { return !switchedOff("VORL_COMPILER_CACHE"); }

std::string compilerCacheFolder() {
  if (windowsHost()) {
    const std::string local = environmentText("LOCALAPPDATA");
    return local.empty() ? std::string() : join(local, "vorl_build/ccache");
  }
  const std::string xdg = environmentText("XDG_CACHE_HOME");
  // XDG_CACHE_HOME must be absolute; a relative one counts as unset.
  if (!xdg.empty() && xdg.front() == '/') return join(xdg, "vorl_build/ccache");
  const std::string home = environmentText("HOME");
  return home.empty() ? std::string() : join(home, ".cache/vorl_build/ccache");
}

CompilerCache readyCompilerCache(const PortLayout& layout) {
  CompilerCache cache;
  if (!somethingAt(layout.fetchedCompilerCache)) {
    cache.why = "ccache is not at " + layout.fetchedCompilerCache;
    return cache;
  }
  const std::string folder = compilerCacheFolder();
  if (folder.empty()) {
    cache.why = windowsHost() ? "LOCALAPPDATA is not set" : "neither XDG_CACHE_HOME nor HOME is set";
    return cache;
  }
  const std::string config = join(folder, "ccache.conf");
  makeFolders(folder);
  if (!somethingAt(config)) {
    if (const std::error_code error = writeDurably(config, settings)) {
      cache.why = "could not write " + config + " (" + error.message() + ")";
      return cache;
    }
  }
  cache.program = layout.fetchedCompilerCache;
  cache.working = true;
  // The player's own CCACHE_ settings go first: they are for the player's compiles.
  cache.environment = {"CCACHE_*", "CCACHE_DIR=" + folder, "CCACHE_CONFIGPATH=" + config,
                       // A moved or copied port gives the same compiles, so they hit.
                       "CCACHE_BASEDIR=" + layout.portDir, "CCACHE_NOHASHDIR=1",
                       // A miss then costs no second preprocessor run: the
                       // compiler's own dependency list (-MD, which CMake's
                       // Ninja rules ask for) names the headers. Generated code
                       // with one large header otherwise parses it twice.
                       "CCACHE_DEPEND=1", "CCACHE_STATSLOG=" + layout.compilerCacheLog};
  return cache;
}

void proveCompilerCache(CompilerCache& cache, const PortLayout& layout, const std::string& compiler,
                        const CacheProbeRun& run) {
  if (cache.program.empty() || !cache.working || compiler.empty()) return;
  const std::string folder = layout.compilerCacheProbe;
  const std::string source = join(folder, "probe.cpp");
  // Made anew, so that the compiler never writes through a link left there.
  emptyFolder(folder);
  if (writeDurably(source, "int vorlCacheProbe() { return 1; }\n"))
    return;  // the build's own writes will say
  std::vector<std::string> env;
  std::string config;
  for (const std::string& entry : cache.environment) {
    if (startsWith(entry, "CCACHE_CONFIGPATH=")) config = entry.substr(entry.find('=') + 1);
    // The probe is no compile of the build's: it stays out of what the port compile counts.
    if (!startsWith(entry, "CCACHE_STATSLOG=")) env.push_back(entry);
  }
  env.push_back("CCACHE_RECACHE=1");
  std::string error;
  const int result = run({cache.program, compiler, "-c", source, "-o", join(folder, "probe.o")}, env,
                         [&error](const std::string& line) {
                           const std::string prefix = "ccache: error: ";
                           if (error.empty() && startsWith(line, prefix))
                             error = trim(line.substr(prefix.size()));
                         });
  // A compiler that is not there is the build's to report, not the cache's.
  if (result == 0 || startsWith(error, "Could not find compiler")) return;
  const std::string cacheFolder = compilerCacheFolder();
  if (!error.empty()) {
    if (!config.empty() && error.find(config) != std::string::npos)
      cache.why = "ccache cannot read its settings (" + error + "); mend that line of " + config +
                  ", or delete the file and the next build writes it anew";
    else
      cache.why = "ccache cannot use its folder (" + error + "); make " + cacheFolder +
                  " writable by you, or set VORL_COMPILER_CACHE=off";
  } else if (result == 126 || result == 127) {
    cache.why =
        "ccache at " + cache.program + " cannot be started; delete it and the next build fetches it again";
    cache.program.clear();
  } else {
    return;
  }
  cache.working = false;
  if (cache.program.empty()) {
    cache.environment.clear();
    return;
  }
  // A settings file that does not exist reads as none, and a disabled ccache
  // touches no folder: it only starts the compiler.
  cache.environment = {"CCACHE_*", "CCACHE_CONFIGPATH=" + join(folder, "no-settings.conf"),
                       "CCACHE_DISABLE=1"};
}

std::vector<std::string> launcherFlags(const std::string& program) {
  return {"-DCMAKE_C_COMPILER_LAUNCHER=" + program, "-DCMAKE_CXX_COMPILER_LAUNCHER=" + program};
}

std::vector<std::string> launcherRemoval() {
  return {"-UCMAKE_C_COMPILER_LAUNCHER", "-UCMAKE_CXX_COMPILER_LAUNCHER"};
}

std::string cmakeCacheValue(const std::string& cmakeCache, const std::string& name) {
  for (const std::string& line : splitLines(cmakeCache)) {
    const std::size_t colon = line.find(':');
    const std::size_t equals = line.find('=');
    if (colon == name.size() && equals != std::string::npos && equals > colon && startsWith(line, name))
      return trim(line.substr(equals + 1));
  }
  return {};
}

bool hasLauncher(const std::string& cmakeCache) {
  for (const char* key : {"\nCMAKE_C_COMPILER_LAUNCHER:", "\nCMAKE_CXX_COMPILER_LAUNCHER:"})
    if (("\n" + cmakeCache).find(key) != std::string::npos) return true;
  return false;
}

namespace {

struct Counts {
  std::size_t compiles = 0;
  std::size_t hits = 0;
};

// The log holds a block per call, each opened by a "# <source>" line and
// followed by the counters it raised, one name a line.
Counts countCompiles(const std::string& statsLog) {
  Counts counts;
  bool hit = false;
  bool miss = false;
  const auto close = [&] {
    if (hit || miss) ++counts.compiles;
    if (hit) ++counts.hits;
    hit = miss = false;
  };
  for (const std::string& raw : splitLines(statsLog)) {
    const std::string line = trim(raw);
    if (startsWith(line, "#"))
      close();
    else if (line == "direct_cache_hit" || line == "preprocessed_cache_hit")
      hit = true;
    else if (line == "cache_miss")
      miss = true;
  }
  close();
  return counts;
}

}  // namespace

std::size_t cachedCompiles(const std::string& statsLog) { return countCompiles(statsLog).compiles; }

std::string compilerCacheLine(const std::string& statsLog) {
  const Counts counts = countCompiles(statsLog);
  if (counts.compiles == 0) return {};
  return "compiler cache: " + grouped(counts.hits) + " of " + grouped(counts.compiles) + " compile" +
         (counts.compiles == 1 ? "" : "s") + " from the cache";
}

}  // namespace builder
