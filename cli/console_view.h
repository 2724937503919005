// What a person at a terminal sees of a run: a line per step, the running
// tool's output condensed into one status line rewritten in place (with a
// bar and the time left while Ninja counts its edges), the build's own
// messages as they come, and on failure the last lines of output.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cli/ninja_progress.h"

namespace cli {

// Where a view writes, and how wide the window is.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual void write(std::string_view text) = 0;       // standard output
  virtual void writeError(std::string_view text) = 0;  // standard error
  virtual int columns() = 0;                           // 0 when unknown
  virtual int rows() = 0;
};

class ConsoleView {
 public:
  // With `escapes` false the view writes plain lines only: no colour, no
  // cursor movement, not one escape sequence, and the tools' output still
  // condensed. `now` times the pace of a compile for its time left (tests
  // pass their own clock); by default the steady clock.
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  ConsoleView(Screen& screen, bool escapes, Now now = nullptr);
  ~ConsoleView();
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // A step begins: "[4/8] Extract", with its note in a quieter style when
  // the note is not empty. The step before it ends here.
  void step(const std::string& heading, const std::string& note);
  // The build's own message, as a normal line.
  void message(const std::string& line);
  // One line of the running tool's output. Any thread. Ninja's lines
  // ("[123/4567] Building CXX object ...") also move the status line's bar.
  void toolLine(const std::string& line);
  // Where a long wait stands (a download's bytes, rate and time left): shown
  // in the status line like the latest tool line until the next of either,
  // and never among the lines a failure shows. Any thread.
  void status(const std::string& text);
  // The last word of a run that worked ("Ready"), with the total time when asked.
  void finished(const std::string& text, bool withTotalTime);
  // Lines for standard error, written unchanged. The first error after a
  // step shows the last lines of the tools' output before it; the line that
  // names the log follows the last error or warning.
  void error(const std::string& line);
  void warning(const std::string& line);
  // The run was stopped: its "error: ..." line, shown without that tag, and
  // the line of what the next run does. Nothing of the tools' output: the
  // person stopped it, nothing went wrong there.
  void stopped(const std::string& line, const std::string& next);
  // Where the whole output is kept; empty when it could not be written there.
  void setLog(const std::string& path, bool written);
  // Leaves the terminal to another program: no status line, nothing drawn
  // until the next event.
  void settle();

  // How many tool lines a failure shows; Ninja's "[n/m]" lines are not
  // among them (the status line showed them, and the log keeps them).
  static constexpr std::size_t tailLines = 30;

 private:
  using Clock = std::chrono::steady_clock;

  void closeStep(bool succeeded);
  void closeFailure();
  void quiet();  // no status line until the next tool line
  void clearStatus();
  void drawStatus();
  void permanent(const std::string& text, const char* style);
  void tick();
  // The status line follows `line`, the newest tool line or status.
  void showLatest(const std::string& line);
  void stopTicker(std::unique_lock<std::mutex>& lock);
  std::string latestToolLine() const;
  // The status line in `width` cells: the clock, the count and its bar,
  // the time left, and as much of `text` as fits.
  std::string statusWithProgress(const std::string& clock, const std::string& text, int width);

  Screen& screen_;
  const bool escapes_;
  const Clock::time_point start_ = Clock::now();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool stopping_ = false;

  bool stepOpen_ = false;
  std::string heading_;
  Clock::time_point stepStart_;
  int rowsBelowHeading_ = -1;  // terminal rows written since the heading; -1 unknown
  int widthAtHeading_ = 0;

  std::array<std::string, tailLines> tail_;  // the latest tool lines but Ninja's counts
  std::size_t toolLines_ = 0;                // in tail_, of the open step
  std::string latestTool_;                   // of the open step, for the status line
  std::string status_;
  bool statusNewest_ = false;  // status_ came after the latest tool line
  bool live_ = false;          // a tool runs in the open step: the status line is wanted
  bool dirty_ = false;         // a line arrived since the status line was drawn
  bool statusShown_ = false;
  Clock::time_point lastDraw_;
  Clock::time_point lastPlainStatus_;

  const Now now_;
  EdgeCount edges_;  // of the open step

  bool failing_ = false;
  std::string logPath_;
  bool logWritten_ = false;
};

}  // namespace cli
