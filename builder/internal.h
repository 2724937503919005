// Helpers that several files of the build library share. Not installed; the
// tests include it to reach them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builder/builder.h"

namespace builder {

// Strips space, tab, CR and LF from both ends (nothing else counts as blank).
std::string trim(const std::string& text);

// Something exists at the path; a status that cannot be read counts as missing.
bool somethingAt(const std::filesystem::path& path);
bool somethingAt(const std::string& path);

// Removes the path and, for a folder, everything below it, ignoring failures.
// A link goes itself, never what it leads to: the Windows build's remove_all
// follows junctions and links and would empty folders outside the tree.
void removeTree(const std::filesystem::path& path);
void removeTree(const std::string& path);

// Port directory layout (layout.cpp): every fixed place of a port directory,
// so that the stages use these names and never spell a path themselves. Each
// is the port directory joined with a fixed text; nothing is tested for
// existence; programs carry the executable suffix. The places the front end
// uses too are declared in builder.h.
std::string buildDir(const std::string& portDir);         // build
std::string generatedFolder(const std::string& portDir);  // build/generated
std::string learnDir(const std::string& portDir);         // build/vu1_learn
std::string learnedMarker(const std::string& portDir);    // build/vu1_learn/.vorl-learned
std::string programsDir(const std::string& portDir);      // build/vu1: the compiled VU programs
std::string playedDir(const std::string& portDir);        // build/vu_played: the played store
// In the played store while an optimize has work under way: see optimize.cpp.
std::string optimizePendingMarker(const std::string& portDir);
std::string vuSourceFile(const std::string& portDir);  // build/.vorl-vu-source
// The folders inside the port directory where the game leaves the recordings
// it made during play, in the order they are gathered.
std::vector<std::string> portPlayedFolders(const std::string& portDir);
// The parent of the port directory, backslashes turned into slashes, joined
// with "toolchains".
std::string toolchainsDir(const std::string& portDir);
std::string configCopy(const std::string& portDir);  // build/kop_clean.toml
std::string recompilerProgram(const std::string& portDir);
std::string discToolProgram(const std::string& portDir);
std::string vuCompilerProgram(const std::string& portDir);
// Where the install stage puts the recompiler's headers and sources.
std::string runtimeIncludeFolder(const std::string& portDir);
std::string runnerSourceFolder(const std::string& portDir);
std::string interruptionMarker(const std::string& portDir);
// Stands while a build compiles in its build folder: one that is found at
// set-up was left by a build killed outright during a compile.
std::string compileMarker(const std::string& portDir);
std::string cmakeCache(const std::string& portDir);
std::string cmakeFilesFolder(const std::string& portDir);
// The pinned CMake and Ninja of this host in the toolchains folder, as the
// toolchain stage unpacks them; the relative forms are the tool table's proofs.
// This program was built for Windows: its programs carry ".exe".
bool windowsHost();
std::string fetchedCmakeIn(bool forWindows);
std::string fetchedNinjaIn(bool forWindows);
std::string fetchedCmake(const std::string& portDir);
std::string fetchedNinja(const std::string& portDir);

// Tool runner. Runs args (element 0 the program, searched on PATH) with its
// output and error output cut into trimmed, non-empty lines for onLine, which
// runs on a reader thread. timeoutSeconds <= 0 waits without limit.
// Returns the exit code; -1 for an empty vector, a pipe failure or a time-out;
// 127 when the program is not found, 126 when it cannot be started otherwise.
using LineFunction = std::function<void(const std::string&)>;
// The longest line a tool's output is delivered in: a longer one (a tool that
// never prints a line feed) arrives in pieces of this size at most.
constexpr std::size_t maxToolLine = 1024 * 1024;
// Where a tool's output lines go: onToolLine when the caller set it, else onLine.
LineFunction toolLines(const Callbacks& callbacks);
int runTool(const std::vector<std::string>& args, const std::string& workDir,
            const std::vector<std::string>& extraEnv, LineFunction onLine, std::atomic<int>& childPid,
            int timeoutSeconds);
int runCapturing(const std::vector<std::string>& args, const std::string& workDir, const LineFunction& onLine,
                 std::atomic<int>& childPid, std::string& captured);
// "<what> failed ... Everything it printed is in the log."
std::string failureLine(const std::string& what, int result);

// VU recordings and their compiler.
using ToolFunction = std::function<int(const std::vector<std::string>&)>;
std::vector<std::string> playedFolders(const std::string& portDir);
std::vector<std::string> recordingsIn(const std::string& folder);
bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs);
std::vector<std::string> elfArguments(const std::string& portDir);

// Disc discovery with the drive probe given; findSources(folder) probes the
// machine's drives through the platform layer.
using DriveProbe = std::function<std::vector<std::string>()>;
std::vector<Source> findSources(const std::string& folder, const DriveProbe& probe);

// The recompiler configuration of one build: the first `input`, `output` and
// `ghidra_output` lines point at the given paths (backslashes written as
// slashes, `output` with a slash added); every other line passes unchanged.
std::string rewriteConfig(const std::string& text, const std::string& input, const std::string& output,
                          const std::string& ghidraOutput);

// Copies the files of `from` (one level) with exactly this extension into
// `to`, leaving alone those whose bytes are already there. Counts into both.
void installDirectory(const std::string& from, const std::string& to, const char* extension,
                      std::uint64_t& copied, std::uint64_t& left);
// Copies a file onto another, replacing it; failures are ignored.
void copyOver(const std::filesystem::path& from, const std::filesystem::path& to);
// Mirrors a folder tree into another, always overwriting, deleting nothing.
void copyTree(const std::string& from, const std::string& to);

// The digest in the disc tool's output: the hex digits after "boot hash:", or
// a first word of exactly 32 hex digits; "" when neither is there.
std::string parseHash(const std::string& output);

}  // namespace builder
