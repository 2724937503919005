// What a person at a terminal sees (the console view, on a recording screen
// and through a pseudo-terminal), and the log file that every run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/build_log.h"
#include "cli/console_view.h"
#include "cli/output.h"
#include "fake_port.h"
#include "platform/digest.h"
#include "support.h"

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
extern char** environ;
#endif

namespace fs = std::filesystem;
using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

// A terminal that keeps what was written to it.
class RecordingScreen : public cli::Screen {
 public:
  RecordingScreen(int columns, int rows) : columns_(columns), rows_(rows) {}
  void write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.append(text);
  }
  void writeError(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    err_.append(text);
    marks_.push_back(out_.size());
  }
  int columns() override { return columns_; }
  int rows() override { return rows_; }

  std::string out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  // How much standard output had been written when the first error came.
  std::size_t outBeforeFirstError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_.empty() ? std::string::npos : marks_.front();
  }

 private:
  std::mutex mutex_;
  std::string out_, err_;
  std::vector<std::size_t> marks_;
  const int columns_, rows_;
};

std::size_t count(const std::string& text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

std::string numbered(int i) { return "line " + std::to_string(i); }

// The texts a status line showed: what follows each carriage return up to
// the erase-to-end-of-line that closes a redraw.
std::vector<std::string> statusTexts(const std::string& out) {
  std::vector<std::string> texts;
  for (std::size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
    const std::size_t end = out.find("\x1b[K", at);
    if (end == std::string::npos) break;
    std::string text = out.substr(at + 1, end - at - 1);
    if (text.empty() || text.find('\n') != std::string::npos) continue;
    // Without the colour sequences, which take no room.
    std::string visible;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\x1b') {
        while (i < text.size() && text[i] != 'm') ++i;
      } else {
        visible.push_back(text[i]);
      }
    }
    texts.push_back(visible);
  }
  return texts;
}

TEST(ConsoleView, plainLinesCarryNoEscapeAndCondenseTheTools) {
  RecordingScreen screen(80, 24);
  {
    cli::ConsoleView view(screen, false);
    view.setLog("/port/build/vorl_build.log", true);
    view.message("Building ryn from disc.iso");
    view.step("[4/8] Extract", "Every file is pulled off the disc.");
    view.message("this disc \x1b[2Jis already extracted");
    for (int i = 0; i < 100000; ++i) view.toolLine("\x1b[31m" + numbered(i) + "\x1b]0;title\a\xc2\x9b");
    view.error("error: the build did not finish: \x1b[1mExtract failed");
  }
  const std::string out = screen.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  std::string expected =
      "Building ryn from disc.iso\n[4/8] Extract\n      Every file is pulled off the disc.\n"
      "this disc is already extracted\n";
  for (int i = 100000 - 30; i < 100000; ++i) expected += numbered(i) + "\n";
  expected += "The whole output is in /port/build/vorl_build.log\n";
  EXPECT_EQ(out, expected);
  // Error lines reach standard error as they were, between the tail and the log's name.
  EXPECT_EQ(screen.err(), "error: the build did not finish: \x1b[1mExtract failed\n");
  EXPECT_EQ(screen.outBeforeFirstError(), expected.find("The whole output"));
}

// A stop is the person's doing: its two lines, and nothing of what the tool
// printed, nor the log's name, which a failure sends the reader to.
TEST(ConsoleView, aStopShowsItsTwoLinesAndNothingOfTheTool) {
  for (const bool escapes : {false, true}) {
    RecordingScreen screen(80, 24);
    {
      cli::ConsoleView view(screen, escapes);
      view.setLog("/port/build/vorl_build.log", true);
      view.step("[7/8] Compile the port", "");
      view.toolLine("[1/3] Building CXX object a.cpp.o");
      view.toolLine("a.cpp:1:1: warning: unused");
      view.stopped("error: the build was stopped: you pressed Ctrl+C", "The next build starts it again.");
    }
    const std::string out = screen.out();
    EXPECT_EQ(screen.err(), "The build was stopped: you pressed Ctrl+C\n") << escapes;
    EXPECT_NE(out.find("The next build starts it again.\n"), std::string::npos) << out;
    // The status line may have shown the tool's latest line while it ran (the
    // ticker draws when it will); no tool line stays as a line of its own.
    for (const char* absent : {"[1/3] Building CXX object a.cpp.o\n", "a.cpp:1:1: warning: unused\n",
                               "The whole output", "done in"})
      EXPECT_EQ(out.find(absent), std::string::npos) << absent << " in " << out;
    if (!escapes) {
      EXPECT_EQ(out, "[7/8] Compile the port\nThe next build starts it again.\n");
    }
  }
}

// A failure shows the lines that say what went wrong; Ninja's counts, however
// many came between them, are left out (the status line showed them).
TEST(ConsoleView, aFailureShowsWhatWentWrongWithoutNinjasCounts) {
  RecordingScreen screen(80, 24);
  std::vector<std::string> said;
  for (int i = 0; i < 50; ++i) said.push_back("note " + std::to_string(i));
  said.insert(said.end(), {"FAILED: b.cpp.o", "g++ -c b.cpp -o b.cpp.o",
                           "b.cpp:3:1: error: 'x' was not declared in this scope",
                           "ninja: build stopped: subcommand failed."});
  {
    cli::ConsoleView view(screen, false);
    view.step("[7/8] Compile the port", "");
    for (std::size_t i = 0; i < said.size(); ++i) {
      view.toolLine(said[i]);
      for (std::size_t k = 0; k < 40; ++k)
        view.toolLine("[" + std::to_string(i * 40 + k + 1) + "/9999] Building CXX object c.cpp.o");
    }
    view.error("error: the build did not finish");
  }
  std::string expected = "[7/8] Compile the port\n";
  for (std::size_t i = said.size() - cli::ConsoleView::tailLines; i < said.size(); ++i)
    expected += said[i] + "\n";
  EXPECT_EQ(screen.out(), expected);
}

