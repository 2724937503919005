// The caller's stop token: whenever stop() comes (before a start, while a tool
// starts or runs, after it ended, twice), no tool is left running and none
// starts after it; a token never stopped changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/files.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "fake_port.h"
#include "support.h"

namespace {

using testing_support::endsSoon;
using testing_support::FakePort;
using testing_support::forScript;
using testing_support::pidIn;
using testing_support::somethingAt;
using testing_support::TempDir;
using testing_support::waitUntil;

// Only so that a broken stop fails the test rather than hanging it.
constexpr int noHang = 60;

struct Outcome {
  int result = -2;
  std::vector<std::string> lines;
  int childPidAfter = -1;
};

// One tool run under a token, on a thread of its own.
class TokenRun {
 public:
  TokenRun(const std::vector<std::string>& args, builder::StopToken& token)
      : done_(std::async(std::launch::async, [this, args, &token] {
          Outcome run;
          run.result = builder::runTool(
              args, "", {},
              [this, &run](const std::string& line) {
                run.lines.push_back(line);
                if (line == "started") started_ = true;
              },
              childPid_, noHang, &token);
          run.childPidAfter = childPid_.load();
          return run;
        })) {}

  bool started() const { return started_.load(); }
  int childPid() const { return childPid_.load(); }
  Outcome outcome() {
    EXPECT_EQ(done_.wait_for(std::chrono::seconds(2 * noHang)), std::future_status::ready);
    return done_.get();
  }

 private:
  std::atomic<bool> started_{false};
  std::atomic<int> childPid_{0};
  std::future<Outcome> done_;
};

class StopTokenTest : public ::testing::Test {
 protected:
  // A tool that starts a grandchild, says "started", then ends with `code`,
  // or runs until it is ended when `code` is empty.
  std::string tool(const std::string& name, const std::string& code) {
    return testing_support::installHelper(
        dir / name, "spawn " + forScript(grandchildPid(name)) + " forever\npid " + forScript(pid(name)) +
                        "\nline started\n" + (code.empty() ? "forever" : "exit " + code) + "\n");
  }
  std::string pid(const std::string& name) const { return dir / (name + ".pid"); }
  std::string grandchildPid(const std::string& name) const { return dir / (name + ".grandchild.pid"); }

