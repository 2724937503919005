#include "cli/console_view.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cell_widths.h"
#include "cli/durations.h"
#include "cli/terminal_text.h"

namespace cli {

namespace {

constexpr const char* bold = "\x1b[1m";
constexpr const char* dim = "\x1b[2m";
constexpr const char* green = "\x1b[1;32m";
constexpr const char* reset = "\x1b[0m";
constexpr const char* clearLine = "\r\x1b[K";
const std::string indent = "      ";

// At most this many status redraws a second, however fast a tool prints.
constexpr std::chrono::milliseconds redrawInterval{40};
// A quiet tool still shows that time passes.
constexpr std::chrono::seconds clockInterval{1};
// Without cursor movement, a long step shows its latest tool line this often.
constexpr std::chrono::seconds plainStatusInterval{15};

// Fits the text into `columns` cells with "..." in the middle when it is too
// long, as Ninja does: a compile's line ends in the file it works on, which a
// cut at the end would lose. Too little room for both ends keeps the start.
std::string elideToColumns(const std::string& text, int columns) {
  int total = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) total += cellsOf(static_cast<unsigned char>(c));
  if (total <= columns || columns < 20) return cutToColumns(text, columns);
  const std::string head = cutToColumns(text, (columns - 3) / 2);
  int tailRoom = columns - 3 - (columns - 3) / 2;
  std::size_t from = text.size();
  while (from > head.size()) {
    std::size_t start = from - 1;
    while (start > head.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const int cells = cellsOf(static_cast<unsigned char>(text[start]));
    if (cells > tailRoom) break;
    tailRoom -= cells;
    from = start;
  }
  return head + "..." + cutToColumns(text.substr(from), columns);
}

// The note's words in lines that fit beside the indent.
std::vector<std::string> wrapWords(const std::string& text, int width) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!current.empty() && static_cast<int>(current.size() + 1 + word.size()) > width) {
      lines.push_back(current);
      current.clear();
    }
    current += (current.empty() ? "" : " ") + word;
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// The bar's glyphs, full and empty blocks. The view writes UTF-8 everywhere:
// a terminal on POSIX takes it as it comes, and on Windows Terminal::write
// turns it into UTF-16 for WriteConsoleW, whatever the console's code page;
// both blocks are in every console font (they are in code page 437).
const std::string barFull = "\xe2\x96\x88";   // U+2588
const std::string barEmpty = "\xe2\x96\x91";  // U+2591
// The bar is an eighth of the window, within these bounds. Each glyph is
// given two cells, as cutToColumns gives every character beyond ASCII: the
// blocks are of ambiguous width, and double on some East Asian terminals.
constexpr int barMin = 4, barMax = 20, cellsPerGlyph = 2;

}  // namespace

ConsoleView::ConsoleView(Screen& screen, bool escapes, Now now)
    : screen_(screen), escapes_(escapes), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

ConsoleView::~ConsoleView() { settle(); }

void ConsoleView::step(const std::string& heading, const std::string& note) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  closeStep(true);
  quiet();
  const std::string shown = terminalSafe(heading);
  permanent(shown, bold);
  stepOpen_ = true;
  heading_ = shown;
  stepStart_ = Clock::now();
  lastPlainStatus_ = stepStart_;
  widthAtHeading_ = screen_.columns();
  rowsBelowHeading_ = rowsOf(shown, widthAtHeading_) == 1 ? 0 : -1;
  toolLines_ = 0;
  latestTool_.clear();
  edges_.forget();
  if (note.empty()) return;
  if (!escapes_) {
    permanent(indent + terminalSafe(note), nullptr);
    return;
  }
  const int width = widthAtHeading_ - static_cast<int>(indent.size()) - 1;
  for (const std::string& line : wrapWords(terminalSafe(note), width < 10 ? 10 : width))
    permanent(indent + line, dim);
}

void ConsoleView::message(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  permanent(terminalSafe(line), nullptr);
}

