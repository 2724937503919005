// The compiler cache every compile of a build goes through: the pinned
// ccache with settings of this program's own, so that a player's own ccache
// setup neither changes our compiles nor is changed by them. A compile that
// was already made once (before a stop, in a moved or copied port, for
// another port update) is then taken from the cache.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "builder/layout.h"

namespace builder {

// Whether an on/off setting of the environment says off: off, 0, no or
// false, in any case, blanks around it ignored. Unset or anything else is on.
bool switchedOff(const char* variable);

// False when VORL_COMPILER_CACHE says off: then nothing of the cache is
// fetched, set or said.
bool compilerCacheWanted();

// The cache folder, per user and never roaming: $XDG_CACHE_HOME/vorl_build/ccache
// (else ~/.cache/...), on Windows %LOCALAPPDATA%\vorl_build\ccache. "" when
// the system names no such place.
std::string compilerCacheFolder();

struct CompilerCache {
  std::string program;                   // empty: compiles run without a cache
  std::vector<std::string> environment;  // for every tool of the build
  // When program is empty, or the cache was found unusable: why there is no
  // cache, and what to do.
  std::string why;
  // Compiles are taken from and kept in the cache. False with a program: the
  // program stays in front of every compile but only hands it to the
  // compiler (the build folder keeps its launcher, so nothing compiles again
  // once the cache works again).
  bool working = false;
};

// The cache for compiles in this port: the pinned program must be in place;
// the folder and its settings file are made when missing (the settings file
// only then, so a size the player sets there stays).
CompilerCache readyCompilerCache(const PortLayout& layout);

// Runs one tool with the given environment entries after the ones every tool
// gets, its output lines to `lines`; returns its result as runTool does.
using CacheProbeRun =
    std::function<int(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::function<void(const std::string&)>& lines)>;

// Proves a ready cache before the first compile that relies on it: one real
// compile of a tiny source with `compiler` through the program, with the
// build's settings, stored afresh each time so that the folder is written as
// a build writes it (a settings file ccache cannot read, a folder it cannot
// write, a program that does not start). Where the cache fails, it no longer
// takes part and `why` names the fault and its mend. A compiler that fails
// on its own says nothing of the cache: the build's compile reports it.
void proveCompilerCache(CompilerCache& cache, const PortLayout& layout, const std::string& compiler,
                        const CacheProbeRun& run);

// The configure flags that put the program in front of every compile.
std::vector<std::string> launcherFlags(const std::string& program);
// The configure flags that take it out again, for a build folder that has it.
std::vector<std::string> launcherRemoval();
// The value of a CMake cache's entry (NAME:TYPE=value); "" when it has none.
std::string cmakeCacheValue(const std::string& cmakeCache, const std::string& name);
// Whether a CMake cache's text names a compiler launcher.
bool hasLauncher(const std::string& cmakeCache);

// How many compiles the statistics log names as finished (taken from the
// cache or stored in it): what a compile stopped now has kept for the next.
std::size_t cachedCompiles(const std::string& statsLog);

// One line of what the cache did, from its statistics log of the compiles
// since the log was removed: "compiler cache: 1,480 of 1,500 compiles from
// the cache". "" when the log names no compile.
std::string compilerCacheLine(const std::string& statsLog);

}  // namespace builder
