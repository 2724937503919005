// The user stops `vorl_build --prepare` while a tool runs, or presses Ctrl+C
// while the game runs. POSIX only: on Windows the console's Ctrl+C cannot be
// sent to one process of a test run.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "builder/internal.h"
#include "fake_port.h"
#include "support.h"

extern char** environ;

namespace {

using testing_support::FakePort;
using testing_support::readTextFile;
using testing_support::TempDir;

bool waitForFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readTextFile(path).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// -1 when the process has not ended within the limit (it is then killed).
int waitForStatus(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool gone(long pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing_support::processRunning(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!testing_support::processRunning(pid)) return true;
  kill(static_cast<pid_t>(pid), SIGKILL);
  return false;
}

// vorl_build with its standard output and error in files.
pid_t start(std::vector<std::string> args, const std::string& out, const std::string& err) {
  args.insert(args.begin(), testing_support::binPath("vorl_build"));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

TEST(BuildStop, aSignalEndsTheToolAndTheBuildAndTheNextBuildCleans) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir pids;
    const std::string toolPid = pids / "tool.pid", grandchildPid = pids / "grandchild.pid";
    FakePort fake("spawn " + grandchildPid + " forever\npid " + toolPid + "\nforever\n");
    const pid_t pid =
        start({"--prepare", "--game", fake.image, "--source", fake.port}, pids / "out", pids / "err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForFile(toolPid));
    ASSERT_TRUE(waitForFile(grandchildPid));
    kill(pid, signal);
    EXPECT_EQ(waitForStatus(pid), 130) << signal;
    EXPECT_TRUE(gone(std::stol(readTextFile(toolPid)))) << signal;
    EXPECT_TRUE(gone(std::stol(readTextFile(grandchildPid)))) << signal;
    EXPECT_EQ(
        readTextFile(pids / "err"),
        "error: the build did not finish: configuring the build failed (exit 1). Everything it printed is in "
        "the log.\n")
        << signal;
    EXPECT_EQ(readTextFile(fake.port + "/build/.vorl-build-interrupted"), "interrupted\n") << signal;

    // The next build starts by cleaning what the stopped one touched.
    testing_support::installHelper(
        testing_support::withoutExecutableSuffix(builder::toolchainsDir(fake.port) +
                                                 "/cmake-3.31.6-linux-x86_64/bin/cmake"),
        "exit 3\n");
    const auto next = testing_support::runProgram(testing_support::binPath("vorl_build"),
                                                  {"--prepare", "--game", fake.image, "--source", fake.port});
    EXPECT_EQ(next.status, 1);
    EXPECT_NE(
        next.out.find(
            "\nan earlier build was interrupted; rebuilding what it touched\nprogress 0.000 Compiler\n"),
        std::string::npos)
        << next.out;
    EXPECT_FALSE(builder::somethingAt(fake.port + "/build/.vorl-build-interrupted"));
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
  const pid_t pid = start({"--play", "--source", port}, tmp / "out", tmp / "err");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForFile(gamePid));
  kill(pid, SIGINT);
  kill(pid, SIGQUIT);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  testing_support::writeTextFile(go, "go");
  EXPECT_EQ(waitForStatus(pid), 5);
  EXPECT_EQ(readTextFile(tmp / "err"), "");
}

}  // namespace

#endif
