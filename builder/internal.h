// Helpers that several files of the build library share. Not installed; the
// tests include it to reach them.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "builder/builder.h"

namespace builder {

// Whole-file I/O in binary mode. readFile gives "" for a file that cannot be
// read; writeFile creates no folders.
std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
// Strips space, tab, CR and LF from both ends (nothing else counts as blank).
std::string trim(const std::string& text);
// first + "/" + second, always exactly one slash, nothing normalised.
std::string join(const std::string& first, const std::string& second);

// Something exists at the path; a status that cannot be read counts as missing.
bool somethingAt(const std::filesystem::path& path);

// Removes the path and, for a folder, everything below it, ignoring failures.
// A link goes itself, never what it leads to: the Windows build's remove_all
// follows junctions and links and would empty folders outside the tree.
void removeTree(const std::filesystem::path& path);

// Appends by the platform's path rules (an absolute second part wins), as an
// 8-bit string; what the manifest reader resolves file names with.
std::string appendPath(const std::string& folder, const std::string& name);

// Port directory layout.
std::string playedDir(const std::string& portDir);
std::string vuSourceFile(const std::string& portDir);
// The parent of the port directory, backslashes turned into slashes, joined
// with "toolchains".
std::string toolchainsDir(const std::string& portDir);
// The build folder and what lies in it. Programs carry the executable suffix.
std::string buildFolder(const std::string& portDir);
std::string generatedFolder(const std::string& portDir);
std::string learnFolder(const std::string& portDir);
std::string learnedMarker(const std::string& portDir);
std::string programsFolder(const std::string& portDir);
std::string configCopy(const std::string& portDir);
std::string recompilerProgram(const std::string& portDir);
std::string discToolProgram(const std::string& portDir);
std::string vuCompilerProgram(const std::string& portDir);
std::string runnerProgram(const std::string& portDir);  // builtRunner + suffix
std::string runtimeBuildFolder(const std::string& portDir);
std::string interruptionMarker(const std::string& portDir);
std::string buildMarker(const std::string& portDir);
std::string sourceRevisionFile(const std::string& portDir);
std::string extractionMarker(const std::string& discFolder);
std::string cmakeCache(const std::string& portDir);
std::string cmakeFilesFolder(const std::string& portDir);

// Tool runner. Runs args (element 0 the program, searched on PATH) with its
// output and error output cut into trimmed, non-empty lines for onLine, which
// runs on a reader thread. timeoutSeconds <= 0 waits without limit.
// Returns the exit code; -1 for an empty vector, a pipe failure or a time-out;
// 127 when the program is not found, 126 when it cannot be started otherwise.
using LineFunction = std::function<void(const std::string&)>;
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
std::vector<std::string> playedFolders(const std::string& source);
std::vector<std::string> recordingsIn(const std::string& folder);
bool compilePrograms(const std::string& compiler, const std::string& outDir,
                     const std::vector<std::string>& recordings, const ToolFunction& run,
                     const std::vector<std::string>& elfArgs);
std::vector<std::string> elfArguments(const std::string& source);

// Disc discovery with the drive probe given; findSources(folder) probes the
// machine's drives through the platform layer.
using DriveProbe = std::function<std::vector<std::string>()>;
std::vector<Source> findSources(const std::string& folder, const DriveProbe& probe);

}  // namespace builder
