#include "cli/console_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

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

// The length of the valid UTF-8 sequence that starts at text[at]; 0 when
// none does (a stray continuation byte, a bad or cut-off sequence).
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // The second byte's range shuts out overlong forms, surrogates and code
  // points beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if (byte(at + k) < 0x80 || byte(at + k) > 0xbf) return 0;
  return length;
}

// The C1 control at text[at] (0x80 to 0x9f), raw or encoded in UTF-8, with
// the bytes it takes; 0 when there is none. A raw one is a byte that is no
// part of a valid sequence: a terminal that takes 8-bit controls obeys it as
// it obeys ESC and the byte 0x40 lower.
unsigned char c1Control(std::string_view text, std::size_t at, std::size_t& bytes) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x80 && c <= 0x9f) {
    bytes = 1;
    return c;
  }
  if (c == 0xc2 && utf8Length(text, at) == 2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
    bytes = 2;
    return static_cast<unsigned char>(text[at + 1]);
  }
  return 0;
}

// Skips the rest of an escape sequence whose introducer (the byte after ESC,
// or a C1 control less 0x40) is done with and `i` points just past it;
// leaves `i` on the sequence's last byte.
void skipSequence(std::string_view line, unsigned char introducer, std::size_t& i) {
  if (introducer == '[') {  // CSI: parameters, then a final byte
    while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
  } else if (introducer == ']') {  // OSC: up to BEL, ESC backslash or ST
    for (; i < line.size(); ++i) {
      std::size_t bytes = 0;
      if (line[i] == '\a' || c1Control(line, i, bytes) == 0x9c) {
        i += bytes > 0 ? bytes - 1 : 0;
        break;
      }
      if (line[i] == 0x1b) {
        ++i;
        break;
      }
      const std::size_t length = utf8Length(line, i);
      if (length > 1) i += length - 1;
    }
  } else {
    --i;  // a two-byte sequence, or a lone C1 control
  }
}

// What the terminal would show of a line, with nothing that could move the
// cursor, change colours or be taken for a command: the part after the last
// carriage return (a progress meter's latest state), without escape
// sequences and control characters (C1 ones too, in UTF-8 or as raw bytes
// outside it). Tabs, valid UTF-8 and other bytes stay.
std::string sanitize(std::string_view line) {
  const std::size_t cr = line.rfind('\r');
  if (cr != std::string_view::npos) line.remove_prefix(cr + 1);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    std::size_t bytes = 0;
    if (c == 0x1b) {
      if (i + 1 == line.size()) break;
      i += 2;
      skipSequence(line, static_cast<unsigned char>(line[i - 1]), i);
    } else if (const unsigned char control = c1Control(line, i, bytes)) {
      i += bytes;
      skipSequence(line, static_cast<unsigned char>(control - 0x40), i);
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      continue;
    } else if (const std::size_t length = utf8Length(line, i); length > 1) {
      out.append(line, i, length);
      i += length - 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Cuts to at most `columns` cells. Every character beyond ASCII counts as
// two cells, so a line of wide characters never wraps; tabs become blanks.
std::string cutToColumns(const std::string& text, int columns) {
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c >= 0xf0) {
      length = 4;
    } else if (c >= 0xe0) {
      length = 3;
    } else if (c >= 0xc0) {
      length = 2;
    }
    const int cells = c < 0x80 ? 1 : 2;
    if (used + cells > columns) break;
    if (c == '\t') {
      out.push_back(' ');
    } else {
      out.append(text, i, length);
    }
    used += cells;
    i += length;
  }
  return out;
}

// Cells of one character as cutToColumns counts them, from its first byte.
int cellsOf(unsigned char first) { return first < 0x80 ? 1 : 2; }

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

// The rows a line takes on a terminal `width` cells wide, or -1 where that is
// not certain: characters of unknown width, or a line that ends exactly at
// the margin (consoles differ in whether the line feed then adds a row).
int rowsOf(const std::string& text, int width) {
  if (width <= 0) return -1;
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\t') return -1;
  const int length = static_cast<int>(text.size());
  if (length == 0) return 1;
  if (length % width == 0) return -1;
  return length / width + 1;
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

std::string statusClock(std::chrono::steady_clock::duration elapsed) {
  const int total = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
  }
  return text;
}

// The time left as a person reads an estimate, coarser the further off it
// is: under a minute in steps of 10 s, rounded up ("~10 s left" to "~50 s
// left"); then whole minutes, rounded ("~1 min left" to "~59 min left");
// from an hour on, steps of 10 minutes ("~1 h left", "~2 h 40 min left").
// Nothing for no time left, and nothing beyond a day: a pace that far off
// says nothing worth showing.
std::string timeLeftText(double seconds) {
  if (!(seconds > 0) || seconds > 24 * 3600.0) return std::string();
  char text[48];
  if (seconds <= 50) {
    std::snprintf(text, sizeof text, "~%d s left", static_cast<int>(std::ceil(seconds / 10)) * 10);
  } else if (seconds < 59.5 * 60) {
    std::snprintf(text, sizeof text, "~%ld min left", std::max(1L, std::lround(seconds / 60)));
  } else {
    const long tens = std::lround(seconds / 600);  // of minutes
    if (tens % 6 == 0) {
      std::snprintf(text, sizeof text, "~%ld h left", tens / 6);
    } else {
      std::snprintf(text, sizeof text, "~%ld h %ld min left", tens / 6, tens % 6 * 10);
    }
  }
  return text;
}

