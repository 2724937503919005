// VU1 microprograms: where the game's recordings lie, which files count, and
// the port's VU1 compiler run over them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "builder/builder.h"

namespace builder {

// Runs one argument vector and returns its exit code.
using ToolFunction = std::function<int(const std::vector<std::string>&)>;

// Every folder where play leaves recordings: the port's own, then the
// player's configuration folder.
std::vector<std::string> playedFolders(const std::string& portDir);
// The recordings directly in a folder, as full paths, sorted.
std::vector<std::string> recordingsIn(const std::string& folder);
// Runs the compiler over the recordings into a fresh folder and puts that in
// place of outDir; outDir keeps its programs when anything fails.
bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs);
// "--elf", the ELF, "--layout", the layout, as the VU source file names them
// and when both are there; else nothing.
std::vector<std::string> elfArguments(const std::string& portDir);

}  // namespace builder
