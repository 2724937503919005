// The frame of a build: stage table, plan, set-up after a stopped build, the
// stop marker, and stopping a build from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builder/download.h"
#include "builder/files.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "support.h"

namespace {

using testing_support::FakePort;
using testing_support::forScript;
using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

// What a build sent, gathered from whichever thread sent it.
struct Record {
  std::mutex mutex;
  std::vector<int> steps;
  std::vector<std::string> lines;

  builder::Callbacks callbacks() {
    builder::Callbacks c;
    c.onStep = [this](int stage) {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back(stage);
    };
    c.onLine = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
    return c;
  }
};

TEST(StageTable, namesNotesAndPlan) {
  const std::vector<int> expected{1, 0, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(builder::plan(false), expected);
  EXPECT_EQ(builder::plan(true), expected);
  const char* names[] = {"Tools",
                         "Compiler",
                         "Check the disc",
                         "Extract",
                         "Recompile",
                         "Install",
                         "Compile the port",
                         "Learn the VU1 microprograms",
                         "Build and package Windows"};
  for (int stage = 0; stage < 9; ++stage) {
    EXPECT_STREQ(builder::stepName(stage), names[stage]);
    EXPECT_STRNE(builder::stepNote(stage), "");
  }
  for (int stage : {-1, 9, 1000}) {
    EXPECT_STREQ(builder::stepName(stage), "");
    EXPECT_STREQ(builder::stepNote(stage), "");
  }
  EXPECT_STREQ(
      builder::stepNote(1),
      "A compiler, CMake and Ninja, fetched once (about 200 MB) into port\\toolchains. Nothing is installed "
      "on the system, and the next build reuses them.");
  EXPECT_STREQ(
      builder::stepNote(8),
      "After the microprograms, and never before them - the Windows link needs them. Then everything the "
      "game needs is gathered into one folder to copy across.");
}

TEST(StageTable, launcherQuestions) {
  TempDir tmp;
  writeTextFile(tmp / "file", "x");
  EXPECT_EQ(builder::planMinutes(false, tmp.path()), 22);
  EXPECT_EQ(builder::planMinutes(true, tmp / "file"), 39);
  EXPECT_EQ(builder::planMinutes(false, tmp / "missing"), 39);
  EXPECT_FALSE(builder::runningUnderWsl());
  EXPECT_TRUE(builder::supported());
  EXPECT_STREQ(builder::unsupportedNote(), "This launcher cannot build the port on this machine.");
}

TEST(Pipeline, stoppedBeforeTheFirstStageRunsNothingAndLeavesTheMarker) {
  TempDir tmp;
  const std::string ran = tmp / "ran";
  FakePort fake("args " + forScript(ran) + "\n");
  Record record;
  builder::Callbacks callbacks = record.callbacks();
  int asked = 0;
  callbacks.keepGoing = [&asked] {
    ++asked;
    return false;
  };
  EXPECT_FALSE(builder::run(fake.port, fake.image, fake.recipe, {}, callbacks));
  EXPECT_EQ(record.steps, std::vector<int>{1});
  EXPECT_TRUE(record.lines.empty());
  EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n");
  EXPECT_FALSE(builder::somethingAt(ran));
  EXPECT_EQ(asked, 2);  // at the stage start, and once more on the way out
}

// The marker stays until the build's first, clean, compile has run: a build
// that ends before it (here its configure fails) leaves the next one cleaning
// what the stopped one half wrote.
TEST(Pipeline, aBuildAfterAStoppedOneDeletesTheRunnerFirstAndKeepsTheMarkerUntilItsCleanCompile) {
  FakePort fake("exit 3\n");
  const std::string runner = builder::PortLayout(fake.port).runner;
  writeTextFile(fake.port + "/build/.vorl-build-interrupted", "interrupted\n");
  writeTextFile(runner, "old game");
  Record record;
  builder::Callbacks callbacks = record.callbacks();
  std::vector<std::string> order;
  callbacks.onStep = [&order](int stage) { order.push_back("step " + std::to_string(stage)); };
  callbacks.onLine = [&order](const std::string& line) { order.push_back(line); };
  EXPECT_FALSE(builder::run(fake.port, fake.image, fake.recipe, {}, callbacks));
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "an earlier build was interrupted; rebuilding what it touched");
  EXPECT_EQ(order[1], "step 1");
  EXPECT_EQ(order.back(), "configuring the build failed (exit 3). Everything it printed is in the log.");
  EXPECT_FALSE(builder::somethingAt(runner));
  EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n");
}

// A build killed outright while it compiled leaves the compile marker, and its
// compiler may have left half an object that looks newer than its sources
// (where an earlier clean removed the object, Ninja then takes it as built).
// So the next build counts as interrupted and its first compile, the tools',
// cleans first; until that clean compile has run the interruption marker
// stands in for the compile marker. A compile that fails on its own leaves
// no compile marker.
TEST(Pipeline, aBuildKilledWhileItCompiledCountsAsInterrupted) {
  struct Case {
    bool killed;
    int compiled;  // the tools compile's status
    std::string last;
  };
  const std::string toolsFailed = "building the tools failed (exit 4). Everything it printed is in the log.";
  const Case cases[] = {
      {false, 4, toolsFailed},
      {true, 4, toolsFailed},
      // The clean compile ran: nothing is left to clean, though the stage fails after it.
      {true, 0, "missing "},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string ran = forScript(tmp / "ran");
    FakePort fake;
    const std::string compiling = builder::PortLayout(fake.port).compilingMarker,
                      runner = builder::PortLayout(fake.port).runner;
    // The marker stands while the tools compile (9 otherwise), which then
    // ends with the case's status.
    for (const builder::ToolRow& row : builder::hostTools())
      if (row.proof.find("cmake") != std::string::npos)
        installHelper(testing_support::withoutExecutableSuffix(builder::PortLayout(fake.port).toolchains +
                                                               "/" + row.proof),
                      "args " + ran + "\nwhen $1 --build exists " + forScript(compiling) +
                          " 9\nwhen $1 --build exit " + std::to_string(c.compiled) + "\n");
    if (c.killed) {
      writeTextFile(compiling, "compiling\n");
      writeTextFile(runner, "old game");
    }
    Record record;
    EXPECT_FALSE(builder::run(fake.port, fake.image, fake.recipe, {}, record.callbacks()));
    ASSERT_FALSE(record.lines.empty());
    EXPECT_EQ(record.lines.front() == "an earlier build was interrupted; rebuilding what it touched",
              c.killed);
    EXPECT_EQ(record.lines.back().rfind(c.last, 0), 0u) << record.lines.back();
    const std::vector<std::vector<std::string>> runs = testing_support::readArgRecords(ran);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].back() == "--clean-first", c.killed) << runs[1].back();
    EXPECT_FALSE(builder::somethingAt(compiling));
    EXPECT_EQ(builder::somethingAt(builder::PortLayout(fake.port).interruptedMarker),
              c.killed && c.compiled != 0);
    EXPECT_FALSE(builder::somethingAt(runner));
  }
}

