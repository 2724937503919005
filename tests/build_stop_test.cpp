// The user stops `vorl_build --prepare` while a tool runs, or presses Ctrl+C
// while the game runs. POSIX only: on Windows the console's Ctrl+C cannot be
// sent to one process of a test run.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "builder/layout.h"
#include "fake_port.h"
#include "support.h"

namespace {

using testing_support::FakePort;
using testing_support::readTextFile;
using testing_support::TempDir;

using testing_support::endsSoon;
using testing_support::waitForText;

TEST(BuildStop, aSignalEndsTheToolAndTheBuildAndTheNextBuildCleans) {
  const struct {
    int signal;
    const char* line;  // what the run ends with on standard error
  } cases[] = {
      {SIGINT, "error: the build was stopped: you pressed Ctrl+C\n"},
      {SIGTERM, "error: the build was stopped by a stop signal from another program\n"},
      {SIGHUP, "error: the build was stopped: the window it ran in was closed\n"},
  };
  for (const auto& [signal, line] : cases) {
    TempDir pids;
    const std::string toolPid = pids / "tool.pid", grandchildPid = pids / "grandchild.pid";
    FakePort fake("spawn " + grandchildPid + " forever\npid " + toolPid + "\nforever\n");
    testing_support::Process build(testing_support::binPath("vorl_build"),
                                   {"--prepare", "--game", fake.image, "--source", fake.port});
    ASSERT_TRUE(build.started());
    ASSERT_TRUE(waitForText(toolPid));
    ASSERT_TRUE(waitForText(grandchildPid));
    build.signal(signal);
    EXPECT_EQ(build.wait(std::chrono::seconds(30)), 130) << signal;
    EXPECT_TRUE(endsSoon(std::stol(readTextFile(toolPid)), std::chrono::seconds(10))) << signal;
    EXPECT_TRUE(endsSoon(std::stol(readTextFile(grandchildPid)), std::chrono::seconds(10))) << signal;
    // A stop, not a failure: no tool "failed", and the last log line says what comes next.
    EXPECT_EQ(build.err(), line) << signal;
    EXPECT_EQ(build.out().find("failed"), std::string::npos) << build.out();
    const std::string out = build.out();
    const std::size_t last = out.rfind('\n', out.size() - 2);
    const std::string nextLine = "The next build starts \"Tools\" again and";
    EXPECT_EQ(out.compare(last + 1, nextLine.size(), nextLine), 0) << out;
    EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n") << signal;

    // The next build starts by cleaning what the stopped one touched.
    testing_support::installHelper(
        testing_support::withoutExecutableSuffix(builder::PortLayout(fake.port).fetchedCmake), "exit 3\n");
    const auto next = testing_support::runProgram(testing_support::binPath("vorl_build"),
                                                  {"--prepare", "--game", fake.image, "--source", fake.port});
    EXPECT_EQ(next.status, 1);
    EXPECT_NE(
        next.out.find(
            "\nan earlier build was interrupted; rebuilding what it touched\nprogress 0.000 Compiler\n"),
        std::string::npos)
        << next.out;
    // It failed before its clean compile ran: the one after it cleans too.
    EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n") << signal;
  }
}

TEST(BuildStop, theGameHasTheTerminalsInterruptKeys) {
  TempDir tmp;
  const std::string port = tmp / "src", gamePid = tmp / "game.pid", go = tmp / "go";
  const std::string runner = testing_support::installHelper(
      builder::builtRunner(port), "pid " + gamePid + "\nawait " + go + "\nexit 5\n");
  {
    std::FILE* file = std::fopen(runner.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    const std::string padding(1 << 20, '\0');
    std::fwrite(padding.data(), 1, padding.size(), file);
    std::fclose(file);
  }
  testing_support::Process play(testing_support::binPath("vorl_build"), {"--play", "--source", port});
  ASSERT_TRUE(play.started());
  ASSERT_TRUE(waitForText(gamePid));
  play.signal(SIGINT);
  play.signal(SIGQUIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testing_support::writeTextFile(go, "go");
  EXPECT_EQ(play.wait(std::chrono::seconds(30)), 5);
  EXPECT_EQ(play.err(), "");
}

}  // namespace

#endif
