// Shared pieces of the test suite.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with all it
// holds (read-only entries included) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const;

 private:
  std::string path_;
};

// Names a player's folders really have: plain ASCII, accents, another script,
// a character outside the Basic Multilingual Plane, a blank and an apostrophe.
extern const std::vector<std::string> folderNames;

// The platform's preferred separator, as appendPath and listings write it.
extern const std::string separator;

// A program of this build, lying beside the test program (suffix added).
std::string binPath(const std::string& name);

// Copies tool_helper to `path` + the executable suffix and writes `script` to
// its control file beside it. Returns the program's path (with the suffix).
std::string installHelper(const std::string& path, const std::string& script);

// Creates the file and its folders.
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);

// The argument records that tool_helper's "args" command appended to `file`.
std::vector<std::vector<std::string>> readArgRecords(const std::string& file);

// Whether the process with this id still runs (a zombie does not count).
bool processRunning(long pid);

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with the given arguments (no command interpreter), standard
// input empty, and its two output streams kept apart; in workDir when given.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv = {}, const std::string& workDir = "");

}  // namespace testing_support
