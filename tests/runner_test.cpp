/*
 * Runs tools through builder::runTool and checks the exit result, the lines delivered, the child
 * id and what is left running afterwards. The tools are copies of one helper program that carries
 * out a small script, so a test can decide when its tool prints, waits, starts a grandchild or
 * exits. Facts about the child come back through files it writes: its arguments, folder,
 * environment or process id. Where timing matters, files such as "go" and "ready" put both sides
 * in step, with time limits as a backstop. A few tests call the quoting, environment and message
 * functions directly, without starting anything.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "builder/operations.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "platform/executables.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::scriptOperand;
using testing_support::TempDir;
using testing_support::waitUntil;

#ifdef _WIN32
// An ordinary constant instead of an #ifdef at each use, so the expectations for both platforms
// are compiled on either one.
const bool windows = true;
#else
const bool windows = false;
#endif

// The result starts at -2 so that an Outcome that was not filled in is told apart from the
// runner's own -1.
struct Outcome {
  int result = -2;
  std::vector<std::string> lines;
};

// A generous limit, only so that a broken runner fails the test rather than hanging it.
constexpr int noHang = 60;

// Each call has its own childPid, so runs on different threads do not share an id. The id must be
// back at 0 once the run returns: builder::stop acts on whatever id it finds there, and a stale
// one might by then belong to another process.
Outcome runTool(const std::vector<std::string>& args, int timeoutSeconds = noHang,
                const std::string& workDir = "", const std::vector<std::string>& extraEnv = {}) {
  Outcome run;
  std::atomic<int> childPid{0};
  run.result = builder::runTool(
      args, workDir, extraEnv, [&run](const std::string& line) { run.lines.push_back(line); }, childPid,
      timeoutSeconds);
  EXPECT_EQ(childPid.load(), 0);
  return run;
}

using testing_support::endsSoon;
using testing_support::pidIn;

class ToolRunner : public ::testing::Test {
 protected:
  // A copy of the helper that runs `script` (see tests/tool_helper.cpp).
  std::string tool(const std::string& script, const std::string& name = "tool") {
    // Installing under the same name again replaces the earlier tool, which suits the loops over
    // cases. Tools that run at the same time need different names.
    return testing_support::installHelper(dir / name, script);
  }
  std::string path(const std::string& name) const { return dir / name; }
  TempDir dir;
};

TEST(ToolRunnerQuoting, QuotesAsTheRuntimeParses) {
  const struct {
    std::string argument, quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\" now", "\"say \\\"hi\\\" now\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed\vtab", "line\nfeed\vtab"},
      {"a\\b c", "\"a\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quoteArgument(c.argument), c.quoted) << c.argument;
  EXPECT_EQ(platform::commandLine({"C:\\tools\\cmake.exe", "", "-S", "my dir"}),
            "C:\\tools\\cmake.exe \"\" -S \"my dir\"");
}

// With the last argument true, names match whatever their case. The extras remove inherited
// entries of the same name and are then appended in order, but do not replace each other: A=0 goes
// while A=1 and A=2 both stay. A name may begin with "=", so "=C:" is a name of its own and
// differs from "=D:".
TEST(ToolRunnerEnvironment, ExtraEntriesReplaceAndFollowInherited) {
  const std::vector<std::string> inherited{"Path=C:\\old", "=C:=C:\\work", "=D:=D:\\", "HOME=/h", "A=0"};
  EXPECT_EQ(platform::mergeEnvironment(inherited, {"PATH=C:\\new", "A=1", "A=2", "=C:=C:\\else"}, true),
            (std::vector<std::string>{"=D:=D:\\", "HOME=/h", "PATH=C:\\new", "A=1", "A=2", "=C:=C:\\else"}));
  // POSIX names differ by case.
  EXPECT_EQ(platform::mergeEnvironment({"Path=x", "PATH=y", "EMPTY"}, {"PATH=z", "EMPTY=now"}, false),
            (std::vector<std::string>{"Path=x", "PATH=z", "EMPTY=now"}));
  EXPECT_EQ(platform::mergeEnvironment(inherited, {}, true), inherited);
  // Entries without "=" remove: a name, or every name with a prefix, and are not passed on.
  const std::vector<std::string> player{"CCACHE_DIR=/mine", "ccache_prefix=x", "CCACHE=1", "CC=gcc",
                                        "HOME=/h"};
  // CCACHE=1 stays because the prefix includes the underscore, and ccache_prefix stays because
  // case counts here. The removal applies to inherited entries alone, so the CCACHE_DIR given
  // beside it is kept although it fits the pattern.
  EXPECT_EQ(
      platform::mergeEnvironment(player, {"CCACHE_*", "CCACHE_DIR=/ours"}, false),
      (std::vector<std::string>{"ccache_prefix=x", "CCACHE=1", "CC=gcc", "HOME=/h", "CCACHE_DIR=/ours"}));
  // Ignoring case, the same prefix now takes ccache_prefix away as well.
  EXPECT_EQ(platform::mergeEnvironment(player, {"CCACHE_*"}, true),
            (std::vector<std::string>{"CCACHE=1", "CC=gcc", "HOME=/h"}));
  // A bare "*" is not a prefix that fits everything: just HOME is removed.
  EXPECT_EQ(platform::mergeEnvironment(player, {"HOME", "*"}, false),
            (std::vector<std::string>{"CCACHE_DIR=/mine", "ccache_prefix=x", "CCACHE=1", "CC=gcc"}));
}

TEST_F(ToolRunner, ArgumentsArriveExactlyAsPassed) {
  const std::string records = path("args.txt");
  // These strain the quoting where it is most easily got wrong: backslashes before a quote or at
  // the end, an empty argument, and blanks at both ends.
  const std::vector<std::string> awkward{"two words", "tab\there",   "in\"ner",    "back\\\\\"quote",
                                         "ends\\\\",  "blank end\\", "",           "C:\\dir\\",
                                         "\"",        "\\\\\\",      "\"quoted\"", "  lead and trail  "};
  std::vector<std::string> args{tool("args " + scriptOperand(records))};
  args.insert(args.end(), awkward.begin(), awkward.end());
  EXPECT_EQ(runTool(args).result, 0);
  const auto got = testing_support::readArgRecords(records);
  // One start must leave one record; the check also guards the access to got[0] below.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], awkward);
}

TEST_F(ToolRunner, WorkingFolderAndEmptyInput) {
  const std::string work = path("work dir");
  fs::create_directories(work);
  const std::string cwd = path("cwd.txt"), input = path("stdin.txt");
  EXPECT_EQ(
      runTool({tool("cwd " + scriptOperand(cwd) + "\nstdin " + scriptOperand(input))}, noHang, work).result,
      0);
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(testing_support::readTextFile(cwd), work, ec))
      << testing_support::readTextFile(cwd);
  // Existence is checked separately, so that an empty input is not mistaken for a helper that
  // wrote no file. That the run ended at all shows that the tool met the end of its input instead
  // of waiting for it.
  EXPECT_TRUE(fs::exists(input));
  EXPECT_EQ(testing_support::readTextFile(input), "");

  // No folder given: the runner's own.
  EXPECT_EQ(runTool({tool("cwd " + scriptOperand(cwd))}).result, 0);
  EXPECT_TRUE(fs::equivalent(testing_support::readTextFile(cwd), fs::current_path(), ec));
}

TEST_F(ToolRunner, ExtraEnvironmentEntries) {
  const std::string file = path("env.txt");
  // The tool is started by its full path, so replacing PATH does not keep it from being found. The
  // repeated name checks that both entries are passed on.
  const std::vector<std::string> extra{"PATH=" + dir.path(), "VORL_TEST_ONE=1", "VORL_TEST_DUP=first",
                                       "VORL_TEST_DUP=second"};
  EXPECT_EQ(runTool({tool("env " + scriptOperand(file))}, noHang, "", extra).result, 0);
  std::vector<std::string> entries;
  std::istringstream text(testing_support::readTextFile(file));
  for (std::string line; std::getline(text, line);) entries.push_back(line);
  ASSERT_GT(entries.size(), extra.size());
  // The extra entries close the block, in order; before them come the
  // inherited ones. Wine adds its own few to every process it starts.
  while (windows && !entries.empty() &&
         (entries.back().rfind("WINE", 0) == 0 || entries.back().rfind("SystemDrive=", 0) == 0 ||
          entries.back().rfind("SystemRoot=", 0) == 0))
    entries.pop_back();
  // Checked again because the loop above may have removed entries; stepping back from end() by
  // extra.size() is valid only while at least that many are left.
  ASSERT_GT(entries.size(), extra.size());
  EXPECT_EQ(
      std::vector<std::string>(entries.end() - static_cast<std::ptrdiff_t>(extra.size()), entries.end()),
      extra);
  int paths = 0;
  for (const std::string& entry : entries) {
    // The search starts at the second character so that an entry such as "=C:=C:\work" yields the
    // name "=C:" and not an empty one.
    std::string name = entry.substr(0, entry.find('=', 1));
    if (windows)
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PATH") ++paths;
  }
  EXPECT_EQ(paths, 1) << "the extra PATH replaces the inherited one (Path on Windows)";
}

// Lines are cut at line feeds, trimmed, and dropped when nothing is left; a lone carriage return
// does not end a line, so a progress meter stays in one piece. Output that arrives in parts is
// joined: "par", a pause and "tial" give "partial". Standard output and error share one stream,
// which is why "next" and " end" form a single line.
TEST_F(ToolRunner, OutputIsCutIntoTrimmedLines) {
  const struct {
    std::string script;
    std::vector<std::string> lines;
  } cases[] = {
      {"out one\\r\\ntwo\\n\\n   \\nthree", {"one", "two", "three"}},
      {"out \\t padded \\r\\n\\tx y \\n", {"padded", "x y"}},
      {"out 10%\\r20%\\r30%\\n", {"10%\r20%\r30%"}},
      {"out \\n\\n \\r\\n\\t\\n", {}},
      {"", {}},
      {"out par\nsleep 50\nout tial\\nnext\nsleep 50\nerr  end", {"partial", "next end"}},
      {"line to output\nerr to error\\n\nline output again", {"to output", "to error", "output again"}},
  };
  for (const auto& c : cases) {
    const Outcome run = runTool({tool(c.script)});
    EXPECT_EQ(run.result, 0) << c.script;
    EXPECT_EQ(run.lines, c.lines) << c.script;
  }
}

TEST_F(ToolRunner, LinesArriveWhileTheToolRuns) {
  // The tool goes on only once its first line has been delivered.
  const std::string go = path("go");
  std::vector<std::string> lines;
  std::atomic<int> childPid{0};
  // If lines were held back until the tool ended, "go" would not be written, the tool would wait
  // on, and the time limit would turn the result into -1.
  const int result = builder::runTool(
      {tool("line ready\nawait " + scriptOperand(go) + "\nline done")}, "", {},
      [&](const std::string& line) {
        lines.push_back(line);
        if (line == "ready") testing_support::writeTextFile(go, "");
      },
      childPid, noHang);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "done"}));
}

TEST_F(ToolRunner, MuchOutput) {
  std::atomic<int> childPid{0};
  // 50 MiB read and dropped: the tool must not stall on a full pipe. The
  // Windows reader pauses 50 ms whenever it has caught up, which under Wine on
  // a busy machine takes this past a minute; a stalled tool would never end.
  EXPECT_EQ(builder::runTool({tool("lines 655360 80\nexit 7")}, "", {}, nullptr, childPid, 600), 7);

  long count = 0;
  bool allEqual = true;
  // The 80 bytes of a line include its feed, which leaves 79 characters to compare.
  const std::string expected(79, 'x');
  EXPECT_EQ(builder::runTool(
                {tool("lines 50000 80\nout tail")}, "", {},
                [&](const std::string& line) {
                  // The counter goes up for "tail" too, but that last line is left out of the
                  // comparison; hence 50001 lines in the end.
                  if (++count <= 50000) allEqual = allEqual && line == expected;
                },
                childPid, noHang),
            0);
  EXPECT_EQ(count, 50001);
  EXPECT_TRUE(allEqual);
}

// A tool that never prints a line feed (or redraws a meter with carriage
// returns only) reaches the caller in bounded pieces, every byte kept, and a
// piece never ends inside a UTF-8 character.
TEST_F(ToolRunner, EndlessLineArrivesInPieces) {
  constexpr std::size_t mib = builder::maxToolLine;
  // Ties the sizes below to the limit: should maxToolLine change, the build stops here.
  static_assert(mib == 1024 * 1024);
  const struct {
    std::string script;
    std::vector<std::size_t> sizes;
    std::string secondStart;
  } cases[] = {
      {"bulk " + std::to_string(3 * mib + mib / 2), {mib, mib, mib, mib / 2}, "x"},
      {"bulk " + std::to_string(mib) + "\nline", {mib}, ""},
      {"bulk " + std::to_string(mib + 1) + "\nline\nline short", {mib, 1, 5}, "x"},
      // The cut would fall between the two bytes of an e with an acute accent.
      {"bulk " + std::to_string(mib - 1) + "\nout \\xc3\\xa9\nbulk 9", {mib - 1, 11}, "\xc3\xa9x"},
  };
  // A line of 3.5 MiB comes as three full pieces and a half one. A line of exactly 1 MiB gives one
  // piece, with no empty piece after it; one byte more gives a second piece of 1. In the last case
  // the first piece ends one byte early, at 1 MiB minus 1, and the two bytes of the character move
  // to the next piece: 2 + 9 = 11.
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::string secondStart;
    std::atomic<int> childPid{0};
    EXPECT_EQ(builder::runTool(
                  {tool(c.script)}, "", {},
                  [&](const std::string& line) {
                    // The size is still 1 before this piece is added, so this is the second piece.
                    if (sizes.size() == 1) secondStart = line.substr(0, c.secondStart.size());
                    sizes.push_back(line.size());
                  },
                  childPid, noHang),
              0);
    EXPECT_EQ(sizes, c.sizes) << c.script;
    EXPECT_EQ(secondStart, c.secondStart) << c.script;
  }
}

TEST_F(ToolRunner, CapturingKeepsEveryLineWithItsFeed) {
  std::atomic<int> childPid{0};
  std::vector<std::string> lines;
  // Filled beforehand to show that runCapturing starts from an empty text rather than appending to
  // what it is given.
  std::string captured = "left over";
  EXPECT_EQ(builder::runCapturing(
                {tool("out a\\r\\nb\\n\\n  c  \nexit 3")}, "",
                [&](const std::string& line) { lines.push_back(line); }, childPid, captured),
            3);
  // The captured text holds the trimmed lines, each closed by one line feed: CR LF becomes LF, the
  // blank line is gone, and the unfinished "  c  " gains a feed.
  EXPECT_EQ(captured, "a\nb\nc\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));

  // Without a callback the text is still captured.
  EXPECT_EQ(builder::runCapturing({tool("line only")}, "", nullptr, childPid, captured), 0);
  EXPECT_EQ(captured, "only\n");

  const std::string missing = path("missing");
  // A failed start also leaves its message in the captured text, so a caller that looks only there
  // still learns the reason.
  EXPECT_EQ(builder::runCapturing({missing}, "", nullptr, childPid, captured), 127);
  EXPECT_EQ(captured.rfind("could not start " + missing + " (", 0), 0u) << captured;
  EXPECT_EQ(captured.back(), '\n');
}

TEST_F(ToolRunner, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  };
  std::vector<Case> cases{{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"line x", 0}};
  if (windows) {
    cases.push_back({"exit -2", -2});  // codes from 0x80000000 up read negative
  } else {
    // Death by a signal is reported as 128 plus the signal's number, as shells do, so 15 gives
    // 143.
    cases.push_back({"raise 15", 128 + 15});
    cases.push_back({"raise 9", 128 + 9});
  }
  for (const Case& c : cases) EXPECT_EQ(runTool({tool(c.script)}).result, c.code) << c.script;
  // With no program to run the result is -1, the same value a run past its time limit gives.
  EXPECT_EQ(runTool({}).result, -1);
}

TEST_F(ToolRunner, ProgramThatCannotStart) {
  // The suffix makes Windows try to load the file, so that its content is what gets refused. On
  // POSIX the refusal comes from the file not being executable.
  const std::string notAProgram = path("text" + std::string(platform::executableSuffix()));
  testing_support::writeTextFile(notAProgram, "just text\n");
  // This program is sound; the last case fails solely because of its working folder. That gives
  // 126 and not 127, though on POSIX the reason reads the same as for a missing program.
  const std::string helper = tool("exit 0");
  const struct {
    std::string program, workDir;
    int code;
    std::string reason;
  } cases[] = {
      {"vorl-no-such-program", "", 127, windows ? "Windows error 2" : "No such file or directory"},
      // Windows gives error 3 here, Wine error 2: both read as not found.
      {path("no/such/dir/tool"), "", 127, windows ? "Windows error " : "No such file or directory"},
      {notAProgram, "", 126, windows ? "Windows error 193" : "Permission denied"},
      {helper, path("no such folder"), 126, windows ? "Windows error 267" : "No such file or directory"},
  };
  for (const auto& c : cases) {
    std::atomic<int> childPid{0};
    std::vector<std::string> lines;
    // The thread is noted so that the callback can show it runs on the caller's own thread, even
    // for the message about a failed start.
    const auto caller = std::this_thread::get_id();
    bool onCaller = false;
    const int result = builder::runTool(
        {c.program, "arg"}, c.workDir, {},
        [&](const std::string& line) {
          lines.push_back(line);
          onCaller = std::this_thread::get_id() == caller;
        },
        childPid, noHang);
    EXPECT_EQ(result, c.code) << c.program;
    const std::string expected = "could not start " + c.program + " (" + c.reason;
    ASSERT_EQ(lines.size(), 1u) << c.program;
    // A reason that ends in a blank stands for an error number left open; 2 and 3 are both
    // accepted there.
    if (c.reason.back() == ' ')
      EXPECT_TRUE(lines[0] == expected + "2)" || lines[0] == expected + "3)") << lines[0];
    else
      EXPECT_EQ(lines[0], expected + ")");
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(childPid.load(), 0);
  }
}

// 127 has its own sentence, about a program that was not found. A positive code is shown as a
// number, while 0 and -1 are left out of the text.
TEST(ToolRunnerFailureLine, Texts) {
  const struct {
    int result;
    std::string line;
  } cases[] = {
      {127,
       "cmake failed - the program is not installed, or not on PATH. Everything it printed is in the log."},
      {2, "cmake failed (exit 2). Everything it printed is in the log."},
      {0, "cmake failed. Everything it printed is in the log."},
      {-1, "cmake failed. Everything it printed is in the log."},
  };
  for (const auto& c : cases) EXPECT_EQ(builder::failureLine("cmake", c.result), c.line);
}

TEST_F(ToolRunner, GrandchildEndsWithTheTool) {
  const std::string grandchild = path("grandchild.pid");
  // The grandchild holds the output pipe open: the run must not wait for it.
  const Outcome run =
      runTool({tool("spawn " + scriptOperand(grandchild) + " forever\nline leaving\nexit 4")});
  EXPECT_EQ(run.result, 4);
  EXPECT_EQ(run.lines, std::vector<std::string>{"leaving"});
  const long pid = pidIn(grandchild);
  // Without a real id the check below would prove nothing about the grandchild.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(endsSoon(pid));
}

// The closed output reaches its end while the tool still runs. The 9 can be known only if the
// runner goes on to wait for the process itself.
TEST_F(ToolRunner, ToolThatClosesItsOutputIsStillWaitedFor) {
  const Outcome run = runTool({tool("line before\nclose\nsleep 300\nexit 9")});
  EXPECT_EQ(run.result, 9);
  EXPECT_EQ(run.lines, std::vector<std::string>{"before"});
}

TEST_F(ToolRunner, TimeLimitEndsTheWholeJob) {
  // The tool has to print both lines and start its grandchild before the
  // limit; on a loaded machine, or under Wine, starting processes can take
  // longer than a second, so the limit grows until it has.
  const std::vector<std::string> all{"early", "late"};
  bool complete = false;
  for (const int limit : {1, 4, 15}) {
    // Names differ per round so that a round cannot read the ids an earlier one left behind.
    const std::string name = "tool" + std::to_string(limit);
    const std::string self = path(name + ".pid"), grandchild = path(name + ".grandchild.pid");
    const Outcome run = runTool({tool("pid " + scriptOperand(self) + "\nline early\nspawn " +
                                          scriptOperand(grandchild) + " forever\nline late\nforever",
                                      name)},
                                limit);
    EXPECT_EQ(run.result, -1);
    // Whatever the tool printed before the limit is delivered.
    ASSERT_LE(run.lines.size(), all.size());
    // A shorter list is fine as long as it is the beginning of the expected one. The size was
    // checked first because this form of std::equal reads as many elements of the second list as
    // the first one has.
    EXPECT_TRUE(std::equal(run.lines.begin(), run.lines.end(), all.begin())) << run.lines.size();
    // The tool is gone, so its files are final; nothing it started survives.
    for (const std::string& file : {self, grandchild}) {
      const long pid = std::atol(testing_support::readTextFile(file).c_str());
      // If the limit struck before an id was written, the text converts to 0 and there is no
      // process to look for.
      if (pid > 0) {
        EXPECT_TRUE(endsSoon(pid)) << file;
      }
    }
    complete = run.lines == all;
    if (complete) break;
  }
  EXPECT_TRUE(complete) << "the tool never got as far as its grandchild";
}

TEST_F(ToolRunner, StopEndsOneRunAndItsDescendants) {
  const std::string self = path("tool.pid"), grandchild = path("grandchild.pid"), go = path("go");
  const std::string otherPid = path("other.pid"), ownGroup = path("own-group.pid"), ready = path("ready");
  // One grandchild in a process group of its own, as Ninja runs a compiler
  // (Windows: one more in the job).
  const std::string stopped =
      tool("pid " + scriptOperand(self) + "\nspawn " + scriptOperand(grandchild) + " forever\nspawn " +
               scriptOperand(ownGroup) + " setpgid;write " + scriptOperand(ready) + " x;forever\nawait " +
               scriptOperand(ready) + "\nline started\nforever",
           "stopped");
  // This tool waits for "go", which is written only after all the stops below, so it is still
  // running when they happen.
  const std::string other = tool(
      "pid " + scriptOperand(otherPid) + "\nawait " + scriptOperand(go) + "\nline other\nexit 6", "other");

  // A second run on its own childPid, running all along, must not notice.
  Outcome otherRun;
  std::thread otherThread([&] { otherRun = runTool({other}); });
  // Not an ASSERT: that would leave the function while otherThread is still joinable, and
  // destroying such a thread ends the whole program.
  EXPECT_GT(pidIn(otherPid), 0);

  std::atomic<int> childPid{0};
  std::atomic<bool> started{false};
  std::atomic<int> idSeen{0};
  std::thread stopper([&] {
    // Should the tool fail to get that far, this thread gives up and the run ends by its own time
    // limit.
    if (!waitUntil([&] { return started.load(); })) return;
    // Read before the stop, because the runner sets childPid back to 0 when the run is over.
    idSeen = childPid.load();
    builder::stop(childPid);
  });
  std::vector<std::string> lines;
  const int result = builder::runTool(
      {stopped}, "", {},
      [&](const std::string& line) {
        lines.push_back(line);
        // The tool prints this after it has spawned both grandchildren and the one in its own
        // group has written "ready", so that one has already changed its group when the stop
        // comes.
        if (line == "started") started = true;
      },
      childPid, noHang);
  stopper.join();
  // A stopped run gives 1, unlike the -1 of the time limit.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"started"});
  EXPECT_EQ(childPid.load(), 0);
  const long tool = pidIn(self), descendant = pidIn(grandchild);
  EXPECT_EQ(idSeen.load(), tool);
  EXPECT_TRUE(endsSoon(tool));
  EXPECT_TRUE(endsSoon(descendant));
  EXPECT_TRUE(endsSoon(pidIn(ownGroup)));

  // A childPid holding 0, or the id of a run that is over, reaches nothing.
  std::atomic<int> empty{0};
  builder::stop(empty);
  std::atomic<int> over{idSeen.load()};
  builder::stop(over);
  testing_support::writeTextFile(go, "");
  otherThread.join();
  // The other tool's own exit code and line show that none of the three stops touched it.
  EXPECT_EQ(otherRun.result, 6);
  EXPECT_EQ(otherRun.lines, std::vector<std::string>{"other"});
}

#ifndef _WIN32

TEST_F(ToolRunner, ChildStartsWithDefaultSignals) {
  const std::string file = path("signals.txt");
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  // Blocked and ignored signals are passed on through fork and exec, so unless they are reset
  // before the program starts, the tool would begin with the settings made here.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  // The word struct is needed because sigaction is also the name of a function.
  struct sigaction ignore {
  }, previousAction{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previousAction), 0);
  const Outcome run = runTool({tool("sigstate " + scriptOperand(file))});
  // Both settings are put back before the expectations, so a failure does not carry them into
  // later tests of this process.
  sigaction(SIGUSR2, &previousAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  EXPECT_EQ(run.result, 0);
  // Labels with no signals after them: nothing is blocked and nothing ignored.
  EXPECT_EQ(testing_support::readTextFile(file), "blocked\nignored\n");
}

#endif

#ifdef __linux__

// Neither the tool nor what it started (a build tool's compilers) outlives a
// vorl_build that is killed outright, also where the compilers run in process
// groups of their own, as Ninja runs them.
TEST_F(ToolRunner, KilledRunnerLeavesNoTool) {
  for (const std::string leave : {"", "setpgid;"}) {
    const std::string self = path("tool.pid"), grandchild = path("grandchild.pid"), ready = path("ready");
    // Both rounds use the same paths. An old id file would name a process of the round before, and
    // an old "ready" would let the tool go on too early.
    for (const std::string& file : {self, grandchild, ready}) {
      std::error_code ec;
      fs::remove(platform::toPath(file), ec);
    }
    // The runner needs a process of its own here, since it is about to be killed and the test has
    // to live on.
    testing_support::Process runner(
        testing_support::binPath("run_tool_probe"),
        {tool("spawn " + scriptOperand(grandchild) + " " + leave + "write " + scriptOperand(ready) +
              " x;forever\nawait " + scriptOperand(ready) + "\npid " + scriptOperand(self) + "\nforever")});
    ASSERT_TRUE(runner.started());
    // The tool writes its id after "ready" has appeared, and the grandchild writes "ready" after
    // any change of group. An id here therefore means that everything is in place for the kill.
    const long pid = pidIn(self);
    const long descendant = pidIn(grandchild);
    // Killed and waited for ahead of the assertions, so that a failing one does not return while
    // the runner is still at work.
    runner.kill();
    runner.wait();
    ASSERT_GT(pid, 0);
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(endsSoon(pid)) << leave;
    EXPECT_TRUE(endsSoon(descendant)) << leave;
  }
}

#endif

}  // namespace
