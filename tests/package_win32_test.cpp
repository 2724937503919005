// Windows (under Wine here): a runner that loads a DLL of the compilers'
// folder starts from a package moved away from the port, because the DLL
// travels with it, and cannot start without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "builder/layout.h"
#include "fake_port.h"
#include "platform/text.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FakePort;
using testing_support::runProgram;
using testing_support::writeTextFile;

// Sorting makes the result comparable with a fixed list, since directory order is unspecified. The
// error code overloads keep a missing or unreadable folder from throwing: the loop ends and the
// caller gets an empty or partial list.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end; it.increment(ec))
    names.push_back(platform::toUtf8(it->path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PackageWindows, aRunnerThatLoadsACompilerDllStartsFromTheMovedPackage) {
  FakePort fake;
  const builder::PortLayout layout(fake.port);
  const std::string probes = VORL_PACKAGE_PROBE_DIR;
  std::string dll;
  // The size test comes first because substr would throw once size() - 4 wrapped below zero. For
  // "a.dll" the size is 5 and substr(1) gives ".dll". With several DLLs, the last in sorted order
  // wins.
  for (const std::string& name : namesIn(probes))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".dll") dll = name;
  ASSERT_FALSE(dll.empty()) << "no DLL in " << probes;
  // copy_file does not create parent folders, so both must exist before the copies below.
  fs::create_directories(platform::toPath(layout.compilerBin));
  fs::create_directories(platform::toPath(layout.runtimeBuildDir));
  fs::copy_file(platform::toPath(probes + "/package_probe.exe"), platform::toPath(layout.runner));
  fs::copy_file(platform::toPath(probes + "/" + dll), platform::toPath(layout.compilerBin + "/" + dll));
  // A decoy: it sits beside the real DLL, so packaging the whole folder would add it to the list
  // checked below.
  writeTextFile(layout.compilerBin + "/libomp.dll", "a DLL the runner does not load");
  writeTextFile(layout.buildMarker, fake.image + "\nryn\n\n");

  const auto packaged =
      runProgram(testing_support::binPath("vorl_build"), {"--package", "--source", fake.port});
  ASSERT_EQ(packaged.status, 0) << packaged.out << packaged.err;
  // The newlines on both sides pin the whole line, so a second name after the DLL fails the match.
  EXPECT_NE(packaged.out.find("\nthe compiler's runtime libraries travel with the game: " + dll + "\n"),
            std::string::npos)
      << packaged.out;
  const std::vector<std::string> expected = [&] {
    // The DLL's name is known only at run time, so its sorted place is too.
    std::vector<std::string> names{dll, "how to play.txt", "portable.txt", "ps2EntryRunner.exe"};
    std::sort(names.begin(), names.end());
    return names;
  }();
  EXPECT_EQ(namesIn(layout.windowsOutDir), expected);

  const std::string moved = fake.tmp / "another computer";
  fs::rename(platform::toPath(layout.windowsOutDir), platform::toPath(moved));
  // With the port renamed as well, an absolute path into it no longer leads to the compiler's copy
  // of the DLL.
  fs::rename(platform::toPath(fake.port), platform::toPath(fake.port + " away"));
  const auto started = runProgram(moved + "/ps2EntryRunner.exe", {}, {}, moved);
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_NE(started.out.find("the DLL beside the program answered"), std::string::npos) << started.out;

  // Without it, the same program does not start: the DLL is what the package needed.
  fs::remove(platform::toPath(moved + "/" + dll));
  const auto alone = runProgram(moved + "/ps2EntryRunner.exe", {}, {}, moved);
  EXPECT_NE(alone.status, 0) << alone.out;
  EXPECT_EQ(alone.out.find("answered"), std::string::npos);
}

}  // namespace
