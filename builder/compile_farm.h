// A compile farm the player already runs: distcc behind the compiler cache,
// so that what the cache misses is compiled on the player's other machines.
// It is found, never set up: the host list is distcc's own (DISTCC_HOSTS or
// its hosts files), and each helper machine runs its own distccd. Linux only.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "builder/stop_token.h"

namespace builder {

// False when VORL_COMPILE_FARM says off (off, 0, no or false, in any case).
bool compileFarmWanted();

// The host file distcc reads when neither DISTCC_HOSTS nor the user's own file names hosts.
extern const char* const distccSystemHosts;

struct CompileFarm {
  std::string program;                   // distcc's full path; empty: no farm
  std::string hosts;                     // the host list, blanks collapsed
  std::string hostsFile;                 // the file that named them; "" for DISTCC_HOSTS
  std::string jobs;                      // Ninja's job count: the farm's slots, else jobCount()
  bool slotsCounted = false;             // distcc -j gave the slots
  std::vector<std::string> environment;  // for every tool, after the compiler cache's entries
};

// The farm for this build's compiles: none (program empty, jobs the local
// count) on Windows, when VORL_COMPILE_FARM says off, without the compiler
// cache, without a host list, or without distcc on PATH. Host lists are read
// in distcc's order: DISTCC_HOSTS, then $DISTCC_DIR/hosts (~/.distcc/hosts),
// then `systemHosts`. Asks distcc for its slots (`distcc -j`) through the
// tool runner with our child-id slot and stop token.
CompileFarm findCompileFarm(bool cacheInUse, std::atomic<int>& childPid, StopToken* stopToken,
                            const std::string& systemHosts = distccSystemHosts);

// The slot count in what `distcc -j` printed; "" when it printed none.
std::string farmSlots(const std::string& printed);

// The line the port compile says: "compile farm: <hosts> with 8 slots
// (distcc)", naming the hosts file when the list came from one. "" without a farm.
std::string compileFarmLine(const CompileFarm& farm);

}  // namespace builder