// C1 controls obey the rule of the escape sequences they stand for, whether
// raw bytes outside UTF-8 or UTF-8 themselves; text whose UTF-8 holds the
// same byte values as continuation bytes is text, and other bytes that are no
// UTF-8 stay as they were.
TEST(ConsoleView, c1ControlsGoAndUtf8TextStays) {
  struct Case {
    const char* what;
    std::string line;
    std::string shown;
  };
  // Named, since a hex escape would swallow the digits after it.
  const std::string csi = "\x9b", osc = "\x9d", st = "\x9c";
  const Case cases[] = {
      {"8-bit CSI with its parameters", "a" + csi + "31mred" + csi + "0m", "ared"},
      {"8-bit CSI in UTF-8", "a\xc2\x9b" + std::string("2Jb"), "ab"},
      {"next line and other lone C1 bytes", "a\x85" + std::string("b\x80\x8f\x9f") + "c", "abc"},
      {"8-bit OSC ended by BEL", "a" + osc + "0;title\ab", "ab"},
      {"8-bit OSC ended by ST", "a" + osc + "0;title" + st + "b", "ab"},
      {"OSC whose title holds 0x9c inside a character", "a\x1b]0;\xe2\x80\x9cq\xe2\x80\x9d\ab", "ab"},
      {"continuation bytes 0x80 to 0x9f inside characters",
       "caf\xc3\xa9 \xe2\x80\xa6 \xe2\x80\x9b \xf0\x9d\x84\x9e \xc4\x80",
       "caf\xc3\xa9 \xe2\x80\xa6 \xe2\x80\x9b \xf0\x9d\x84\x9e \xc4\x80"},
      {"Latin-1 and other bytes that are no UTF-8", "caf\xe9 \xc3\x28 \xff", "caf\xe9 \xc3\x28 \xff"},
      {"a character cut off before its C1-valued byte", "\xe2\x80", "\xe2"},
      {"a surrogate's bytes", "\xed\xa0\x80x", "\xed\xa0x"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80x", "\xf4x"},
      {"an overlong form of an 8-bit CSI", "\xe0\x82" + csi + "1mx", "\xe0x"},
  };
  for (const Case& c : cases) {
    RecordingScreen screen(80, 24);
    {
      cli::ConsoleView view(screen, false);
      view.message(c.line);
    }
    EXPECT_EQ(screen.out(), c.shown + "\n") << c.what;
  }
}

// The view redraws on its own clock: waits until its status line shows the text.
bool statusShows(RecordingScreen& screen, const std::string& text) {
  for (int wait = 0; wait < 1000; ++wait) {
    const std::vector<std::string> texts = statusTexts(screen.out());
    if (!texts.empty() && texts.back().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ConsoleView, aFloodBecomesOneStatusLineCutToTheWidth) {
  RecordingScreen screen(40, 24);
  cli::ConsoleView view(screen, true);
  const std::string wide = "\xe3\x81\x82";  // a character two cells wide
  for (int round = 0; round < 3; ++round) {
    view.step("[" + std::to_string(round + 6) + "/8] Stage", "");
    // A tool that takes a moment to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 100000; ++i) view.toolLine(numbered(i) + std::string(60, 'x'));
    const std::string last = "last of " + std::to_string(round);
    view.toolLine("last\tof " + std::to_string(round) + " " + wide + wide + wide + std::string(60, 'y'));
    EXPECT_TRUE(statusShows(screen, last)) << last;
    // One more line, and the next step begins before it is drawn.
    view.toolLine("one more");
  }
  view.message("3 of 3 done");
  view.finished("Ready", true);
  const std::string out = screen.out();
  const std::vector<std::string> texts = statusTexts(out);
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts) {
    int cells = 0;  // ASCII takes one cell, the wide character two
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      cells += byte < 0x80 ? 1 : byte >= 0xc0 ? 2 : 0;
    }
    EXPECT_LT(cells, 40) << text;
    EXPECT_EQ(text.find('\t'), std::string::npos);
  }
  // Headings, message and "Ready" are the only lines; redraws stay far below one per tool line.
  EXPECT_EQ(count(out, '\n'), 5U) << out;
  EXPECT_LT(texts.size(), 300U);
  EXPECT_NE(out.find("3 of 3 done\n"), std::string::npos);
  EXPECT_NE(out.find("Ready"), std::string::npos);
}

TEST(ConsoleView, aStatusTakesTheStatusLineButNotThePlaceOfAToolLine) {
  RecordingScreen screen(80, 24);
  cli::ConsoleView view(screen, true);
  view.step("[1/8] Compiler", "");
  view.toolLine("curl: (18) transfer closed");
  view.status("tool.tar: 1.0 of 5.0 MB, 2.0 MB/s, 2 s left");
  EXPECT_TRUE(statusShows(screen, "tool.tar: 1.0 of 5.0 MB, 2.0 MB/s, 2 s left"));
  // Whichever came last is shown.
  view.toolLine("tool.tar: 30 % (1.5 of 5.0 MB)");
  EXPECT_TRUE(statusShows(screen, "tool.tar: 30 % (1.5 of 5.0 MB)"));
  view.status("tool.tar: 4.0 of 5.0 MB, 2.0 MB/s, 0.5 s left");
  EXPECT_TRUE(statusShows(screen, "tool.tar: 4.0 of 5.0 MB"));
  view.error("error: the build did not finish");
  // A failure shows the tool lines before it, never a status.
  const std::string out = screen.out();
  EXPECT_NE(
      out.find("\x1b[2mcurl: (18) transfer closed\x1b[0m\n\x1b[2mtool.tar: 30 % (1.5 of 5.0 MB)\x1b[0m\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("left\x1b[0m\n"), std::string::npos) << out;
  // A new step starts without the last status.
  view.step("[2/8] Tools", "");
  view.toolLine("configuring");
  EXPECT_TRUE(statusShows(screen, "configuring"));
}

// Ninja's "[n/m]" count becomes a bar on the status line, and the time left
// once the pace is known; the view's clock for the pace is the test's.
TEST(ConsoleView, ninjasCountBecomesABarAndTheTimeLeft) {
  const std::string full = "\xe2\x96\x88", empty = "\xe2\x96\x91";
  const auto bar = [&](int done, int left) {
    std::string text;
    for (int i = 0; i < done; ++i) text += full;
    for (int i = 0; i < left; ++i) text += empty;
    return text;
  };
  struct Line {
    int atSeconds;  // on the view's clock
    std::string text;
  };
  struct Case {
    const char* what;
    int columns;
    std::vector<Line> lines;
    std::string drawnWhen;  // the last status line is known drawn once it shows this
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const std::string cxx = "Building CXX object CMakeFiles/port.dir/src/";
  const Case cases[] = {
      {"the count and its bar, the tool's text without its own count",
       80,
       {{0, "[1/100] " + cxx + "a.cpp.o"}, {2, "[40/100] " + cxx + "b.cpp.o"}},
       "40/100",
       {"  40/100 " + bar(4, 6) + "  Building CXX object"},
       {"[40/100]", " left"}},
      {"no time left after two edges",
       80,
       {{0, "[1/100] a"}, {10, "[3/100] b"}},
       "3/100",
       {bar(0, 10)},
       {" left"}},
      {"no time left after a second",
       80,
       {{0, "[1/100] a"}, {1, "[60/100] b"}},
       "60/100",
       {bar(6, 4)},
       {" left"}},
      {"minutes", 80, {{0, "[1/100] a"}, {60, "[11/100] b"}}, "11/100", {"11/100", "  ~9 min left  b"}, {}},
      {"under a minute, in steps of 10 s",
       80,
       {{0, "[1/20] a"}, {30, "[16/20] b"}},
       "16/20",
       {"~10 s left"},
       {}},
      {"just under a minute", 80, {{0, "[1/100] a"}, {49, "[50/100] b"}}, "50/100", {"~50 s left"}, {}},
      {"hours", 80, {{0, "[1/10000] a"}, {60, "[101/10000] b"}}, "101/10000", {"~1 h 40 min left"}, {}},
      {"more than a day is no estimate",
       80,
       {{0, "[1/9999999] a"}, {600, "[6/9999999] b"}},
       "6/9999999",
       {"6/9999999 " + empty},
       {" left"}},
      {"a warning between the counts keeps the bar",
       80,
       {{0, "[1/100] a"}, {60, "[11/100] b"}, {61, "warning: unused variable"}},
       "unused",
       {"11/100 " + bar(1, 9) + "  ~9 min left  warning: unused variable"},
       {}},
      {"the count going back starts a new run",
       80,
       {{0, "[1/100] a"}, {60, "[91/100] b"}, {70, "[2/100] c"}, {80, "[4/100] d"}},
       "4/100",
       {"4/100 " + bar(0, 10)},
       {" left"}},
      {"a new total starts a new run",
       80,
       {{0, "[1/100] a"}, {60, "[91/100] b"}, {70, "[92/200] c"}, {80, "[95/200] d"}},
       "95/200",
       {"95/200 " + bar(4, 6)},
       {" left"}},
      {"a finished run goes with the next other line",
       80,
       {{0, "[1/2] a"}, {1, "[2/2] b"}, {2, "-- Installing: runner"}},
       "Installing",
       {"-- Installing: runner"},
       {full, empty, "2/2"}},
      {"a narrow window keeps the count and the bar, not the text",
       24,
       {{0, "[1/4567] a"}, {600, "[1234/4567] " + cxx + "long.cpp.o"}},
       "1234/4567",
       {"  1234/4567 " + bar(1, 3)},
       {"Building", " left"}},
      {"a window of 40 cells keeps the time left before the clock and the text",
       40,
       {{0, "[1/4567] a"}, {600, "[1234/4567] " + cxx + "long.cpp.o"}},
       "1234/4567",
       {"  1234/4567 " + bar(1, 4) + "  ~27 min left"},
       {"Building", "0:0"}},
      {"a window of 60 cells has room for the clock and some text",
       60,
       {{0, "[1/4567] a"}, {600, "[1234/4567] " + cxx + "long.cpp.o"}},
       "1234/4567",
       {"  0:0", "  1234/4567 " + bar(1, 6) + "  ~27 min left  Building"},
       {}},
      {"a long line keeps its start and the file it ends in",
       100,
       {{0, "[1/1705] a"},
        {144,
         "[300/1705] Building CXX object "
         "vorlRuntime/CMakeFiles/ps2EntryRunner.dir/src/runner/vel_0042.cpp.o"}},
       "300/1705",
       {"  Building CXX object...", "/vel_0042.cpp.o"},
       {"CMakeFiles/ps2EntryRunner.dir"}},
      {"a line without a count too, and wide characters count as two cells",
       40,
       {{0, "-- Installing: /home/player/games/my port/build/vorlRuntime/runner_\xc3\xa9l\xc3\xa8ve"}},
       "Installing",
       {"  0:00  -- Installing:...", "runner_\xc3\xa9l\xc3\xa8ve"},
       {"games"}},
  };
  for (const Case& c : cases) {
    RecordingScreen screen(c.columns, 24);
    const auto base = std::chrono::steady_clock::now();
    std::atomic<int> seconds{0};
    cli::ConsoleView view(screen, true, [&] { return base + std::chrono::seconds(seconds.load()); });
    view.step("[7/8] Compile the port", "");
    for (const Line& line : c.lines) {
      seconds = line.atSeconds;
      view.toolLine(line.text);
    }
    ASSERT_TRUE(statusShows(screen, c.drawnWhen)) << c.what << ": " << screen.out();
    const std::string shown = statusTexts(screen.out()).back();
    for (const std::string& text : c.shown)
      EXPECT_NE(shown.find(text), std::string::npos) << c.what << ": " << shown;
    for (const std::string& text : c.notShown)
      EXPECT_EQ(shown.find(text), std::string::npos) << c.what << ": " << shown;
    int cells = 0;  // as the view counts them: two for each character beyond ASCII
    for (const char ch : shown) {
      const auto byte = static_cast<unsigned char>(ch);
      cells += byte < 0x80 ? 1 : byte >= 0xc0 ? 2 : 0;
    }
    EXPECT_LT(cells, c.columns) << c.what << ": " << shown;
    view.settle();
  }
}

// Lines that merely look like Ninja's count are tool text, and never move a
// bar that is already there.
TEST(ConsoleView, whatOnlyLooksLikeACountIsIgnored) {
  const std::string full = "\xe2\x96\x88", empty = "\xe2\x96\x91";
  const std::string bogus[] = {
      "[5/3] more done than there are",
      "[0/0] nothing to do",
      "[123456789012/123456789012] huge",
      "[99999999/99999999] beyond ten million",
      "[a/b] letters",
      "[3/] no total",
      "[/3] no count",
      "[12/34 no bracket",
      "[-1/5] negative",
      "[ 1/5] a blank inside",
      "[1/5]x no blank after",
      "[1/5",
      "[",
      "",
  };
  for (const bool before : {false, true}) {
    for (const std::string& line : bogus) {
      RecordingScreen screen(80, 24);
      cli::ConsoleView view(screen, true);
      view.step("[7/8] Compile the port", "");
      if (before) view.toolLine("[10/100] real");
      view.toolLine(line);
      view.toolLine("marker " + line);
      ASSERT_TRUE(statusShows(screen, "marker")) << line;
      const std::string shown = statusTexts(screen.out()).back();
      if (before) {
        EXPECT_NE(shown.find("  10/100 " + full), std::string::npos) << line << ": " << shown;
      } else {
        EXPECT_EQ(shown.find(full), std::string::npos) << line << ": " << shown;
        EXPECT_EQ(shown.find(empty), std::string::npos) << line << ": " << shown;
      }
      view.settle();
    }
  }
}

TEST(ConsoleView, plainLinesShowNoBar) {
  RecordingScreen screen(80, 24);
  {
    cli::ConsoleView view(screen, false);
    view.step("[7/8] Compile the port", "");
    for (int i = 1; i <= 5000; ++i) view.toolLine("[" + std::to_string(i) + "/5000] Building CXX object a.o");
    view.finished("Ready", false);
  }
  const std::string out = screen.out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xe2\x96"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("[7/8] Compile the port\n      done in ", 0), 0U) << out;
  EXPECT_EQ(count(out, '\n'), 3U) << out;
}

TEST(ConsoleView, aStepsTimeGoesOnItsLineWhereThatLineCanBeReached) {
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    int rows;
    bool onHeading;
  };
  const Case cases[] = {
      {"nothing below", {}, 24, true},
      {"a wrapped message below", {std::string(50, 'm'), "short"}, 24, true},
      {"a message of unknown width below", {"caf\xc3\xa9"}, 24, false},
      {"the heading scrolled out of the window", {"a", "b", "c", "d"}, 4, false},
  };
  for (const Case& c : cases) {
    RecordingScreen screen(40, c.rows);
    cli::ConsoleView view(screen, true);
    view.step("[2/8] Tools", "");
    for (const std::string& message : c.messages) view.message(message);
    view.step("[3/8] Check the disc", "");
    const std::string out = screen.out();
    // Up past the messages and the heading, then back down to where output goes on.
    int rows = 1;
    for (const std::string& message : c.messages) rows += static_cast<int>(message.size()) / 40 + 1;
    const std::string up = "\x1b[" + std::to_string(rows) + "A\r\x1b[11C";
    EXPECT_EQ(out.find(up) != std::string::npos, c.onHeading) << c.what << ": " << out;
    EXPECT_EQ(out.find("done in") != std::string::npos, !c.onHeading) << c.what;
  }
}

TEST(ConsoleView, notesAreWrappedInTheQuieterStyle) {
  RecordingScreen screen(30, 24);
  {
    cli::ConsoleView view(screen, true);
    view.step("[1/8] Compiler", "A compiler, CMake and Ninja, fetched once into port\\toolchains.");
    view.finished("Ready", false);
  }
  const std::string out = screen.out();
  EXPECT_NE(out.find("\x1b[2m      A compiler, CMake and\x1b[0m\n"
                     "\x1b[2m      Ninja, fetched once\x1b[0m\n"
                     "\x1b[2m      into port\\toolchains.\x1b[0m\n"),
            std::string::npos)
      << out;
  // The heading lies three rows above once the note is written.
  EXPECT_NE(out.find("\x1b[4A"), std::string::npos) << out;
}

TEST(BuildLog, freshKeepsThePreviousAndAppendAddsToIt) {
  TempDir tmp;
  const std::string port = tmp / "port";
  fs::create_directories(port);
  const auto start = std::chrono::steady_clock::now();
  {
    cli::BuildLog log(start);
    EXPECT_FALSE(log.open(port, cli::BuildLog::Start::append));  // nothing built yet: no build folder made
    EXPECT_FALSE(fs::exists(port + "/build"));
    ASSERT_TRUE(log.open(port, cli::BuildLog::Start::fresh));
    log.write("progress 0.000 Compiler");
  }
  {
    cli::BuildLog log(start);
    ASSERT_TRUE(log.open(port, cli::BuildLog::Start::append));
    log.write("No new VU programs to compile.");
  }
  const std::string first = readTextFile(port + "/build/vorl_build.log");
  EXPECT_NE(first.find("] progress 0.000 Compiler\n"), std::string::npos) << first;
  EXPECT_NE(first.find("] No new VU programs to compile.\n"), std::string::npos) << first;
  EXPECT_EQ(first.front(), '[');
  {
    cli::BuildLog log(start);
    ASSERT_TRUE(log.open(port, cli::BuildLog::Start::fresh));
    log.write("second build");
  }
  EXPECT_EQ(readTextFile(port + "/build/vorl_build.log.1"), first);
  const std::string second = readTextFile(port + "/build/vorl_build.log");
  EXPECT_EQ(second.substr(second.find(']')), "] second build\n");
}

TEST(BuildLog, aLogThatCannotBeWrittenIsNoFailure) {
  TempDir tmp;
  const std::string port = tmp / "port";
  // A folder in the log's place that cannot be moved aside either.
  writeTextFile(port + "/build/vorl_build.log/keep", "x");
  writeTextFile(port + "/build/vorl_build.log.1/keep", "x");
  cli::BuildLog log(std::chrono::steady_clock::now());
  EXPECT_FALSE(log.open(port, cli::BuildLog::Start::fresh));
  log.write("nowhere to go");
  log.flush();
  EXPECT_EQ(log.path(), (fs::path(port) / "build" / "vorl_build.log").string());
  EXPECT_EQ(readTextFile(port + "/build/vorl_build.log/keep"), "x");
}

// A log is written in place: a link where it goes is replaced, never written
// through, whether a build starts a fresh log or an optimize adds to it.
TEST(BuildLog, aLinkInPlaceOfTheLogIsReplacedNotWrittenThrough) {
  for (const auto start : {cli::BuildLog::Start::fresh, cli::BuildLog::Start::append}) {
    TempDir tmp;
    const std::string port = tmp / "port", notes = tmp / "notes.txt";
    fs::create_directories(port + "/build");
    writeTextFile(notes, "the player's own notes\n");
    std::error_code ec;
    for (const char* name : {"/build/vorl_build.log", "/build/vorl_build.log.1"})
      fs::create_symlink(notes, port + name, ec);
    if (ec) GTEST_SKIP() << "no links here: " << ec.message();
    {
      cli::BuildLog log(std::chrono::steady_clock::now());
      ASSERT_TRUE(log.open(port, start));
      log.write("a line of the build");
    }
    EXPECT_EQ(readTextFile(notes), "the player's own notes\n");
    EXPECT_NE(readTextFile(port + "/build/vorl_build.log").find("] a line of the build\n"),
              std::string::npos);
  }
}

// A port that has been built and has one recording waiting, so that
// `vorl_build --optimize` runs the VU1 compiler (played by tool_helper).
struct WaitingPort : testing_support::FakePort {
  explicit WaitingPort(const std::string& compilerScript) : FakePort("line linking\n") {
    writeTextFile(layout.cmakeCache, "CMAKE_GENERATOR:INTERNAL=Ninja\n");
    writeTextFile(layout.runtimeBuildDir + "/config/vu_learn/vu1_learn_p.bin", "p");
    install(layout.vuCompiler,
            compilerScript + "write $1/vu1_programs.cpp registry\nwrite $1/vu1p_a.cpp a\n");
  }
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + tmp / "cfg"}; }
};

// A log's lines without the time stamps in front ("[   1.234] ").
std::string withoutStamps(const std::string& log) {
  std::string lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const std::size_t stamp = line.find("] ");
    EXPECT_TRUE(line.front() == '[' && stamp != std::string::npos) << line;
    lines += line.substr(stamp == std::string::npos ? 0 : stamp + 2) + "\n";
    at = end + 1;
  }
  return lines;
}

TEST(BuildLog, eachPrepareWritesAFreshLogAndKeepsThePreviousOne) {
  testing_support::FakePort fake("line configure output\nexit 3\n");
  const std::vector<std::string> args{"--prepare", "--game", fake.image, "--source",
                                      fake.port,   "--id",   "ryn"};
  const testing_support::Outcome first =
      testing_support::runProgram(testing_support::binPath("vorl_build"), args);
  ASSERT_EQ(first.status, 1) << first.err;
  const std::string log = fake.port + "/build/vorl_build.log";
  // Everything the pipe got, and the error line at the end.
  EXPECT_EQ(withoutStamps(readTextFile(log)), first.out + first.err);
  const std::string firstLog = readTextFile(log);
  const testing_support::Outcome second =
      testing_support::runProgram(testing_support::binPath("vorl_build"), args);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, first.err);
  EXPECT_EQ(readTextFile(log + ".1"), firstLog);
  EXPECT_EQ(withoutStamps(readTextFile(log)), second.out + second.err);
}

