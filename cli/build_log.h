// build/vorl_build.log: everything a run printed, each line with the time
// since the start, for the person who needs the detail that the terminal
// condensed or that scrolled away.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace cli {

class BuildLog {
 public:
  enum class Start {
    fresh,   // a new build: the previous log is kept as vorl_build.log.1
    append,  // a later step of the same game (optimize, play's rebuild)
  };

  explicit BuildLog(std::chrono::steady_clock::time_point start);
  ~BuildLog();
  BuildLog(const BuildLog&) = delete;
  BuildLog& operator=(const BuildLog&) = delete;

  // Opens build/vorl_build.log in the port directory. A fresh log makes the
  // build folder; an appended one needs it. False when there is no log to
  // write; nothing else changes then.
  bool open(const std::string& portDir, Start start);
  bool isOpen() const { return out_ != nullptr; }
  // The log's path, once open() was tried; empty before.
  const std::string& path() const { return path_; }

  // One line as the protocol prints it, without its line feed. A log that
  // cannot be written any more is closed and stays closed.
  void write(std::string_view line);
  // Writes out what is buffered (done at every step and message, and once a
  // second while a tool prints).
  void flush();

 private:
  void failed();

  const std::chrono::steady_clock::time_point start_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<std::ofstream> out_;
  long long stampMillis_ = -1;
  std::string stamp_;
  std::chrono::steady_clock::time_point lastFlush_;
};

}  // namespace cli
