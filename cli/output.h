// Everything the drivers say, in one place. On a terminal a person gets the
// console view; anywhere else (a pipe, a file, the launcher) standard output
// carries exactly the progress protocol: progress lines and log lines, each
// flushed as it is written. Once a log is open, every line of the protocol
// and every error line goes to it as well.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "builder/operations.h"
#include "cli/build_log.h"
#include "cli/console_view.h"

namespace platform {
class Terminal;
}

namespace cli {

// Writes `text` and a line feed as one line whatever it names: a line feed or
// carriage return inside (a folder's name may hold one) is written as \n or \r.
void writeOneLine(std::string_view text, std::FILE* stream);

class Output {
 public:
  // Standard output decides.
  Output();
  // A view on the given screen (the tests' terminal).
  Output(Screen& screen, bool escapes);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // build/vorl_build.log in the port directory; the first call of a run
  // counts, later ones keep that log.
  void openLog(const std::string& portDir, BuildLog::Start start);
  // A stage of the plan begins: place counts from 1 within `count` stages,
  // 0 for a stage outside the plan; an empty note shows none.
  void stage(double fraction, const std::string& name, int place, int count, const std::string& note);
  // A progress line for a step outside the plan.
  void step(double fraction, const std::string& text);
  // The closing progress line of a run that worked ("Ready", "Nothing to do").
  void finish(double fraction, const std::string& text, bool showTotalTime);
  // A log line: the build's own message, and a line of a tool's output.
  void line(const std::string& text);
  void toolLine(const std::string& text);
  // Where a long wait stands: the terminal's status line only; neither the
  // protocol nor the log gets it.
  void status(const std::string& text);
  // A line for standard error, without its line feed.
  void error(const std::string& text);
  void warning(const std::string& text);
  // The run was stopped: its "error: ..." line, which says by what, and the
  // line of what the next run does.
  void stopped(const std::string& text, const std::string& next);
  // Before another program (the game) takes the terminal.
  void settle();

  // The callbacks of a library call, printing through this object; all but
  // the log's start, which needs the port, and the stop.
  builder::Callbacks callbacks();

 private:
  // A line in the log, on the disk at once: the build's own lines must
  // survive whatever ends the process next.
  void logNow(const std::string& text);
  void protocol(const std::string& text);
  void standardError(const std::string& text);

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::unique_ptr<platform::Terminal> terminal_;
  std::unique_ptr<Screen> ownScreen_;
  std::unique_ptr<ConsoleView> view_;
  std::mutex logMutex_;
  BuildLog log_{start_};
  std::string unwrittenLog_;  // a log that could not be written, until an error says so
};

}  // namespace cli
