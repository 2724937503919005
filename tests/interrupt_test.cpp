// The user stops `vorl_build --optimize` while a tool runs: nothing it started
// may keep running. POSIX only: on Windows the console's Ctrl+C cannot be sent
// to one process of a test run, and a vorl_build that ends closes its jobs,
// whose kill-on-close ends every tool anyway.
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

#include "support.h"

extern char** environ;

namespace {

using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

bool waitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (readTextFile(path).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// -1 when the process has not ended within the limit (it is then killed).
int waitForStatus(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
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

TEST(Interrupt, stoppingOptimizeEndsTheCompilerAndWhatItStarted) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir tmp;
    const std::string port = tmp / "src";
    const std::string compilerPid = tmp / "compiler.pid", grandchildPid = tmp / "grandchild.pid";
    writeTextFile(port + "/build/CMakeCache.txt", "x\n");
    writeTextFile(port + "/build/vorlRuntime/config/vu_learn/vu1_learn_a.bin", "recording");
    installHelper(port + "/build/vorlRuntime/vu1_recomp",
                  "spawn " + grandchildPid + " forever\npid " + compilerPid + "\nforever\n");

    const std::string program = testing_support::binPath("vorl_build");
    const std::string xdg = "XDG_CONFIG_HOME=" + tmp / "cfg";
    std::vector<std::string> args{program, "--optimize", "--source", port};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings{xdg};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errPath = tmp / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);

    ASSERT_TRUE(waitForFile(compilerPid, std::chrono::seconds(30)));
    ASSERT_TRUE(waitForFile(grandchildPid, std::chrono::seconds(30)));
    kill(pid, signal);
    EXPECT_EQ(waitForStatus(pid, std::chrono::seconds(30)), 130) << signal;
    EXPECT_EQ(readTextFile(errPath), "error: the VU programs could not be compiled\n") << signal;

    const long compiler = std::stol(readTextFile(compilerPid));
    const long grandchild = std::stol(readTextFile(grandchildPid));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((testing_support::processRunning(compiler) || testing_support::processRunning(grandchild)) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(testing_support::processRunning(compiler)) << signal;
    EXPECT_FALSE(testing_support::processRunning(grandchild)) << signal;
    if (testing_support::processRunning(grandchild)) kill(static_cast<pid_t>(grandchild), SIGKILL);
    // The recording was gathered before the compiler ran and is kept.
    EXPECT_EQ(readTextFile(port + "/build/vu_played/vu1_learn_a.bin"), "recording");
  }
}

}  // namespace

#endif
