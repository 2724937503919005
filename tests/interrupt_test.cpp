// The user (or a launcher that goes away) stops `vorl_build --optimize` while a
// tool runs: nothing it started may keep running, and the program ends with
// status 130, never by the signal. And a tool's endless output line cannot
// make vorl_build grow. Signals and memory figures are POSIX only; on Windows
// the console's Ctrl+C cannot be sent to one process of a test run, and a
// vorl_build that ends closes its jobs, whose kill-on-close ends every tool
// anyway. A closed output pipe is tested on both.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "builder/vu.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/process.h"
#include "platform/utf16_win32.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

using testing_support::installHelper;
using testing_support::readTextFile;
using testing_support::TempDir;
using testing_support::writeTextFile;

// A port whose VU compiler runs `script`, with one recording pending, so that
// `vorl_build --optimize` runs the compiler.
struct OptimizePort {
  OptimizePort() {
    writeTextFile(port + "/build/CMakeCache.txt", "x\n");
    writeTextFile(port + "/build/vorlRuntime/config/vu_learn/vu1_learn_a.bin", "recording");
  }

  void compiler(const std::string& script) const {
    installHelper(port + "/build/vorlRuntime/vu1_recomp", script);
  }

  TempDir tmp;
  const std::string port = tmp / "src";
  const std::string compilerPid = tmp / "compiler.pid", grandchildPid = tmp / "grandchild.pid";
  const std::string errPath = tmp / "err";
};

// A compiler that starts a grandchild and then runs until it is stopped.
std::string stubbornCompiler(const OptimizePort& port, const std::string& rest = "forever") {
  return "spawn " + port.grandchildPid + " forever\npid " + port.compilerPid + "\n" + rest + "\n";
}

// The compiler and its grandchild are gone (soon); leftovers are ended.
void expectNoToolLeft(const OptimizePort& port, const std::string& what) {
  for (const std::string& file : {port.compilerPid, port.grandchildPid})
    EXPECT_TRUE(testing_support::endsSoon(std::atol(readTextFile(file).c_str()), std::chrono::seconds(10)))
        << what;
}

#ifndef _WIN32

