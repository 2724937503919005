// What a job holds: everything a tool started ends with its run, and a child
// holds only the handles it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
  const std::string tool = testing_support::installHelper(dir / "tool", "pid " + started + "\nforever");
  platform::StartOptions options;
  options.streams = platform::Streams::nullDevice;
  platform::Process child({tool}, options);
  ASSERT_TRUE(child.started());
  EXPECT_FALSE(child.hasJob());
  ASSERT_GT(pidIn(started), 0);
  child.terminate(7);
  ASSERT_TRUE(child.wait(60));
  EXPECT_EQ(child.reap(), 7);
}

}  // namespace