TEST(Pipeline, aRunnerThatCannotRunCountsAsAStoppedBuild) {
  if (std::string(platform::executableSuffix()) == ".exe")
    GTEST_SKIP() << "every existing file counts as executable on Windows";
  FakePort fake("exit 3\n");
  const std::string runner = builder::PortLayout(fake.port).runner;
  writeTextFile(runner, "half-linked");
  Record record;
  EXPECT_FALSE(builder::run(fake.port, fake.image, fake.recipe, {}, record.callbacks()));
  ASSERT_FALSE(record.lines.empty());
  EXPECT_EQ(record.lines.front(), "an earlier build was interrupted; rebuilding what it touched");
  EXPECT_FALSE(builder::somethingAt(runner));
}

TEST(Pipeline, stoppedFromAnotherThreadWhileAToolRuns) {
  TempDir pids;
  const std::string toolPid = pids / "tool.pid", grandchildPid = pids / "grandchild.pid";
  FakePort fake("spawn " + forScript(grandchildPid) + " forever\npid " + forScript(toolPid) + "\nforever\n");
  Record record;
  builder::Callbacks callbacks = record.callbacks();
  std::atomic<bool> going{true};
  std::atomic<int> slot{0};
  callbacks.keepGoing = [&going] { return going.load(); };
  callbacks.childPid = &slot;
  const builder::Recipe recipe = fake.recipe;
  auto result = std::async(std::launch::async,
                           [&] { return builder::run(fake.port, fake.image, recipe, {}, callbacks); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((readTextFile(toolPid).empty() || readTextFile(grandchildPid).empty() || slot.load() == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(slot.load(), 0);
  going = false;
  builder::stop(slot);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(slot.load(), 0);
  for (const std::string& file : {toolPid, grandchildPid}) {
    const long pid = std::stol(readTextFile(file));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing_support::processRunning(pid) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(testing_support::processRunning(pid)) << file;
  }
  // The stop ended the tool; it did not fail, and no line says so.
  for (const std::string& line : record.lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n");
}

TEST(Pipeline, aStopBetweenTwoToolsOfAStageStartsNoMoreTools) {
  TempDir tmp;
  const std::string log = tmp / "ran";
  FakePort fake("args " + forScript(log) + "\n");
  Record record;
  builder::Callbacks callbacks = record.callbacks();
  int asked = 0;
  // Yes at stage 1 and 0; no from the first tool on.
  callbacks.keepGoing = [&asked] { return ++asked <= 2; };
  EXPECT_FALSE(builder::run(fake.port, fake.image, fake.recipe, {}, callbacks));
  EXPECT_EQ(record.steps, (std::vector<int>{1, 0}));
  EXPECT_FALSE(builder::somethingAt(log));
  // The stop ended the tool; it did not fail, and no line says so.
  for (const std::string& line : record.lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

TEST(Pipeline, nothingTheUserOwnsIsRemoved) {
  TempDir tmp;
  builder::Recipe recipe;
  builder::Callbacks callbacks;
  std::vector<std::string> lines;
  callbacks.onLine = [&lines](const std::string& line) { lines.push_back(line); };
  const std::string port = tmp / "src";
  writeTextFile(port + "/build/disc/mine.iso", "x");
  writeTextFile(tmp / "other.iso", "x");
  struct Case {
    std::string image;
    std::string removed;
    bool allowed;
  };
  const Case cases[] = {
      {port + "/build/disc/mine.iso", port + "/build/disc", false},
      {port + "/build/disc/../disc/mine.iso", port + "/build/disc/", false},
      {port + "/build/disc", port + "/build/disc", false},
      {port + "/build/disc/mine.iso", port + "/build", false},
      {tmp / "other.iso", port + "/build/disc", true},
      {port + "/build/disc/mine.iso", port + "/build/generated", true},
      {port + "/build/disc-2.iso", port + "/build/disc", true},
  };
  for (const Case& c : cases) {
    lines.clear();
    const builder::Build build(port, c.image, recipe, callbacks);
    std::string why;
    EXPECT_EQ(build.mayRemove(c.removed, why), c.allowed) << c.image << " in " << c.removed;
    if (!why.empty()) build.say(why);
    EXPECT_EQ(lines.size(), c.allowed ? 0u : 1u);
  }
}

}  // namespace
