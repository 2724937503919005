// Child processes. Every program this code base starts goes through one
// call, the Process constructor, with one implementation per back end
// (process_win32.cpp, process_posix.cpp): the tool runner (builder/runner.cpp),
// runAndWait, the desktop's openers and the starts of for_tests/starts.h are
// all written on it, and differ only in the StartOptions they pass.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One argument as the Microsoft C runtime's parser reads it back: unchanged
// when it holds no space, tab or double quote and is not empty, otherwise
// between double quotes with the backslashes before a quote and at the end
// doubled (and the quote escaped).
std::string quoteArgument(const std::string& argument);
// The quoted arguments, one space apart.
std::string commandLine(const std::vector<std::string>& args);

// Whether the system takes these arguments as one start's command line, with
// room to spare for the environment and a few entries added to it: Windows
// holds a command line to 32,767 characters, POSIX systems the arguments and
// the environment together to ARG_MAX bytes.
bool commandLineFits(const std::vector<std::string>& args);

// What ended a program whose exit status this is, when the system ended it
// for a fault of its own (a memory fault, an abort, an exception on Windows):
// a few words naming the fault and its code; "" for any other status, a stop
// by a signal such as SIGINT or SIGTERM among them. POSIX statuses read as
// 128 + the signal, as the tool runner returns them.
std::string crashName(int status);

// The file a start of `program` would run, by the same search: "" when there
// is none. A name with a folder part is taken as it is.
std::string findProgram(const std::string& program);

// The environment a child gets: the inherited entries, less every one named
// like an extra entry, then all extra entries in their order (duplicates among
// them included). A name is the text up to the first "=" at position 1 or
// later, so "=C:=C:\dir" is named "=C:". ignoreCase compares names as Windows does.
// An extra entry without "=" only removes: "NAME" the inherited entry of that
// name, "PREFIX*" every inherited entry whose name starts with PREFIX.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase);

// Where the child's standard streams go.
enum class Streams {
  inherit,     // this program's own
  nullDevice,  // all three on the null device
  pipe,        // input from the null device, output and error on one pipe that read() drains
};

struct StartOptions {
  std::string workDir;                // empty: this program's current folder
  std::vector<std::string> extraEnv;  // merged into the inherited environment
  Streams streams = Streams::inherit;
  // The child and everything it starts form one job that ends together: a
  // Win32 job object; on POSIX a session the child leads, which also ends
  // when this program dies, with its process groups (Linux: a build tool's
  // commands in groups of their own) and the descendants that leave it
  // (setsid). Without it the child shares this program's group and console.
  bool ownJob = false;
  // Started and let go: a session of its own on POSIX, never waited for and
  // never a child left to reap; the Process only tells whether it started.
  bool detached = false;
};

// One started program. Construction starts it; the destructor ends its job
// and reaps it if the owner has not (a detached one is left alone), and
// closes every handle.
// Runs `program` with `arguments` (passed unchanged) and waits without limit.
// The child starts in the folder part of `program`, or in the current folder
// when the program has none. False when the program could not be started;
// otherwise true, with its exit code in `status` whatever the value (POSIX:
// 128+S for a death by signal S; a Windows crash such as 0xC0000005 is
// negative as an int).
bool runAndWait(const std::string& program, const std::vector<std::string>& arguments, int& status);

class Process {
 public:
  // Starts args[0] (found like the system's shell finds a command; a relative
  // name with a folder part is taken from the current folder) with its
  // arguments passed as they are.
  Process(const std::vector<std::string>& args, const StartOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const;
  // When not started: -1 (no pipe, nothing reported) or 127 (program not
  // found) / 126 (found but not startable), then with the message
  // "could not start <args[0]> (<reason>)".
  int failureCode() const;
  const std::string& failureMessage() const;

  int id() const;
  // False when no job could be made for it (Windows: a job object refused,
  // for one when the system cannot nest jobs): terminate() then ends the
  // child alone.
  bool hasJob() const;

  // Blocks until the child ends or timeoutSeconds (> 0) have passed; true when
  // it ended. The child is not reaped yet, so its id cannot go to another process.
  bool wait(int timeoutSeconds);
  // Ends the child and everything in its job; when this is what ends the
  // child, its exit code reads as exitCode. Safe from any thread while the
  // child is not reaped.
  void terminate(int exitCode);
  // Ends whatever the child left running in its job (after it ended itself).
  void endJob();
  // Reaps the ended child: its exit code (POSIX: 128+S for a death by signal S).
  int reap();

  // Streams::pipe only. Reader thread: waits for output and copies up to
  // `size` bytes of it; 0 once the output has ended, or once endOutput() was
  // called and nothing more is waiting.
  std::size_t read(char* buffer, std::size_t size);
  // Calling thread: lets read() end at the next empty pipe, even while a
  // process outside the job still holds the pipe open.
  void endOutput();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
