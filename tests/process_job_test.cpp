// What a job holds: everything a tool started ends with its run, and a child
// holds only the handles it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builder/runner.h"
#include "platform/process.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using testing_support::forScript;
using testing_support::readTextFile;
using testing_support::TempDir;

using testing_support::pidIn;

// A tool on the null device that writes its id to `started` and runs until
// it is ended.
std::unique_ptr<platform::Process> startEndlessTool(const TempDir& dir, const std::string& started,
                                                    bool ownJob) {
  const std::string tool = testing_support::installHelper(dir / "tool", "pid " + started + "\nforever");
  platform::StartOptions options;
  options.streams = platform::Streams::nullDevice;
  options.ownJob = ownJob;
  return std::make_unique<platform::Process>(std::vector<std::string>{tool}, options);
}

#ifndef _WIN32

// A descendant that leaves the tool's process group, with setsid or for a
// group of its own in the same session (Ninja runs every command so), is out
// of reach of the group's end, yet still ends with the run.
TEST(ToolJob, grandchildOutOfTheToolsGroupIsGoneWhenTheRunReturns) {
  for (const char* leave : {"setsid", "setpgid"}) {
    TempDir dir;
    const std::string grandchild = forScript(dir / "grandchild.pid"), ready = forScript(dir / "ready");
    const std::string tool =
        testing_support::installHelper(dir / "tool", "spawn " + grandchild + " " + leave + ";write " + ready +
                                                         " x;forever\nawait " + ready + "\nexit 5");
    std::atomic<int> childPid{0};
    EXPECT_EQ(builder::runTool({tool}, "", {}, nullptr, childPid, 60), 5);
    const long pid = pidIn(grandchild);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing_support::endsSoon(pid, std::chrono::milliseconds(0))) << leave;
  }
}

#endif

#if defined(__linux__)

// The guard a job starts beside its tool (it ends the job should this
// program die) is reached by nothing but the pipe it waits on: that pipe as
// its standard input, the null device as its output and error, no other
// descriptor, default signals, and a process group of its own in this
// program's session, out of reach of a terminal's Ctrl+C.
TEST(ToolJob, guardHoldsOnlyItsPipeInAGroupOfItsOwn) {
  TempDir dir;
  const std::string started = forScript(dir / "started");
  const std::unique_ptr<platform::Process> tool = startEndlessTool(dir, started, true);
  platform::Process& child = *tool;
  ASSERT_TRUE(child.started());
  ASSERT_GT(pidIn(started), 0);

  namespace fs = std::filesystem;
  std::vector<pid_t> guards;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (long pid; list >> pid;) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (arguments.find(std::string("vorl-guard\0", 11) + std::to_string(child.id())) != std::string::npos)
        guards.push_back(static_cast<pid_t>(pid));
    }
  }
  ASSERT_EQ(guards.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(guards[0]);
  std::vector<std::string> descriptors;
  for (const fs::directory_entry& fd : fs::directory_iterator(proc + "/fd"))
    descriptors.push_back(fd.path().filename().string() + " " + fs::read_symlink(fd.path()).string());
  std::sort(descriptors.begin(), descriptors.end());
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[0].rfind("0 pipe:", 0), 0u) << descriptors[0];
  EXPECT_EQ(descriptors[1], "1 /dev/null");
  EXPECT_EQ(descriptors[2], "2 /dev/null");
  EXPECT_EQ(getpgid(guards[0]), guards[0]);
  EXPECT_EQ(getsid(guards[0]), getsid(0));
  // The masks of signals 1 to 31; the C library keeps its own few above them.
  std::ifstream status(proc + "/status");
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "SigBlk:") fields >> std::hex >> blocked;
    if (name == "SigIgn:") fields >> std::hex >> ignored;
  }
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
  child.terminate(7);
  ASSERT_TRUE(child.wait(60));
  EXPECT_EQ(child.reap(), 7);
}

#endif

// A handle that other code of this process made inheritable (a descriptor
// without close-on-exec) never reaches a tool: when this process closes its
// write end, the pipe ends, though the tool still runs.
TEST(ToolJob, childHoldsOnlyItsOwnHandles) {
  TempDir dir;
  const std::string go = forScript(dir / "go"), started = forScript(dir / "started");
  const std::string tool =
      testing_support::installHelper(dir / "tool", "pid " + started + "\nawait " + go + "\nexit 0");
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
#else
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
#endif
  std::atomic<int> childPid{0};
  int result = -2;
  std::thread run([&] { result = builder::runTool({tool}, "", {}, nullptr, childPid, 60); });
  ASSERT_GT(pidIn(started), 0);
  // The tool waits for "go" and so keeps whatever it inherited until then;
  // a guard that the run starts beside it may hold the end for the moment
  // between its start and its closing of what it was not given.
#ifdef _WIN32
  CloseHandle(writeEnd);
  const bool open = !testing_support::waitUntil(
      [&] {
        DWORD waiting = 0;
        return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr) == 0;
      },
      std::chrono::seconds(2));
  CloseHandle(readEnd);
#else
  close(ends[1]);
  char byte;
  // EAGAIN while a writer is left; 0 once none is.
  const bool open =
      !testing_support::waitUntil([&] { return read(ends[0], &byte, 1) == 0; }, std::chrono::seconds(2));
  close(ends[0]);
#endif
  testing_support::writeTextFile(go, "");
  run.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(open) << "the tool inherited a handle it was not given";
}

// A child without a job (as when the system refuses to make one) is still
// ended by terminate, alone.
TEST(ToolJob, childWithoutAJobIsEndedByItself) {
  TempDir dir;
  const std::string started = forScript(dir / "started");
  const std::unique_ptr<platform::Process> tool = startEndlessTool(dir, started, false);
  platform::Process& child = *tool;
  ASSERT_TRUE(child.started());
  EXPECT_FALSE(child.hasJob());
  ASSERT_GT(pidIn(started), 0);
  child.terminate(7);
  ASSERT_TRUE(child.wait(60));
  EXPECT_EQ(child.reap(), 7);
}

}  // namespace