// The exit status, 128+S for a death by signal S, or -1 when the process has
// not ended within the limit (it is then killed). Meanwhile `signal` (when not
// 0) is sent again and again: whenever a stop request arrives, it must not end
// the program by itself.
int waitForStatus(pid_t pid, std::chrono::seconds limit, int signal = 0, rusage* usage = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage ignored{};
  if (usage == nullptr) usage = &ignored;
  while (wait4(pid, &status, WNOHANG, usage) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      return -1;
    }
    if (signal != 0) kill(pid, signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `vorl_build --optimize` on the port with its standard output going to
// `outFd` (-1: /dev/null) and `blocked` in its first signal mask.
pid_t start(const OptimizePort& port, int outFd = -1, const sigset_t* blocked = nullptr) {
  const std::string program = testing_support::binPath("vorl_build");
  std::vector<std::string> args{program, "--optimize", "--source", port.port};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings{"XDG_CONFIG_HOME=" + port.tmp / "cfg"};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd < 0)
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, port.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (blocked != nullptr) {
    posix_spawnattr_setsigmask(&attributes, blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  return spawned == 0 ? pid : -1;
}

std::string signalNames(const std::vector<int>& signals) {
  std::string names;
  for (int s : signals)
    names += std::string(names.empty() ? "" : " then ") + (s == SIGINT    ? "INT"
                                                           : s == SIGTERM ? "TERM"
                                                                          : "HUP");
  return names;
}

// The line a stopped optimize ends with, by the signal that stopped it.
std::string stopLine(int signal) {
  const std::string stopped = "error: compiling the recorded VU programs was stopped";
  if (signal == SIGINT) return stopped + ": you pressed Ctrl+C\n";
  if (signal == SIGTERM) return stopped + " by a stop signal from another program\n";
  return stopped + ": the window it ran in was closed\n";
}

// One stop request, or a second one of any kind right behind it (people press
// Ctrl+C twice; a terminal sends SIGHUP after SIGINT), and then more of the
// second while the program winds down: all of them mean the same single stop.
TEST(Interrupt, everyStopSignalMeansOneStop) {
  std::vector<std::vector<int>> sequences;
  for (int first : {SIGINT, SIGTERM, SIGHUP}) {
    sequences.push_back({first});
    for (int second : {SIGINT, SIGTERM, SIGHUP}) sequences.push_back({first, second});
  }
  for (const std::vector<int>& signals : sequences) {
    const std::string what = signalNames(signals);
    OptimizePort port;
    port.compiler(stubbornCompiler(port));
    const pid_t pid = start(port);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testing_support::waitForText(port.compilerPid, std::chrono::seconds(30))) << what;
    ASSERT_TRUE(testing_support::waitForText(port.grandchildPid, std::chrono::seconds(30))) << what;
    for (int signal : signals) kill(pid, signal);
    const int again = signals.size() > 1 ? signals.back() : 0;
    EXPECT_EQ(waitForStatus(pid, std::chrono::seconds(30), again), 130) << what;
    // It names the signal that stopped it; two pending at once are taken in
    // the system's order, not the order sent.
    const std::string err = readTextFile(port.errPath);
    bool named = false;
    for (int signal : signals) named = named || err == stopLine(signal);
    EXPECT_TRUE(named) << what << ": " << err;
    expectNoToolLeft(port, what);
    // The recording was gathered before the compiler ran and is kept.
    EXPECT_EQ(readTextFile(port.port + "/build/vu_played/vu1_learn_a.bin"), "recording") << what;
    // ...and the next optimize or play finishes the job.
    EXPECT_TRUE(builder::vuRecordingsPending(port.port)) << what;
  }
}

// A request that arrives before the program could take the signals over (it
// is pending when main starts) still stops the run instead of being lost.
TEST(Interrupt, requestBeforeTheProgramStartsStopsIt) {
  OptimizePort port;
  port.compiler(stubbornCompiler(port));
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  const pid_t pid = start(port, -1, &blocked);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  EXPECT_EQ(waitForStatus(pid, std::chrono::seconds(30)), 130);
  expectNoToolLeft(port, "early SIGINT");
}

// The launcher closes its end of the output pipe mid-run: that is a stop, not
// a death by SIGPIPE, and the tool that was printing ends with its descendants.
TEST(Interrupt, closedOutputPipeStopsTheRun) {
  OptimizePort port;
  port.compiler(stubbornCompiler(port, "stamps 1000000 5"));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = start(port, fds[1]);
  close(fds[1]);
  ASSERT_GT(pid, 0);
  // Read until the compiler is printing, then hang up.
  std::string seen;
  char buffer[4096];
  while (seen.find("stamp ") == std::string::npos) {
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_NE(seen.find("progress 0.050 Compiling the VU programs recorded during play\n"), std::string::npos);
  close(fds[0]);
  EXPECT_EQ(waitForStatus(pid, std::chrono::seconds(30)), 130);
  EXPECT_EQ(
      readTextFile(port.errPath),
      "error: compiling the recorded VU programs was stopped: the program showing its output closed it\n");
  expectNoToolLeft(port, "closed output");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORL_SANITIZED 1
#endif
#endif

// A tool that prints without ever ending its line must not make vorl_build
// hold all of it: 1 GiB of one line, and vorl_build's peak memory stays under
// 64 MiB. The sanitizers' own memory and speed make that 256 MiB there, with
// the bound measured from a run whose tool prints one short line.
TEST(ToolOutput, endlessLineKeepsVorlBuildSmall) {
  const auto peakKiB = [](const std::string& script) {
    OptimizePort port;
    port.compiler(script);
    const pid_t pid = start(port);
    rusage usage{};
    EXPECT_GE(waitForStatus(pid, std::chrono::seconds(240), 0, &usage), 0) << script;
    return usage.ru_maxrss;
  };
#ifdef VORL_SANITIZED
  const long long size = 256LL << 20;
  const long bound = peakKiB("line short\n") + 64 * 1024;
#else
  const long long size = 1LL << 30;
  const long bound = 64 * 1024;
#endif
  EXPECT_LT(peakKiB("bulk " + std::to_string(size) + "\n"), bound);
}

#else

// Closes a handle on every way out.
struct OwnedHandle {
  explicit OwnedHandle(HANDLE h = nullptr) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  void reset() {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
  }
  HANDLE handle;
};

// The launcher closes its end of the output pipe mid-run: the failed write
// stops the run, and the tool that was printing ends with its descendants.
TEST(Interrupt, closedOutputPipeStopsTheRun) {
  OptimizePort port;
  port.compiler(stubbornCompiler(port, "stamps 1000000 5"));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readHandle = nullptr, writeHandle = nullptr;
  ASSERT_TRUE(CreatePipe(&readHandle, &writeHandle, &inheritable, 0));
  OwnedHandle readEnd(readHandle), writeEnd(writeHandle);
  SetHandleInformation(readEnd.handle, HANDLE_FLAG_INHERIT, 0);
  OwnedHandle errorFile(CreateFileW(platform::widen(port.errPath).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  OwnedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(errorFile.handle, nullptr);
  ASSERT_NE(input.handle, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.handle;
  startup.hStdOutput = writeEnd.handle;
  startup.hStdError = errorFile.handle;
  std::wstring command = platform::widen(
      platform::commandLine({testing_support::binPath("vorl_build"), "--optimize", "--source", port.port}));
  // The played store goes to the test's folder (the child inherits this).
  SetEnvironmentVariableW(L"XDG_CONFIG_HOME", platform::widen(port.tmp / "cfg").c_str());
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"XDG_CONFIG_HOME", nullptr);
  ASSERT_TRUE(started);
  OwnedHandle process(info.hProcess), thread(info.hThread);
  writeEnd.reset();
  errorFile.reset();

  // Read until the compiler is printing, then hang up.
  std::string seen;
  char buffer[4096];
  DWORD got = 0;
  while (seen.find("stamp ") == std::string::npos &&
         ReadFile(readEnd.handle, buffer, sizeof buffer, &got, nullptr) && got > 0)
    seen.append(buffer, got);
  EXPECT_NE(seen.find("progress 0.050 Compiling the VU programs recorded during play\n"), std::string::npos);
  readEnd.reset();

  if (WaitForSingleObject(process.handle, 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.handle, 1);
    WaitForSingleObject(process.handle, INFINITE);
  }
  DWORD status = 1;
  GetExitCodeProcess(process.handle, &status);
  EXPECT_EQ(status, 130U);
  EXPECT_EQ(
      readTextFile(port.errPath),
      "error: compiling the recorded VU programs was stopped: the program showing its output closed it\n");
  expectNoToolLeft(port, "closed output");
}

#endif

}  // namespace
