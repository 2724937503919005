// Programs, arguments, working folders and environment entries whose text is
// not ASCII reach a child as exactly the bytes given, whichever way it is
// started; and vorl_build prints the same bytes in any current folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "builder/operations.h"
#include "builder/runner.h"
#include "platform/for_tests/starts.h"
#include "platform/text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::folderNames;
using testing_support::forScript;
using testing_support::readTextFile;
using testing_support::TempDir;

// Compares the folders themselves rather than their spelling, so a child may report its path in
// another form. The overload taking an error_code answers false instead of throwing, so a name
// garbled on its way, which leads to no folder, fails the expectation and does not abort the test.
bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(platform::toPath(a), platform::toPath(b), ec);
}

// The size test has to come first: the subtraction is unsigned and would wrap for a text shorter
// than the ending, and compare would then throw.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Takes off the carriage return of a CRLF line, so that an entry compares equal whichever line
    // ending the child wrote.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(NonAsciiNames, reachTheChildExactlyThroughEveryStart) {
  TempDir dir;
  for (const std::string& name : folderNames()) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    const std::string work = folder + "/work " + name, learn = folder + "/learn " + name;
    std::error_code ec;
    fs::create_directories(platform::toPath(work), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string records = forScript(folder + "/args.txt"), cwd = forScript(folder + "/cwd.txt"),
                      env = forScript(folder + "/env.txt"), exedir = forScript(folder + "/exedir.txt");
    // Both starts below run this same script. The args file gains a record per start, while the
    // cwd file holds just the latest one, so the order of the checks matters.
    const std::string helper = testing_support::installHelper(
        folder + "/helper", "args " + records + "\ncwd " + cwd + "\nenv " + env + "\nexedir " + exedir);

    // runAndWait: the child starts in the program's folder.
    const std::vector<std::string> arguments{name, "x " + name + " y"};
    ASSERT_EQ(platform::runAndWait(helper, arguments), 0);
    EXPECT_EQ(testing_support::readArgRecords(records), std::vector<std::vector<std::string>>{arguments});
    EXPECT_TRUE(sameFolder(readTextFile(cwd), folder)) << readTextFile(cwd);
    const std::string self = readTextFile(exedir);
    EXPECT_TRUE(sameFolder(self, folder)) << self;
    // An equivalent folder could still be spelled another way; the ending is therefore compared
    // byte for byte as well.
    EXPECT_TRUE(endsWith(self, name)) << self;

    // The tool runner, with a working folder and a learn-pass entry.
    const std::string entry = "VORL_VU1_LEARN=" + learn;
    std::atomic<int> childPid{0};
    std::vector<std::string> lines;
    EXPECT_EQ(builder::runTool(
                  {helper, name}, work, {entry}, [&](const std::string& line) { lines.push_back(line); },
                  childPid, 60),
              0);
    // The helper's script writes to files and prints nothing, so a line here would come from
    // something else, such as a failure to start.
    EXPECT_EQ(lines, std::vector<std::string>{});
    // Two records by now: the two arguments of the first start, then the single name given to the
    // runner.
    EXPECT_EQ(testing_support::readArgRecords(records),
              (std::vector<std::vector<std::string>>{arguments, {name}}));
    EXPECT_TRUE(sameFolder(readTextFile(cwd), work)) << readTextFile(cwd);
    const std::vector<std::string> entries = linesOf(readTextFile(env));
    // Exactly one match shows that the entry arrived unchanged and was not passed twice.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), entry), 1) << readTextFile(env);
  }
}

TEST(NonAsciiNames, vorlBuildPrintsTheSameBytesInAnyCurrentFolder) {
  TempDir dir;
  const std::string program = testing_support::binPath("vorl_build");
  fs::create_directories(platform::toPath(dir / "ascii"));
  // These two runs in an ASCII folder are the reference for the loop below. Their texts must not
  // be empty, or the later comparisons would also hold for a program that prints nothing.
  const testing_support::Outcome help = testing_support::runProgram(program, {"--help"}, {}, dir / "ascii");
  const testing_support::Outcome none = testing_support::runProgram(program, {}, {}, dir / "ascii");
  ASSERT_EQ(help.status, 0);
  ASSERT_FALSE(help.out.empty());
  ASSERT_NE(none.status, 0);
  ASSERT_FALSE(none.err.empty());
  for (const std::string& name : folderNames()) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    fs::create_directories(platform::toPath(folder));
    for (const auto& [args, expected] :
         {std::pair{std::vector<std::string>{"--help"}, help}, std::pair{std::vector<std::string>{}, none}}) {
      const testing_support::Outcome run = testing_support::runProgram(program, args, {}, folder);
      EXPECT_EQ(run.status, expected.status);
      EXPECT_EQ(run.out, expected.out);
      EXPECT_EQ(run.err, expected.err);
    }
  }
}

}  // namespace