// The time left shows once the pace rests on this much of the run.
constexpr std::int64_t estimateAfterEdges = 5;
constexpr double estimateAfterSeconds = 5;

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

bool ninjaCount(std::string_view line, std::int64_t& done, std::int64_t& total, std::size_t& length) {
  constexpr std::size_t maxDigits = 7;  // up to 9,999,999 edges
  std::size_t at = 0;
  const auto number = [&](std::int64_t& value) {
    const std::size_t first = at;
    value = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - first < maxDigits)
      value = value * 10 + (line[at++] - '0');
    return at > first;
  };
  if (line.empty() || line[at++] != '[' || !number(done) || at >= line.size() || line[at++] != '/' ||
      !number(total) || at >= line.size() || line[at++] != ']')
    return false;
  if (at < line.size() && line[at++] != ' ') return false;
  if (total < 1 || done > total) return false;
  length = at;
  return true;
}

std::string readableDuration(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const int whole = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
  } else if (whole < 60) {
    std::snprintf(text, sizeof text, "%d s", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%dm %02ds", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%dh %02dm", whole / 3600, whole / 60 % 60);
  }
  return text;
}

ConsoleView::ConsoleView(Screen& screen, bool escapes, Now now)
    : screen_(screen), escapes_(escapes), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

ConsoleView::~ConsoleView() { settle(); }

void ConsoleView::step(const std::string& heading, const std::string& note) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  closeStep(true);
  quiet();
  const std::string shown = sanitize(heading);
  permanent(shown, bold);
  stepOpen_ = true;
  heading_ = shown;
  stepStart_ = Clock::now();
  lastPlainStatus_ = stepStart_;
  widthAtHeading_ = screen_.columns();
  rowsBelowHeading_ = rowsOf(shown, widthAtHeading_) == 1 ? 0 : -1;
  toolLines_ = 0;
  latestTool_.clear();
  counting_ = false;
  if (note.empty()) return;
  if (!escapes_) {
    permanent(indent + sanitize(note), nullptr);
    return;
  }
  const int width = widthAtHeading_ - static_cast<int>(indent.size()) - 1;
  for (const std::string& line : wrapWords(sanitize(note), width < 10 ? 10 : width))
    permanent(indent + line, dim);
}

void ConsoleView::message(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  closeFailure();
  permanent(sanitize(line), nullptr);
}

void ConsoleView::toolLine(const std::string& line) {
  std::unique_lock<std::mutex> lock(mutex_);
  latestTool_ = line;
  statusNewest_ = false;
  std::int64_t done = 0, total = 0;
  std::size_t length = 0;
  if (!ninjaCount(line, done, total, length)) tail_[toolLines_++ % tailLines] = line;
  // A run that has finished leaves the status line with the next other line.
  if (escapes_ && !countEdges(line) && counting_ && edgesDone_ == edgesTotal_) counting_ = false;
  showLatest(line);
}

bool ConsoleView::countEdges(const std::string& line) {
  std::int64_t done = 0, total = 0;
  std::size_t length = 0;
  if (!ninjaCount(line, done, total, length)) return false;
  // A new run: the first, or the count goes back or changes its total.
  if (!counting_ || total != edgesTotal_ || done < edgesDone_) {
    counting_ = true;
    edgesTotal_ = total;
    edgesAtStart_ = done;
    countStart_ = now_();
  }
  edgesDone_ = done;
  return true;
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
    permanent(indent + cutToColumns(sanitize(line), width >= 20 ? width - 7 : 100), nullptr);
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
    permanent(sanitize(tail_[i % tailLines]), dim);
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
  permanent(sanitize(next), nullptr);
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
  const std::string clock = statusClock(lastDraw_ - (stepOpen_ ? stepStart_ : start_));
  if (counting_) {
    screen_.write("\r" + statusWithProgress(clock, sanitize(latestToolLine()), width) + reset + "\x1b[K");
  } else {
    const std::string lead = "  " + clock + "  ";
    const std::string text =
        lead + elideToColumns(sanitize(latestToolLine()), width - 1 - static_cast<int>(lead.size()));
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
  const std::string count = std::to_string(edgesDone_) + "/" + std::to_string(edgesTotal_);
  room -= 2 + static_cast<int>(count.size());
  const int glyphs = std::min(std::clamp(width / 8, barMin, barMax), (room - 1) / cellsPerGlyph);
  if (glyphs >= barMin) room -= 1 + glyphs * cellsPerGlyph;
  std::string left;
  const double elapsed = std::chrono::duration<double>(now_() - countStart_).count();
  const std::int64_t finished = edgesDone_ - edgesAtStart_;
  if (finished >= estimateAfterEdges && elapsed >= estimateAfterSeconds)
    left =
        timeLeftText(elapsed / static_cast<double>(finished) * static_cast<double>(edgesTotal_ - edgesDone_));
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
    const auto full = static_cast<int>(edgesDone_ * glyphs / edgesTotal_);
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
