/*
 * Routes each message of a run to the console view or to standard output and standard error, and
 * to the log. The constructor makes the choice once: a null view_ means the plain protocol, and
 * the methods branch on that. callbacks() ties the library's events to these methods. Each use of
 * log_ holds logMutex_, which is released before the view or a standard stream is written to.
 */
#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "platform/text.h"

namespace cli {

namespace {

// Holds only a reference, so the terminal must outlive it; Output declares terminal_ before
// ownScreen_, and members are destroyed in reverse order.
class TerminalScreen : public Screen {
 public:
  explicit TerminalScreen(const platform::Terminal& terminal) : terminal_(terminal) {}
  void write(std::string_view text) override {
    // The terminal is gone: its window was closed.
    if (terminal_.write(text)) platform::requestStop(platform::StopReason::hangUp);
  }
  void writeError(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  int columns() override { return terminal_.columns(); }
  int rows() override { return terminal_.rows(); }

 private:
  const platform::Terminal& terminal_;
};

// The informal standard: any non-empty value turns colour off.
bool colourRefused() {
  const char* value = std::getenv("NO_COLOR");
  return value && *value;
}

// A write to standard output that fails means the launcher is gone (its end
// of the pipe closed): that stops the run as Ctrl+C would, rather than leaving
// a build running for nobody.
void writeOutputLine(const std::string& text) {
  writeOneLine(text, stdout);
  // The stream's error flag stays set, so ferror also catches a write that failed before this
  // flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    platform::requestStop(platform::StopReason::outputClosed);
}

// Three decimals always: 0.5 and "Link" give "progress 0.500 Link".
std::string progressLine(double fraction, const std::string& text) {
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", fraction);
  return std::string("progress ") + number + " " + text;
}

}  // namespace

// Written in pieces, never copied: a tool's line may be a megabyte.
void writeOneLine(std::string_view text, std::FILE* stream) {
  // Each round writes the piece before a break, then the break's two-character escape. A break at
  // the very end leaves an empty last piece, and the loop ends there.
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find_first_of("\r\n", at);
    std::fwrite(text.data() + at, 1, (end == std::string_view::npos ? text.size() : end) - at, stream);
    if (end == std::string_view::npos) break;
    std::fputs(text[end] == '\n' ? "\\n" : "\\r", stream);
    at = end + 1;
  }
  std::fputc('\n', stream);
}

Output::Output() : terminal_(std::make_unique<platform::Terminal>()) {
  if (!terminal_->present()) return;
  const int width = terminal_->columns();
  ownScreen_ = std::make_unique<TerminalScreen>(*terminal_);
  // Escapes need all three: a terminal that takes them, no NO_COLOR, and at least 20 columns.
  // Without them there is still a view, only a plainer one.
  view_ = std::make_unique<ConsoleView>(*ownScreen_, terminal_->escapes() && !colourRefused() && width >= 20);
}

Output::Output(Screen& screen, bool escapes) : view_(std::make_unique<ConsoleView>(screen, escapes)) {}

Output::~Output() {
  // The view goes first, while the screen and terminal it was built on still exist, and before the
  // log is locked.
  view_.reset();
  std::lock_guard<std::mutex> lock(logMutex_);
  log_.flush();
}

void Output::openLog(const std::string& portDir, BuildLog::Start start) {
  bool written = false;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    // A log that is already open stays as it is, so a later call with Start::fresh cannot restart
    // it.
    if (log_.isOpen()) return;
    written = log_.open(portDir, start);
    path = log_.path();
  }
  if (view_) {
    view_->setLog(path, written);
    return;
  }
  // Nothing to say where no build has made the folder yet.
  std::error_code ec;
  // A failed append counts only if the log's folder exists; a failed fresh start counts
  // regardless. The path is kept for error() to report.
  if (!written && !path.empty() &&
      (start == BuildLog::Start::fresh ||
       std::filesystem::is_directory(platform::toPath(path).parent_path(), ec)))
    unwrittenLog_ = path;
}

