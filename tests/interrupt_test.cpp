// The user stops `vorl_build --optimize` while a tool runs: nothing it started
// may keep running. POSIX only: on Windows the console's Ctrl+C cannot be sent
// to one process of a test run, and a vorl_build that ends closes its jobs,
// whose kill-on-close ends every tool anyway.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <signal.h>

#include <chrono>
#include <string>

#include "builder/builder.h"
#include "support.h"

namespace {

using testing_support::installHelper;
using testing_support::processRunning;
using testing_support::readTextFile;
using testing_support::scriptOperand;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeTextFile;

TEST(Interrupt, stoppingOptimizeEndsTheCompilerAndWhatItStarted) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir tmp;
    const std::string port = tmp / "src";
    const std::string compilerPid = tmp / "compiler.pid", grandchildPid = tmp / "grandchild.pid";
    writeTextFile(port + "/build/CMakeCache.txt", "x\n");
    writeTextFile(port + "/build/vorlRuntime/config/vu_learn/vu1_learn_a.bin", "recording");
    installHelper(port + "/build/vorlRuntime/vu1_recomp", "spawn " + scriptOperand(grandchildPid) +
                                                              " forever\npid " + scriptOperand(compilerPid) +
                                                              "\nforever\n");

    testing_support::Process optimize(testing_support::binPath("vorl_build"),
                                      {"--optimize", "--source", port}, {"XDG_CONFIG_HOME=" + tmp / "cfg"});
    ASSERT_TRUE(optimize.started());
    const auto written = [](const std::string& file) {
      return [file] { return !readTextFile(file).empty(); };
    };
    ASSERT_TRUE(waitUntil(written(compilerPid)));
    ASSERT_TRUE(waitUntil(written(grandchildPid)));
    optimize.signal(signal);
    EXPECT_EQ(optimize.wait(std::chrono::seconds(30)), 130) << signal;
    EXPECT_EQ(optimize.err(), "error: the VU programs could not be compiled\n") << signal;

    const long compiler = std::stol(readTextFile(compilerPid));
    const long grandchild = std::stol(readTextFile(grandchildPid));
    waitUntil([&] { return !processRunning(compiler) && !processRunning(grandchild); },
              std::chrono::seconds(10));
    EXPECT_FALSE(processRunning(compiler)) << signal;
    EXPECT_FALSE(processRunning(grandchild)) << signal;
    if (processRunning(grandchild)) kill(static_cast<pid_t>(grandchild), SIGKILL);
    // The recording was gathered before the compiler ran and is kept, and
    // the next optimize or play compiles it.
    EXPECT_EQ(readTextFile(port + "/build/vu_played/vu1_learn_a.bin"), "recording");
    EXPECT_TRUE(builder::vuRecordingsPending(port)) << signal;
  }
}

}  // namespace

#endif