TEST(BuildLog, holdsEveryLineThePipeGotAndNeverFailsTheRun) {
  WaitingPort port("line compiled\n");
  const testing_support::Outcome first = testing_support::runProgram(
      testing_support::binPath("vorl_build"), {"--optimize", "--source", port.port}, port.env());
  ASSERT_EQ(first.status, 0) << first.err;
  const testing_support::Outcome second = testing_support::runProgram(
      testing_support::binPath("vorl_build"), {"--optimize", "--source", port.port}, port.env());
  ASSERT_EQ(second.status, 0) << second.err;
  // Both runs appended, each line behind its time stamp.
  EXPECT_EQ(withoutStamps(readTextFile(port.layout.buildDir + "/vorl_build.log")), first.out + second.out);

  // A log that cannot be written changes nothing of the run.
  fs::remove(port.layout.buildDir + "/vorl_build.log");
  writeTextFile(port.layout.buildDir + "/vorl_build.log/keep", "x");
  writeTextFile(port.layout.buildDir + "/vorlRuntime/config/vu_learn/vu1_learn_q.bin", "q");
  const testing_support::Outcome unwritable = testing_support::runProgram(
      testing_support::binPath("vorl_build"), {"--optimize", "--source", port.port}, port.env());
  EXPECT_EQ(unwritable.status, 0) << unwritable.err;
  EXPECT_EQ(unwritable.out, first.out);
  EXPECT_EQ(unwritable.err, "");
}