void ConsoleView::toolLine(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  latestTool_ = line;
  statusNewest_ = false;
  std::int64_t done = 0, total = 0;
  std::size_t length = 0;
  if (!ninjaCount(line, done, total, length)) tail_[toolLines_++ % tailLines] = line;
  // A run that has finished leaves the status line with the next other line.
  if (escapes_ && !edges_.follow(line, now_) && edges_.counting() && edges_.finished()) edges_.forget();
  showLatest(line);
}

void ConsoleView::status(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  status_ = text;
  statusNewest_ = true;
  showLatest(text);
}

void ConsoleView::showLatest(const std::string& line) {
  live_ = true;
  if (!escapes_) {
    const Clock::time_point now = Clock::now();
    if (now - lastPlainStatus_ < plainStatusInterval) return;
    lastPlainStatus_ = now;
    const int width = screen_.columns();
    permanent(indent + cutToColumns(terminalSafe(line), width >= 20 ? width - 7 : 100), nullptr);
    return;
  }
  if (dirty_) return;
  dirty_ = true;
  if (!ticker_.joinable()) {
    stopping_ = false;
    ticker_ = std::thread([this] { tick(); });
  } else {
    wake_.notify_one();
  }
}

void ConsoleView::finished(const std::string& text, bool withTotalTime) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  closeStep(true);
  quiet();
  const std::string time = withTotalTime ? " in " + readableDuration(Clock::now() - start_) : "";
  if (escapes_) {
    screen_.write(std::string(green) + text + reset + dim + time + reset + "\n");
  } else {
    screen_.write(text + time + "\n");
  }
  stopTicker(lock);
}

void ConsoleView::error(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeStep(false);
  quiet();
  // The lines that led up to it, once.
  const std::size_t shown = toolLines_ < tailLines ? toolLines_ : tailLines;
  for (std::size_t i = toolLines_ - shown; i < toolLines_; ++i)
    permanent(terminalSafe(tail_[i % tailLines]), dim);
  toolLines_ = 0;
  failing_ = true;
  screen_.writeError(line + "\n");
}

void ConsoleView::warning(const std::string& line) { error(line); }

void ConsoleView::stopped(const std::string& line, const std::string& next) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  closeStep(false);
  quiet();
  toolLines_ = 0;
  // The tag marks the line for programs that read standard error; a person
  // reads a sentence.
  std::string shown = line.rfind("error: ", 0) == 0 ? line.substr(7) : line;
  if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z')
    shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
  screen_.writeError(shown + "\n");
  permanent(terminalSafe(next), nullptr);
  stopTicker(lock);
}

void ConsoleView::setLog(const std::string& path, bool written) {
  std::unique_lock<std::mutex> lock(mutex_);
  logPath_ = path;
  logWritten_ = written;
}

void ConsoleView::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  quiet();
  closeFailure();
  stopTicker(lock);
}

void ConsoleView::closeStep(bool succeeded) {
  if (!stepOpen_) return;
  stepOpen_ = false;
  clearStatus();
  const std::string elapsed = readableDuration(Clock::now() - stepStart_);
  if (escapes_) {
    // The heading gets its time where it still can be reached: on the same
    // window width, and not scrolled out of the window.
    const int width = screen_.columns();
    const int rows = screen_.rows();
    const int up = rowsBelowHeading_ + 1;
    if (rowsBelowHeading_ >= 0 && width == widthAtHeading_ && up < rows &&
        static_cast<int>(heading_.size() + 2 + elapsed.size()) < width) {
      screen_.write("\x1b[" + std::to_string(up) + "A\r\x1b[" + std::to_string(heading_.size()) + "C" + dim +
                    "  " + elapsed + reset + "\r\x1b[" + std::to_string(up) + "B");
      return;
    }
  }
  if (succeeded) permanent(indent + "done in " + elapsed, dim);
}

void ConsoleView::closeFailure() {
  if (!failing_) return;
  failing_ = false;
  if (logPath_.empty()) return;
  permanent(
      logWritten_ ? "The whole output is in " + logPath_ : "The output could not be kept in " + logPath_,
      nullptr);
}

void ConsoleView::quiet() {
  live_ = false;
  statusNewest_ = false;
  dirty_ = false;
  clearStatus();
}

void ConsoleView::clearStatus() {
  if (!statusShown_) return;
  screen_.write(clearLine);
  statusShown_ = false;
}

