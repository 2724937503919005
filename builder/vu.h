// VU1 microprograms: where the game's recordings lie, which files count, and
// the port's VU1 compiler run over them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "builder/operations.h"

namespace builder {

// Runs one argument vector and returns its exit code.
using ToolFunction = std::function<int(const std::vector<std::string>&)>;

// Every folder where play leaves recordings: the port's own, then the
// player's configuration folder.
std::vector<std::string> playedFolders(const std::string& portDir);
// The recordings directly in a folder, as full paths, sorted.
std::vector<std::string> recordingsIn(const std::string& folder);
// The recordings less every one whose bytes an earlier one holds already, in
// their order: play records the same program again and again.
std::vector<std::string> distinctRecordings(const std::vector<std::string>& recordings);

// What one run of the VU1 compiler did.
struct VuCompile {
  bool ok = false;
  int result = 0;           // the compiler's exit code; 0 also when it could not run to its end
  std::size_t given = 0;    // distinct recordings on its command line
  std::size_t leftOut = 0;  // distinct recordings that did not fit on it
};
// Runs the compiler over the distinct recordings into a fresh folder and puts
// that in place of outDir; outDir keeps its programs when anything fails.
// Recordings that do not fit on one command line are left out (their programs
// run interpreted) rather than failing every build for ever.
VuCompile compileRecordings(const std::string& compiler, const std::string& outDir,
                            const std::vector<std::string>& recordings, const ToolFunction& run,
                            const std::vector<std::string>& elfArgs);
bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs);
// The line for recordings left out, "" when none were.
std::string leftOutLine(const VuCompile& compile);
// "--elf", the ELF, "--layout", the layout, as the VU source file names them
// and when both are there; else nothing.
std::vector<std::string> elfArguments(const std::string& portDir);

// VU microprograms recorded during play. Pending also while an optimize that
// was cut short (stopped, or killed outright) has work left; optimize
// finishes it.
bool vuRecordingsPending(const std::string& portDir);
// How many recordings play left for optimize to compile (0 also when only an
// interrupted optimize's own work is pending).
std::size_t vuRecordingsWaiting(const std::string& portDir);
bool optimize(const std::string& portDir, const Callbacks& callbacks);

}  // namespace builder