// With a view, the log still gets the protocol's progress line, while the screen gets a heading
// such as "[2/5] Link" and the note. Without one, place, count and note are dropped.
void Output::stage(double fraction, const std::string& name, int place, int count, const std::string& note) {
  const std::string text = progressLine(fraction, name);
  if (!view_) return protocol(text);
  logNow(text);
  const std::string heading =
      place > 0 ? "[" + std::to_string(place) + "/" + std::to_string(count) + "] " + name : name;
  view_->step(heading, note);
}

// Place 0 leaves the heading without a "[n/m]" prefix.
void Output::step(double fraction, const std::string& text) { stage(fraction, text, 0, 0, ""); }

void Output::finish(double fraction, const std::string& text, bool showTotalTime) {
  const std::string line = progressLine(fraction, text);
  if (!view_) return protocol(line);
  logNow(line);
  view_->finished(text, showTotalTime);
}

void Output::line(const std::string& text) {
  if (!view_) return protocol(text);
  logNow(text);
  view_->message(text);
}

// Unlike logNow, this does not flush the log, sparing a flush per line of tool output; the next
// logNow, stopped() or the destructor does it.
void Output::toolLine(const std::string& text) {
  if (!view_) {
    writeOutputLine(text);
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.write(text);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.write(text);
  }
  view_->toolLine(text);
}

void Output::status(const std::string& text) {
  if (view_) view_->status(text);
}

// The log comes first, so the line is kept there before anything is printed.
void Output::error(const std::string& text) {
  logNow(text);
  if (view_) return view_->error(text);
  standardError(text);
  // The failure lines send the reader to the log: where there is none, say so once.
  if (unwrittenLog_.empty()) return;
  standardError("warning: the output could not be kept in " + unwrittenLog_ +
                "; what is printed here is the only log of this run");
  // Clearing the path is what limits the warning to one per run.
  unwrittenLog_.clear();
}

void Output::warning(const std::string& text) {
  logNow(text);
  if (view_) return view_->warning(text);
  standardError(text);
}

void Output::stopped(const std::string& text, const std::string& next) {
  {
    // One lock spans both lines, so no other thread's line can come between them in the log.
    std::lock_guard<std::mutex> lock(logMutex_);
    log_.write(text);
    log_.write(next);
    log_.flush();
  }
  if (view_) return view_->stopped(text, next);
  // The error line where every error goes; the next step is a log line of the protocol.
  standardError(text);
  writeOutputLine(next);
}

void Output::settle() {
  if (view_) view_->settle();
  // Text still buffered here could otherwise appear after the game's own output.
  std::fflush(stdout);
}

// The lambdas capture this, so the Output must outlive the callbacks and every copy of them.
builder::Callbacks Output::callbacks() {
  builder::Callbacks callbacks;
  callbacks.onLine = [this](const std::string& text) { line(text); };
  callbacks.onToolLine = [this](const std::string& text) { toolLine(text); };
  callbacks.onStatus = [this](const std::string& text) { status(text); };
  callbacks.onStage = [this](const builder::StageStart& start) {
    stage(start.fraction, start.name, start.place, start.count, start.note);
  };
  callbacks.onProgress = [this](double fraction, const std::string& text) { step(fraction, text); };
  // A finished run is always at fraction 1.0; didWork decides whether the view shows the total
  // time.
  callbacks.onFinish = [this](const std::string& text, bool didWork) { finish(1.0, text, didWork); };
  callbacks.onWarning = [this](const std::string& text) { warning(text); };
  callbacks.onError = [this](const std::string& text) { error(text); };
  callbacks.onStopped = [this](const std::string& text, const std::string& next) { stopped(text, next); };
  callbacks.onGameStart = [this] { settle(); };
  return callbacks;
}

// Takes logMutex_ itself, and std::mutex is not recursive: a caller that already holds it must
// write to log_ directly, as stopped() does.
void Output::logNow(const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex_);
  log_.write(text);
  log_.flush();
}

// A failed write to standard output only requests a stop, so the line still reaches the log.
void Output::protocol(const std::string& text) {
  writeOutputLine(text);
  logNow(text);
}

void Output::standardError(const std::string& text) {
  writeOneLine(text, stderr);
  std::fflush(stderr);
}

}  // namespace cli