  TempDir dir;
};

TEST_F(StopTokenTest, aStopEndsTheToolAndRefusesEveryLaterStart) {
  struct Case {
    const char* name;
    const char* code;  // the tool's own exit code; "" runs until ended
    int stopsBefore;   // before the start
    int stopsWhile;    // at once, each from a thread of its own, while the tool runs
    int stopsAfter;    // once the run returned
    int result;
    bool started;
  };
  const Case cases[] = {
      {"before the start", "", 1, 0, 0, 1, false},
      {"twice before the start", "", 2, 0, 0, 1, false},
      {"while the tool runs", "", 0, 1, 0, 1, true},
      {"twice at once while the tool runs", "", 0, 2, 0, 1, true},
      {"while it runs and again after", "", 0, 1, 1, 1, true},
      {"after the tool ended on its own", "7", 0, 0, 1, 7, true},
      {"never", "7", 0, 0, 0, 7, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "tool" + std::to_string(n++);
    const std::string program = tool(name, c.code);
    builder::StopToken token;
    for (int i = 0; i < c.stopsBefore; ++i) token.stop();
    TokenRun run({program}, token);
    if (c.stopsWhile > 0) {
      ASSERT_TRUE(waitUntil([&run] { return run.started(); })) << c.name;
      // The launcher's view of the run stays as it was.
      EXPECT_EQ(run.childPid(), pidIn(pid(name))) << c.name;
      std::vector<std::thread> stoppers;
      for (int i = 0; i < c.stopsWhile; ++i) stoppers.emplace_back([&token] { token.stop(); });
      for (std::thread& stopper : stoppers) stopper.join();
    }
    const Outcome outcome = run.outcome();
    for (int i = 0; i < c.stopsAfter; ++i) token.stop();

    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.lines, c.started ? std::vector<std::string>{"started"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(outcome.childPidAfter, 0) << c.name;
    if (c.started) {
      EXPECT_TRUE(endsSoon(pidIn(pid(name)))) << c.name;
      EXPECT_TRUE(endsSoon(pidIn(grandchildPid(name)))) << c.name;
    } else {
      EXPECT_FALSE(somethingAt(pid(name))) << c.name;
    }
    const bool stopped = c.stopsBefore + c.stopsWhile + c.stopsAfter > 0;
    EXPECT_EQ(token.stopped(), stopped) << c.name;

    // A start is not even tried on a stopped token: a missing program would
    // otherwise read as not installed (127) with its "could not start" line.
    std::vector<std::string> lines;
    std::atomic<int> childPid{0};
    EXPECT_EQ(builder::runTool(
                  {"vorl-no-such-program"}, "", {},
                  [&lines](const std::string& line) { lines.push_back(line); }, childPid, noHang, &token),
              stopped ? 1 : 127)
        << c.name;
    EXPECT_EQ(lines.empty(), stopped) << c.name;
  }
}

// Stops from another thread land anywhere around two runs that start at the
// same time: before, while the process is made, while it runs. Each tool runs
// until it is ended, so a run the stop missed would hold its thread until the
// time limit (-1) instead of returning 1.
TEST_F(StopTokenTest, aStopRacingWithStartsNeverLeavesAToolRunning) {
  const std::string program =
      testing_support::installHelper(dir / "racer", "spawn $2 forever\npid $1\nforever\n");
  for (int round = 0; round < 24; ++round) {
    builder::StopToken token;
    std::vector<std::string> pidFiles;
    std::vector<std::unique_ptr<TokenRun>> runs;
    for (int k = 0; k < 2; ++k) {
      const std::string self = forScript(dir / ("r" + std::to_string(round) + "-" + std::to_string(k)));
      pidFiles.push_back(self + ".pid");
      pidFiles.push_back(self + ".grandchild.pid");
      runs.push_back(std::make_unique<TokenRun>(
          std::vector<std::string>{program, self + ".pid", self + ".grandchild.pid"}, token));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 12)));
    token.stop();
    for (const std::unique_ptr<TokenRun>& run : runs) {
      const Outcome outcome = run->outcome();
      EXPECT_EQ(outcome.result, 1) << "round " << round;
      EXPECT_EQ(outcome.childPidAfter, 0) << "round " << round;
    }
    // Every run has returned, so a tool that wrote no id was never started or
    // ended before it could; one that did must end with its grandchild.
    for (const std::string& file : pidFiles) {
      const long id = std::atol(testing_support::readTextFile(file).c_str());
      if (id > 0) {
        EXPECT_TRUE(endsSoon(id)) << file;
      }
    }
  }
}

// A build stopped through its token alone (no keepGoing, no child-id slot)
// ends its tool and fails like a build whose keepGoing said stop, marker and all.
TEST(StopTokenBuild, aStoppedTokenStopsTheBuildAndLeavesTheMarker) {
  TempDir pids;
  const std::string toolPid = pids / "tool.pid", grandchildPid = pids / "grandchild.pid";
  FakePort fake("spawn " + forScript(grandchildPid) + " forever\npid " + forScript(toolPid) + "\nforever\n");
  builder::StopToken token;
  builder::Callbacks callbacks;
  std::vector<std::string> lines;
  callbacks.onLine = [&lines](const std::string& line) { lines.push_back(line); };
  callbacks.stopToken = &token;
  const builder::Recipe recipe = fake.recipe;
  auto result = std::async(std::launch::async,
                           [&] { return builder::run(fake.port, fake.image, recipe, {}, callbacks); });
  const long tool = pidIn(toolPid), grandchild = pidIn(grandchildPid);
  ASSERT_GT(tool, 0);
  token.stop();
  // Before the build is waited for: a tool that the stop missed is ended here.
  EXPECT_TRUE(endsSoon(tool));
  EXPECT_TRUE(endsSoon(grandchild));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(2 * noHang)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // The tool that the stop ended did not fail: no line says so.
  for (const std::string& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_EQ(testing_support::readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n");
}

}  // namespace