#ifndef _WIN32

struct TerminalRun {
  int status = -1;
  std::string screen;  // standard output and error as the terminal received them
};

// Runs a program on a new pseudo-terminal of the given size, as its
// controlling terminal and its three standard streams.
// Ctrl+C is typed into the terminal once something exists at `ctrlCWhen`
// (when it is not empty).
TerminalRun runInTerminal(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int columns,
                          const std::string& ctrlCWhen = "") {
  // Everything the child needs is made before fork: only exec follows there.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("NO_COLOR=", 0) != 0 && text.rfind("TERM=", 0) != 0) environment.push_back(text);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 24;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  TerminalRun run;
  if (pid < 0) return run;
  std::thread typist;
  if (!ctrlCWhen.empty())
    typist = std::thread([&ctrlCWhen, master] {
      // The terminal turns the key into SIGINT for its foreground group.
      if (testing_support::waitForText(ctrlCWhen)) {
        EXPECT_EQ(::write(master, "\x03", 1), 1);
      }
    });
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.screen.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the last writer is gone
    }
  }
  if (typist.joinable()) typist.join();
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(ConsoleTerminal, aFloodOfToolLinesStaysAFewLinesOnScreen) {
  WaitingPort port("line starting\nlines 100000 30\nline finishing\n");
  std::vector<std::string> env = port.env();
  env.push_back("TERM=xterm");
  const TerminalRun run =
      runInTerminal(testing_support::binPath("vorl_build"), {"--optimize", "--source", port.port}, env, 80);
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("Compiling the VU programs recorded during play"), std::string::npos)
      << run.screen;
  EXPECT_NE(run.screen.find("1 new recording(s) from play\r\n"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Ready"), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find("progress "), std::string::npos) << run.screen;
  // The heading, two messages and "Ready": nothing of the 100,000 lines but the status line.
  EXPECT_EQ(count(run.screen, '\n'), 4U) << run.screen;
  EXPECT_LT(run.screen.size(), 100000U);
  // The log kept them all.
  const std::string log = readTextFile(port.layout.buildDir + "/vorl_build.log");
  EXPECT_GE(count(log, '\n'), 100000U);
}

TEST(ConsoleTerminal, aFailureShowsTheLastLinesAndNamesTheLog) {
  WaitingPort port("lines 500 20\nline \x1b[31mfatal: vu1p_12 cannot be decoded\nexit 2\n");
  std::vector<std::string> env = port.env();
  env.push_back("TERM=xterm");
  const TerminalRun run =
      runInTerminal(testing_support::binPath("vorl_build"), {"--optimize", "--source", port.port}, env, 80);
  EXPECT_EQ(run.status, 1);
  const std::string log = (fs::path(port.layout.buildDir) / "vorl_build.log").string();
  const std::size_t fatal = run.screen.find("fatal: vu1p_12 cannot be decoded");
  const std::size_t error = run.screen.find("error: the VU programs could not be compiled\r\n");
  const std::size_t named = run.screen.find("The whole output is in " + log + "\r\n");
  ASSERT_NE(fatal, std::string::npos) << run.screen;
  EXPECT_LT(fatal, error);
  EXPECT_LT(error, named) << run.screen;
  EXPECT_EQ(run.screen.find("\x1b[31m"), std::string::npos);  // the tool's colours stay in the log
  // The 30 lines before the failure: 29 of the 500, then the fatal one.
  EXPECT_LT(count(run.screen, '\n'), 40U) << run.screen;
  EXPECT_GE(count(run.screen, '\n'), 32U) << run.screen;
}

TEST(ConsoleTerminal, aBuildShowsItsStagesNotesTheFirstTimeAndItsFailure) {
  testing_support::FakePort fake("lines 3000 30\nline configure: fatal\nexit 3\n");
  const std::vector<std::string> args{"--prepare", "--game", fake.image, "--source",
                                      fake.port,   "--id",   "ryn"};
  const std::string note = "A compiler, CMake and Ninja, fetched once";
  for (const bool builtBefore : {false, true}) {
    if (builtBefore) writeTextFile(fake.port + "/build/.vorl-built", fake.image + "\nryn\n\n");
    const TerminalRun run = runInTerminal(testing_support::binPath("vorl_build"), args, {"TERM=xterm"}, 100);
    EXPECT_EQ(run.status, 1);
    const std::size_t compiler = run.screen.find("[1/8] Compiler");
    const std::size_t tools = run.screen.find("[2/8] Tools");
    const std::size_t fatal = run.screen.find("configure: fatal\x1b[0m\r\n");
    const std::size_t error = run.screen.find(
        "error: the build did not finish: configuring the build failed (exit 3). Everything it printed is in "
        "the log.\r\n");
    const std::size_t named = run.screen.find("The whole output is in " + fake.port);
    ASSERT_NE(compiler, std::string::npos) << run.screen;
    EXPECT_LT(compiler, tools);
    EXPECT_LT(tools, fatal);
    EXPECT_LT(fatal, error) << run.screen;
    EXPECT_LT(error, named) << run.screen;
    EXPECT_EQ(run.screen.find(note) != std::string::npos, !builtBefore) << run.screen;
    EXPECT_EQ(run.screen.find("progress "), std::string::npos);
    EXPECT_LT(count(run.screen, '\n'), 60U) << run.screen;
  }
}

// A port whose build reaches its compiles with the port's own tools in place
// (all tool_helper): CMake's compile of `target` prints Ninja's counts and
// then does what `then` says.
struct CompilingPort : testing_support::FakePort {
  CompilingPort(const std::string& target, const std::string& then) : FakePort(cmakeScript(target, then)) {
    install(layout.discTool, "when $1 check line boot hash: " + std::string(kBootHash) +
                                 "\nwhen $1 extract write $3/SLUS_900.11 elf\n");
    install(layout.recompiler, "write build/generated/a.cpp a\n");
    install(layout.vuCompiler, "");
  }
  // `then` may name the build folder as $2.
  static std::string cmakeScript(const std::string& target, const std::string& then) {
    std::string script;
    for (const char* line :
         {"[1/3] Building CXX object vorlRuntime/a.cpp.o", "[2/3] Building CXX object vorlRuntime/b.cpp.o"})
      script += "when $4 " + target + " line " + line + "\n";
    // What the compiler cache's log says of the compiles that finished.
    script += "when $4 " + target +
              " write $2/.vorl-compiler-cache # a.cpp\\ncache_miss\\n# b.cpp\\ncache_miss\\n\n";
    for (std::size_t start = 0; start < then.size();) {
      const std::size_t end = std::min(then.find('\n', start), then.size());
      script += "when $4 " + target + " " + then.substr(start, end - start) + "\n";
      start = end + 1;
    }
    return script;
  }
  std::vector<std::string> env() const {
    return {"TERM=xterm", "VORL_COMPILER_CACHE=on", "XDG_CONFIG_HOME=" + tmp / "cfg",
            "XDG_CACHE_HOME=" + tmp / "cache"};
  }
  std::vector<std::string> args() const {
    return {"--prepare", "--game", image, "--source", port, "--id", "ryn"};
  }
};

// Ctrl+C in the tools' compile and in the port's: the stop's line and the
// next build's, nothing of Ninja's counts, nothing that failed.
TEST(ConsoleTerminal, aStopInACompileSaysSoAndWhatTheNextBuildDoes) {
  const struct {
    const char* target;
    const char* heading;
    const char* stage;
  } cases[] = {
      {"elfmill", "[2/8] Tools", "Tools"},
      {"ps2EntryRunner", "[7/8] Compile the port", "Compile the port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    CompilingPort port(c.target, "pid $2/compiling\nforever");
    const TerminalRun run = runInTerminal(testing_support::binPath("vorl_build"), port.args(), port.env(),
                                          100, port.layout.buildDir + "/compiling");
    EXPECT_EQ(run.status, 130) << run.screen;
    const std::size_t heading = run.screen.find(c.heading);
    const std::size_t stopped = run.screen.find("The build was stopped: you pressed Ctrl+C\r\n");
    const std::size_t next = run.screen.find("The next build starts \"" + std::string(c.stage) +
                                             "\" again and compiles clean, taking the 2 files compiled "
                                             "before the stop from the compiler cache.\r\n");
    ASSERT_NE(heading, std::string::npos) << run.screen;
    EXPECT_LT(heading, stopped) << run.screen;
    EXPECT_LT(stopped, next) << run.screen;
    for (const char* absent : {"[1/3]", "[2/3]", "failed", "error:", "The whole output"})
      EXPECT_EQ(run.screen.find(absent), std::string::npos) << absent << " in " << run.screen;
    // The log keeps Ninja's counts and both lines.
    const std::string log = readTextFile(port.layout.buildDir + "/vorl_build.log");
    EXPECT_NE(log.find("[2/3] Building CXX object vorlRuntime/b.cpp.o\n"), std::string::npos) << log;
    EXPECT_NE(log.find("error: the build was stopped: you pressed Ctrl+C\n"), std::string::npos) << log;
  }
}

// A compile error: the lines that say what went wrong, Ninja's counts left out.
TEST(ConsoleTerminal, aCompileErrorShowsItsLinesWithoutNinjasCounts) {
  CompilingPort port("ps2EntryRunner",
                     "line FAILED: vorlRuntime/b.cpp.o\nline g++ -c b.cpp -o vorlRuntime/b.cpp.o\n"
                     "line b.cpp:3:1: error: 'x' was not declared in this scope\n"
                     "line [3/3] Building CXX object vorlRuntime/c.cpp.o\n"
                     "line ninja: build stopped: subcommand failed.\nexit 1");
  const TerminalRun run = runInTerminal(testing_support::binPath("vorl_build"), port.args(), port.env(), 100);
  EXPECT_EQ(run.status, 1) << run.screen;
  std::size_t at = run.screen.find("[7/8] Compile the port");
  for (const char* line :
       {"FAILED: vorlRuntime/b.cpp.o", "g++ -c b.cpp -o vorlRuntime/b.cpp.o",
        "b.cpp:3:1: error: 'x' was not declared in this scope", "ninja: build stopped: subcommand failed.",
        "error: the build did not finish: compiling the port failed (exit 1).", "The whole output is in "}) {
    ASSERT_NE(at, std::string::npos) << run.screen;
    at = run.screen.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << " in " << run.screen;
  }
  for (const char* absent : {"[1/3]", "[2/3]", "[3/3]", "was stopped"})
    EXPECT_EQ(run.screen.find(absent), std::string::npos) << absent << " in " << run.screen;
}

TEST(ConsoleTerminal, aDownloadShowsItsBytesRateAndTimeLeftAndTheLogKeepsAFewLines) {
  if (std::system("command -v curl tar >/dev/null") != 0) GTEST_SKIP() << "needs curl and tar";
  TempDir tmp;
  // About 5 MB, which the server sends at some 2 MB/s.
  writeTextFile(tmp / "stage/tool/data", std::string(5 * 1000 * 1000, 'd'));
  ASSERT_EQ(std::system(("mkdir -p '" + tmp.path() + "/server/v1' && cd '" + tmp.path() +
                         "/stage' && tar -cf '" + tmp.path() + "/server/v1/tool.tar' tool")
                            .c_str()),
            0);
  const std::string archive = tmp / "server/v1/tool.tar";
  testing_support::DownloadServer server(tmp / "server");
  if (!server.running()) GTEST_SKIP() << "needs python3 for the test server";
  const std::string port = tmp / "src";
  writeTextFile(port + "/games/ryn/game.toml", "");
  const TerminalRun run = runInTerminal(
      testing_support::binPath("download_probe"),
      {port, server.address("slow"), "v1/tool.tar", "tool.tar", platform::fileSha256(archive), "tool/data"},
      {"TERM=xterm", "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"}, 100);
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("fetching Tool, once\r\n"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("unpacking Tool\r\n"), std::string::npos) << run.screen;
  // The status line, rewritten in place: the archive, bytes of the total, rate and time left.
  bool shown = false;
  for (const std::string& text : statusTexts(run.screen))
    shown = shown ||
            (text.find("tool.tar: ") != std::string::npos && text.find(" of 5.0 MB, ") != std::string::npos &&
             text.find(" MB/s, ") != std::string::npos && text.find(" s left") != std::string::npos);
  EXPECT_TRUE(shown) << run.screen;
  // Heading, two messages and "Ready": the download took no line of its own.
  EXPECT_EQ(count(run.screen, '\n'), 4U) << run.screen;

  // The log: a line at some tenths and the final size, no meter.
  const std::string log = readTextFile(port + "/build/vorl_build.log");
  EXPECT_EQ(log.find('\r'), std::string::npos);
  std::size_t tenths = 0;
  for (std::size_t at = log.find(" % ("); at != std::string::npos; at = log.find(" % (", at + 1)) ++tenths;
  EXPECT_GE(tenths, 1U) << log;
  EXPECT_LE(tenths, 9U) << log;
  EXPECT_NE(
      log.find("tool.tar: " + std::to_string(std::filesystem::file_size(archive)) + " bytes received\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(" left"), std::string::npos) << log;
  EXPECT_LT(count(log, '\n'), 20U) << log;
}

TEST(ConsoleTerminal, plainLinesWithoutEscapesWhereTheyAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    int columns;
  };
  const Case cases[] = {
      {"NO_COLOR", {"TERM=xterm", "NO_COLOR=1"}, 80},
      {"a dumb terminal", {"TERM=dumb"}, 80},
      {"a window too narrow", {"TERM=xterm"}, 19},
      {"a window of unknown width", {"TERM=xterm"}, 0},
  };
  for (const Case& c : cases) {
    WaitingPort port("line \x1b[1mbold\x1b[0m start\nlines 20000 30\nline finishing\n");
    std::vector<std::string> env = port.env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    const TerminalRun run = runInTerminal(testing_support::binPath("vorl_build"),
                                          {"--optimize", "--source", port.port}, env, c.columns);
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(run.screen.find('\x1b'), std::string::npos) << c.what << run.screen;
    EXPECT_NE(run.screen.find("Compiling the VU programs recorded during play\r\n"), std::string::npos);
    EXPECT_NE(run.screen.find("\r\nReady in "), std::string::npos) << run.screen;
    EXPECT_LT(count(run.screen, '\n'), 10U) << run.screen;
  }
}

#else

TEST(ConsoleTerminal, needsAPseudoTerminal) {
  GTEST_SKIP()
      << "a console window cannot be made and read under Wine; the view is tested on a recording screen";
}

#endif

}  // namespace
