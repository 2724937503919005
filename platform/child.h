// Child processes for the tool runner: each started in a job of its own (a
// Win32 job object; on POSIX a process group that the child leads), its
// standard output and error read from one pipe, waited for with a time limit,
// and ended together with everything it started.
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

// The environment a child gets: the inherited entries, less every one named
// like an extra entry, then all extra entries in their order (duplicates among
// them included). A name is the text up to the first "=" at position 1 or
// later, so "=C:=C:\dir" is named "=C:". ignoreCase compares names as Windows does.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& extra, bool ignoreCase);

// One child process in its job. Construction starts it; the destructor ends
// the job and reaps the child if the owner has not, and closes every handle.
class Child {
 public:
  // Starts args[0] (found like the system's shell finds a command) with its
  // arguments passed as they are, in workDir (empty: the current folder), with
  // the inherited environment merged with extraEnv, an empty standard input,
  // and standard output and error on one pipe.
  Child(const std::vector<std::string>& args, const std::string& workDir,
        const std::vector<std::string>& extraEnv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const;
  // When not started: -1 (no pipe, nothing reported) or 127 (program not
  // found) / 126 (found but not startable), then with the message
  // "could not start <args[0]> (<reason>)".
  int failureCode() const;
  const std::string& failureMessage() const;

  int id() const;
  // False only on Windows when no job object could be made: then nothing
  // but the child itself can be ended.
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

  // Reader thread only: waits for output and copies up to `size` bytes of it;
  // 0 once the output has ended, or once endOutput() was called and nothing
  // more is waiting.
  std::size_t read(char* buffer, std::size_t size);
  // Calling thread: lets read() end at the next empty pipe, even while a
  // process outside the job still holds the pipe open.
  void endOutput();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
