// Every fixed place of a port directory, made once from the port folder.
// Nothing else spells a path of the port: the stages, optimize, the build
// log and the front end read their places from here.
#pragma once

#include <string>
#include <vector>

namespace builder {

// Places are the port folder joined with a slash and a fixed text, never
// normalised, so a folder given with a trailing separator gives two in a row
// ("src//build"), used as they are. Nothing is tested for existence. Programs
// carry the platform's executable suffix.
struct PortLayout {
  explicit PortLayout(const std::string& portDir);

  const std::string portDir;  // as given

  const std::string buildDir;         // build
  const std::string generatedDir;     // build/generated
  const std::string learnDir;         // build/vu1_learn
  const std::string learnedMarker;    // build/vu1_learn/.vorl-learned
  const std::string programsDir;      // build/vu1: the compiled VU programs
  const std::string playedDir;        // build/vu_played: the played store
  const std::string optimizePending;  // in the played store while an optimize has work under way
  const std::string vuSource;         // build/.vorl-vu-source
  const std::string configCopy;       // build/kop_clean.toml
  const std::string builtGameDir;     // build/disc
  // build/disc by the platform's path rules (appendPath): what a rebuild
  // starts from when no image is known.
  const std::string builtGameImage;
  const std::string recompiler;           // build/vorlRecomp/elfmill
  const std::string discTool;             // build/vorlBuilder/vorl_iso
  const std::string vuCompiler;           // build/vorlRuntime/vu1_recomp
  const std::string runtimeBuildDir;      // build/vorlRuntime
  const std::string builtRunner;          // build/vorlRuntime/ps2EntryRunner, without the suffix
  const std::string runner;               // builtRunner with the suffix
  const std::string portableFile;         // build/vorlRuntime/portable.txt
  const std::string runtimeAchievements;  // build/vorlRuntime/achievements.toml: achievementsName
  const std::string runtimePrompts;       // build/vorlRuntime/prompts: promptsName
  const std::string interruptedMarker;    // build/.vorl-build-interrupted
  // Stands while a build compiles in its build folder: one that is found at
  // set-up was left by a build killed outright during a compile.
  const std::string compilingMarker;  // build/.vorl-compiling
  const std::string buildMarker;      // build/.vorl-built
  const std::string lockFile;         // build/.vorl-lock: PortLock's
  const std::string cmakeCache;       // build/CMakeCache.txt
  const std::string cmakeFilesDir;    // build/CMakeFiles
  const std::string installScript;    // build/cmake_install.cmake: the port's install rules
  // build/.vorl-package: the work folder of a package, there only while one is made.
  const std::string packageWorkDir;
  // Ninja's record of the commands it ran in the build folder.
  const std::string ninjaLog;  // build/.ninja_log
  // What the compiler cache did for the compiles since the port compile began.
  const std::string compilerCacheLog;  // build/.vorl-compiler-cache
  // Where the compiler cache is proved before a build's first compile.
  const std::string compilerCacheProbe;  // build/.vorl-cache-probe
  const std::string log;                 // build/vorl_build.log
  const std::string previousLog;         // build/vorl_build.log.1
  // build/vorl_build.commands: each tool the last build ran, as it ran it, for a support file.
  const std::string commandsFile;
  const std::string runtimeIncludeDir;   // vorlRuntime/include: the recompiler's headers go here
  const std::string runnerSourceDir;     // vorlRuntime/src/runner: and its sources here
  const std::string sourceRevisionFile;  // SOURCE_REVISION
  const std::string gamesDir;            // games: a folder with a game.toml for each game
  // vorl_build-report.zip, by the platform's path rules: where a support file goes by default.
  const std::string supportFile;
  const std::string windowsOutDir;  // dist/windows
  const std::string linuxOutDir;    // dist/linux
  // This host's package folder: where --package puts the game by default.
  const std::string packageDir;  // windowsOutDir on Windows, else linuxOutDir
  // The folders inside the port where the game leaves the recordings it made
  // during play, in the order they are gathered.
  const std::vector<std::string> portPlayedDirs;
  // The folder beside the port folder (trailing separators do not count),
  // backslashes turned into slashes, joined with "toolchains".
  const std::string toolchains;
  const std::string fetchedCmake;  // this host's pinned CMake under the toolchains
  const std::string fetchedNinja;
  const std::string fetchedCompilerCache;  // this host's pinned ccache under the toolchains
  // The fetched Windows compilers and the runtime DLLs a runner they link may need.
  const std::string compilerBin;
};

// The port's own folders by name, for what walks or compares a port by its
// parts rather than by the places above (the sync). PortLayout is made of them.
extern const char* const buildFolderName;       // build
extern const char* const distFolderName;        // dist
extern const char* const gamesFolderName;       // games
extern const char* const generatedFolderName;   // generated, inside the build folder
extern const char* const runtimeIncludeFolder;  // vorlRuntime/include
extern const char* const runnerSourceFolder;    // vorlRuntime/src/runner

// What the install stage copies from the game's folder to beside the runner
// for the game to read, by the same name there: a file and a folder. A
// package carries both.
extern const char* const achievementsName;  // achievements.toml
extern const char* const promptsName;       // prompts

// The port folder as every operation should be given it: absolute, with
// "." and ".." folded and no trailing separator. An empty text stays empty;
// one that cannot be made absolute stays as it is.
std::string portFolder(const std::string& given);

// The extraction marker of a disc folder: .vorl-extracted inside it.
std::string extractionMarker(const std::string& discFolder);

// This program was built for Windows: its programs carry ".exe".
bool windowsHost();
// The pinned CMake and Ninja of a host relative to the toolchains folder, as
// the Compiler stage unpacks them: the tool table's proofs.
std::string fetchedCmakeIn(bool forWindows);
std::string fetchedNinjaIn(bool forWindows);
std::string fetchedCompilerCacheIn(bool forWindows);
// The folder of the fetched Windows compilers, relative to the toolchains folder.
std::string fetchedCompilerBin();
// The CMake a run outside a build's Compiler stage uses: the fetched one
// when it is there, else "cmake" on PATH.
std::string cmakeProgram(const PortLayout& layout);
// The tar that unpacks and packs: on Windows the system's own (System32)
// when it is there, else "tar" on PATH.
std::string tarProgram();

// Fixed places of a port directory (all of them: PortLayout); nothing is
// tested for existence.
std::string builtRunner(const std::string& portDir);  // without the executable suffix
std::string builtGameDir(const std::string& portDir);
std::string windowsOutDir(const std::string& portDir);

}  // namespace builder
