// `vorl_build --report`: the support file a player attaches to a bug report.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "builder/layout.h"
#include "builder/support_file.h"
#include "cli/command_line.h"
#include "fake_port.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

namespace {

using testing_support::FakePort;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;
using testing_support::writeTextFile;

const std::string vorlBuild = testing_support::binPath("vorl_build");

std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

// The entries of a zip of stored files, read from its central directory as
// any unzip program reads them; empty when the archive does not parse.
std::map<std::string, std::string> zipEntries(const std::string& zip) {
  std::map<std::string, std::string> entries;
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return {};
  const std::uint32_t count = le(zip, end + 10, 2);
  std::size_t at = le(zip, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || le(zip, at, 4) != 0x02014b50) return {};
    const std::uint32_t method = le(zip, at + 10, 2), size = le(zip, at + 20, 4);
    const std::uint32_t nameLength = le(zip, at + 28, 2), extra = le(zip, at + 30, 2),
                        comment = le(zip, at + 32, 2);
    const std::uint32_t local = le(zip, at + 42, 4);
    const std::string name = zip.substr(at + 46, nameLength);
    if (method != 0 || local + 30 > zip.size() || le(zip, local, 4) != 0x04034b50) return {};
    const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data + size > zip.size()) return {};
    entries[name] = zip.substr(data, size);
    at += 46 + nameLength + extra + comment;
  }
  return entries;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SupportFile, aFailedBuildsReportHoldsItsLogsAndFactsAndNothingOfTheGame) {
  FakePort fake("line configure output\nexit 3\n");
  const std::vector<std::string> prepare{"--prepare", "--game", fake.image, "--source",
                                         fake.port,   "--id",   "ryn"};
  const std::vector<std::string> env{"http_proxy=http://ann:proxy-pw-17@proxy.example:3128",
                                     "VORL_TOOLCHAIN_MIRROR=https://bob:mirror-pw-23@mirror.example/tools",
                                     "VORL_COMPILER_CACHE=off"};
  ASSERT_EQ(runProgram(vorlBuild, prepare, env).status, 1);
  ASSERT_EQ(runProgram(vorlBuild, prepare, env).status, 1);  // the first log becomes the previous one

  // What a built game leaves in the port, none of which belongs in a report.
  const std::string gameBytes = "GAME-BYTES-do-not-ship";
  const builder::PortLayout& layout = fake.layout;
  for (const std::string& path : std::vector<std::string>{
           layout.builtGameDir + "/SLUS_900.11", layout.generatedDir + "/vorl_game_code.cpp", layout.runner,
           layout.playedDir + "/recording.bin", layout.runtimeIncludeDir + "/vorl_game.h"})
    writeTextFile(path, gameBytes);
  writeTextFile(fake.image, gameBytes);

  TempDir out;
  const std::string zipPath = builder::portFolder(out / "report.zip");
  const auto made = runProgram(vorlBuild, {"--report", "--source", fake.port, "--out", zipPath}, env);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.rfind("support file: " + zipPath + " (", 0), 0u) << made.out;
  EXPECT_EQ(made.err, "");

  const std::string zip = readTextFile(zipPath);
  EXPECT_LT(zip.size(), 4u * 1024 * 1024);
  const std::map<std::string, std::string> entries = zipEntries(zip);
  ASSERT_FALSE(entries.empty()) << "the support file is not a zip";
  for (const char* name : {"about.txt", "vorl_build.log", "vorl_build.log.1", "commands.txt",
                           "games/ryn/game.toml", "compiler-cache.txt"})
    EXPECT_EQ(entries.count(name), 1u) << name;

  const std::string failure =
      "error: the build did not finish: configuring the build failed (exit 3). Everything it printed is in "
      "the log.";
  EXPECT_TRUE(holds(entries.at("vorl_build.log"), "configure output"));
  EXPECT_TRUE(holds(entries.at("vorl_build.log.1"), "configure output"));
  const std::string& about = entries.at("about.txt");
  for (const std::string& fact : std::vector<std::string>{
           "program: " + std::string(cli::versionText), "port: " + fake.port, "system: ", "processors: ",
           "memory: ", "free on the port's disk: ", "WSL: ", "last failure: " + failure, "ryn",
           "http_proxy=http://***@proxy.example:3128",
           "VORL_TOOLCHAIN_MIRROR=https://***@mirror.example/tools", "VORL_COMPILER_CACHE=off"})
    EXPECT_TRUE(holds(about, fact)) << fact << "\n" << about;
  // Each tool as the build ran it: the stage, the folder and the arguments.
  const std::string& commands = entries.at("commands.txt");
  EXPECT_TRUE(holds(commands, "Tools | in ")) << commands;
  EXPECT_TRUE(holds(commands, " -S " + platform::commandLine({fake.port}) + " ")) << commands;

  EXPECT_FALSE(holds(zip, "proxy-pw-17"));
  EXPECT_FALSE(holds(zip, "mirror-pw-23"));
  EXPECT_FALSE(holds(zip, gameBytes));
}

TEST(SupportFile, aPlaceThatCannotBeWrittenSaysSoAndWhatToDo) {
  FakePort fake;
  TempDir out;
  writeTextFile(out / "a file", "");
  const std::string zipPath = builder::portFolder(out / "a file/report.zip");
  const auto made = runProgram(vorlBuild, {"--report", "--source", fake.port, "--out", zipPath});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err.rfind("error: the support file could not be written to " + zipPath + " (", 0), 0u)
      << made.err;
  EXPECT_TRUE(holds(made.err, "); give another place with --out <file.zip>\n")) << made.err;

  // Without --out it lies in the port folder.
  const auto byDefault = runProgram(vorlBuild, {"--report", "--source", fake.port});
  EXPECT_EQ(byDefault.status, 0) << byDefault.err;
  EXPECT_TRUE(testing_support::somethingAt(builder::defaultSupportFile(fake.port)));
  EXPECT_TRUE(holds(byDefault.out, builder::defaultSupportFile(fake.port)));
}

TEST(SupportFile, masksTheLoginOfEveryAddress) {
  const struct {
    std::string value, masked;
  } cases[] = {
      {"http://ann:secret@proxy:3128", "http://***@proxy:3128"},
      {"http://ann@proxy:3128/", "http://***@proxy:3128/"},
      {"https://ann:pa/ss@mirror.example/tools", "https://***@mirror.example/tools"},
      {"socks5h://a:b@one:1 http://c:d@two:2", "socks5h://***@one:1 http://***@two:2"},
      {"ann:secret@proxy:3128", "***@proxy:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"localhost,127.0.0.1,.example.org", "localhost,127.0.0.1,.example.org"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(builder::maskedLogins(c.value), c.masked) << c.value;
}

}  // namespace
