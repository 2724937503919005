// Shared pieces of the test suite. Every path here is UTF-8 text, as in the
// program itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// The platform's preferred separator, as appendPath and listings write it.
extern const std::string separator;

// Whether this is the Windows build running under Wine; false on POSIX.
bool underWine();

// A program of this build, lying beside the test program (suffix added).
std::string binPath(const std::string& name);

// Copies tool_helper to `path` + the executable suffix and writes `script` to
// its control file beside it. Returns the program's path (with the suffix).
std::string installHelper(const std::string& path, const std::string& script);

// Text as one operand of a tool_helper script reads it back exactly: the
// helper takes a backslash as an escape and "$" as an argument reference, and
// Windows paths hold backslashes.
std::string scriptOperand(const std::string& text);
// A path as a tool_helper script may hold it and the test may still open it:
// backslashes become slashes, which Windows reads as separators too.
std::string forScript(std::string path);

// Creates the file and its folders.
void writeTextFile(const std::string& path, const std::string& text);
std::string readTextFile(const std::string& path);
bool somethingAt(const std::string& path);

// The argument records that tool_helper's "args" command appended to `file`.
std::vector<std::vector<std::string>> readArgRecords(const std::string& file);

// Whether the process with this id still runs (a zombie does not count).
bool processRunning(long pid);

// Asks `condition` every 10 ms until it holds; false when it still does not
// after `limit`. The limit only keeps a fault from hanging the suite.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until the file holds some text; false when it is still empty after `limit`.
bool waitForText(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60));
// The process id a program wrote into `file`, waited for; 0 when none came.
long pidIn(const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Whether the process ends within `limit`; one that does not is ended
// outright, so that a failing test leaves nothing running.
bool endsSoon(long pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sets (or, given nullptr, removes) an environment variable for the life of
// the object; the value is UTF-8. On Windows an empty value removes the
// variable too, which is how the system itself treats one.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadOld_ = false;
  std::string old_;
};

// The value of PATH with `folder` searched first.
std::string pathStartingWith(const std::string& folder);

// Makes `folder` the current folder for the life of the object.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::string& folder);
  ~ScopedCurrentFolder();
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  std::string saved_;
};

// Names a player's folders really have: plain ASCII, accents, another script,
// a character outside the Basic Multilingual Plane, a blank and an apostrophe.
const std::vector<std::string>& folderNames();

// A program started directly (no command interpreter): standard input empty,
// standard output and error each kept in a file of their own, the environment
// the runner's children get (the inherited one merged with `extraEnv`). The
// destructor ends a process that still runs, so a failing test leaves nothing.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extraEnv = {}, const std::string& workDir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const;
  long id() const;
  // POSIX: sends the signal. Windows has none to send: the process is ended.
  void signal(int number);
  // Ends the process outright, as a power cut would (SIGKILL, TerminateProcess).
  void kill();
  // The exit status (POSIX: 128+S for a death by signal S); -1 when it never
  // started, or still ran after `limit` (it is then ended).
  int wait(std::chrono::milliseconds limit = std::chrono::minutes(5));
  // What the process wrote so far.
  std::string out() const;
  std::string err() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

struct SimulatedFull;

// A small file system of the test's own: a tmpfs mounted at a fresh folder
// (as root on Linux) and removed with the object. Where mounting is refused,
// the folder is an ordinary one and fill() puts a simulated full disk over it
// (platform::SimulatedFullDisk: writes of vorl_build's file layer fail there,
// and its free space reads 0); what() says which, for the test's trace.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& size = "8m");
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& path() const { return path_; }
  bool mounted() const { return mounted_; }
  std::string what() const;
  // Takes every free byte (a file that grows until the disk says no), or
  // simulates that.
  void fill();
  // Gives back what fill() took.
  void free();
  // Mounted only: read-only from now on; false when refused.
  bool makeReadOnly();

 private:
  TempDir tmp_;
  std::string path_;
  bool mounted_ = false;
  std::string refused_;
  std::unique_ptr<SimulatedFull> simulated_;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// One request as the download server noted it.
struct Request {
  std::string behaviour;
  std::string answer;  // "<status> <range asked or ->"
  std::uint64_t bytes = 0;
};

// tests/download_server.py serving `root` on a free port of 127.0.0.1 (with
// HTTPS given a certificate and its key), ended with the object. Not running
// where python3 is missing, or cannot be started (Windows).
class DownloadServer {
 public:
  explicit DownloadServer(const std::string& root, const std::vector<std::string>& tls = {});
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  // The address of a behaviour of the server, to which a file's path is added.
  std::string address(const std::string& behaviour, const char* scheme = "http") const;
  // The requests answered so far, once there are at least `count` (a request
  // is noted when its answer ends, which may be just after the client gave up).
  std::vector<Request> requests(std::size_t count = 0) const;

 private:
  TempDir tmp_;
  const std::string log_;
  Process process_;
  int port_ = 0;
};

// Runs a program with the given arguments (no command interpreter), standard
// input empty, and its two output streams kept apart; in workDir when given.
// A program still running after `limit` is killed (status -1).
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv = {}, const std::string& workDir = "",
                   std::chrono::milliseconds limit = std::chrono::minutes(5));

}  // namespace testing_support