void ConsoleView::permanent(const std::string& text, const char* style) {
  std::string out;
  if (statusShown_) out = clearLine;
  statusShown_ = false;
  if (escapes_ && style) {
    out += style + text + reset + "\n";
  } else {
    out += text + "\n";
  }
  screen_.write(out);
  if (stepOpen_ && rowsBelowHeading_ >= 0) {
    const int rows = rowsOf(text, widthAtHeading_);
    rowsBelowHeading_ = rows < 0 ? -1 : rowsBelowHeading_ + rows;
  }
  if (live_) {
    dirty_ = true;
    wake_.notify_one();
  }
}

std::string ConsoleView::latestToolLine() const { return statusNewest_ ? status_ : latestTool_; }

void ConsoleView::drawStatus() {
  dirty_ = false;
  lastDraw_ = Clock::now();
  const int width = screen_.columns();
  if (width < 20) {
    clearStatus();
    return;
  }
  const std::string clock = clockText(lastDraw_ - (stepOpen_ ? stepStart_ : start_));
  if (edges_.counting()) {
    screen_.write("\r" + statusWithProgress(clock, terminalSafe(latestToolLine()), width) + reset + "\x1b[K");
  } else {
    const std::string lead = "  " + clock + "  ";
    const std::string text =
        lead + elideToColumns(terminalSafe(latestToolLine()), width - 1 - static_cast<int>(lead.size()));
    screen_.write(std::string("\r") + dim + text + reset + "\x1b[K");
  }
  statusShown_ = true;
}

// "  0:42  1234/4567 ████░░░░░░  ~9 min left  Building CXX object ..."
// The count and its bar come first; what else fits the window joins them in
// this order: the time left, the clock, the tool's text (shortened). The last
// column stays free, as on the status line without a count.
std::string ConsoleView::statusWithProgress(const std::string& clock, const std::string& text, int width) {
  int room = width - 1;
  const std::string count = std::to_string(edges_.done()) + "/" + std::to_string(edges_.total());
  room -= 2 + static_cast<int>(count.size());
  const int glyphs = std::min(std::clamp(width / 8, barMin, barMax), (room - 1) / cellsPerGlyph);
  if (glyphs >= barMin) room -= 1 + glyphs * cellsPerGlyph;
  std::string left = timeLeftText(edges_.secondsLeft(now_()));
  if (!left.empty() && room >= static_cast<int>(left.size()) + 2) {
    room -= static_cast<int>(left.size()) + 2;
  } else {
    left.clear();
  }
  const bool withClock = room >= static_cast<int>(clock.size()) + 2;
  if (withClock) room -= static_cast<int>(clock.size()) + 2;
  // Without its own count, which the bar shows.
  std::int64_t done = 0, total = 0;
  std::size_t length = 0;
  const std::string tool = ninjaCount(text, done, total, length) ? text.substr(length) : text;
  // The text when at least a few of its characters fit.
  const std::string cut = room >= 2 + 4 ? elideToColumns(tool, room - 2) : std::string();

  std::string out = std::string(dim) + "  " + (withClock ? clock + "  " : std::string()) + reset + count;
  if (glyphs >= barMin) {
    const auto full = static_cast<int>(edges_.done() * glyphs / edges_.total());
    out += " ";
    for (int i = 0; i < glyphs; ++i) out += i < full ? barFull : barEmpty;
  }
  out += dim;
  if (!left.empty()) out += "  " + left;
  if (!cut.empty()) out += "  " + cut;
  return out;
}

void ConsoleView::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!live_) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point due = lastDraw_ + (dirty_ ? Clock::duration(redrawInterval) : clockInterval);
    if (Clock::now() >= due) {
      drawStatus();
    } else {
      wake_.wait_until(lock, due);
    }
  }
}

void ConsoleView::stopTicker(std::unique_lock<std::mutex>& lock) {
  if (!ticker_.joinable()) return;
  std::thread ticker = std::move(ticker_);
  stopping_ = true;
  wake_.notify_one();
  lock.unlock();
  ticker.join();
  lock.lock();
}

}  // namespace cli
