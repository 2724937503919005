// The package of a built game, inside the library: the packer, what goes into
// a package beside the runner, and the Windows runtime libraries a runner
// loads. Not for front ends (packageGame in operations.h is theirs).
#pragma once

#include <string>
#include <vector>

#include "builder/operations.h"

namespace builder {

// portable.txt, beside the runner in the build folder and in every package:
// the game keeps its settings and recordings in its own folder.
extern const char* const portableNote;
// The file in a package that says how to start the game.
extern const char* const howToPlayFile;

// What --out names: a folder, or an archive by its ending (".zip", ".tar.gz").
enum class PackageKind { folder, zip, tarGz };
PackageKind packageKind(const std::string& out);
// The ending of an archive that --out names but that is not made here
// (".tar.bz2", ".7z", ...); "" for a kind that is made, or a plain folder name.
std::string unmadeArchive(const std::string& out);

// The DLL names that a Windows program (PE) imports, its delay-loaded ones
// too, in the order its tables list them; empty for anything else (an ELF
// runner, a damaged file). Only the file's headers and tables are read.
std::vector<std::string> peImports(const std::string& path);
// The DLLs of `folder` (the compilers' bin folder) that `program` loads,
// directly or through another of them, by their paths in that folder, sorted.
// DLLs of the system are not there, so a runner linked statically needs none.
std::vector<std::string> runtimeLibraries(const std::string& program, const std::string& folder);

// Gathers the built game into `out`, with everything it needs to start on
// another computer of this system and nothing that stays with the port: a
// folder (only what differs is written), or an archive when `out` ends in
// ".zip" or ".tar.gz" (written beside and renamed, so whole or not at all).
// The caller checks first that the game is built and up to date
// (gameUpToDate). False with `why` filled in when the game cannot be
// packaged there, or nothing filled in when a stop ended it.
bool package(const std::string& portDir, const std::string& out, const Callbacks& callbacks,
             std::string& why);

}  // namespace builder
