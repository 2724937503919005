// Finding the player's compile farm: which host list distcc would read, when
// there is none, and the job count distcc's answer gives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "builder/compile_farm.h"
#include "builder/files.h"
#include "builder/runner.h"
#include "platform/executables.h"
#include "support.h"

using testing_support::installHelper;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeTextFile;

namespace {

const bool kWindows = std::string(platform::executableSuffix()) == ".exe";

std::string replaced(std::string text, const std::string& token, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size())
    text.replace(at, token.size(), value);
  return text;
}

// distcc as a player has it set up: a host list in the environment or in
// its files, the program on PATH. Nothing of the test's own machine is read.
struct PlayersDistcc {
  const char* setting = nullptr;        // VORL_COMPILE_FARM
  bool cache = true;                    // the compiles go through the compiler cache
  const char* hostsVariable = nullptr;  // DISTCC_HOSTS; nullptr: unset
  const char* ownFile = nullptr;        // the user's own hosts file; nullptr: none
  bool dirVariable = true;              // DISTCC_DIR names its folder, else HOME/.distcc is it
  const char* systemFile = nullptr;     // the system-wide file; nullptr: none
  bool distcc = true;                   // on PATH
  const char* slots = "line 8";         // the fake distcc's script for -j
};

struct Farm {
  TempDir tmp;
  std::string bin = tmp / "bin";
  std::string home = tmp / "home";
  std::string own;  // the folder of the user's own hosts file
  std::string system = tmp / "etc/hosts";
  std::string asked = tmp / "asked";
  std::vector<std::string> lines;
  std::atomic<int> childPid{0};

  builder::CompileFarm find(const PlayersDistcc& s) {
    writeTextFile(bin + "/.keep", "");
    if (s.distcc)
      installHelper(bin + "/distcc", "args " + testing_support::forScript(asked) + "\n" + s.slots);
    own = s.dirVariable ? tmp / "distcc-dir" : home + "/.distcc";
    if (s.ownFile) writeTextFile(own + "/hosts", s.ownFile);
    if (s.systemFile) writeTextFile(system, s.systemFile);
    const ScopedEnv path("PATH", bin.c_str());
    const ScopedEnv setting("VORL_COMPILE_FARM", s.setting);
    const ScopedEnv hosts("DISTCC_HOSTS", s.hostsVariable);
    const ScopedEnv homeVariable("HOME", home.c_str());
    const ScopedEnv dir("DISTCC_DIR", s.dirVariable ? own.c_str() : nullptr);
    return builder::findCompileFarm(s.cache, childPid, nullptr, system);
  }
  std::string distcc() const { return bin + "/distcc" + platform::executableSuffix(); }
};

TEST(CompileFarm, isFoundWhereDistccWouldFindItsHostsAndOnlyBehindTheCache) {
  struct Case {
    const char* name;
    PlayersDistcc setup;
    const char* hosts;      // nullptr: no farm
    const char* file = "";  // where the hosts came from: "", "{own}" or "{system}"
    bool hostsVariableRemoved = false;
  };
  const char* const two = "127.0.0.1:3632 127.0.0.1:3633";
  const Case cases[] = {
      {"DISTCC_HOSTS", {.hostsVariable = two}, two},
      {"DISTCC_HOSTS over the files",
       {.hostsVariable = "red\n green/4 ", .ownFile = "blue", .systemFile = "grey"},
       "red green/4"},
      {"no host list anywhere", {}, nullptr},
      {"the user's own file, in DISTCC_DIR",
       {.ownFile = "# mine\nred  green # fast\n", .systemFile = "grey"},
       "red green",
       "{own}"},
      {"the user's own file, in ~/.distcc",
       {.ownFile = "red", .dirVariable = false, .systemFile = "grey"},
       "red",
       "{own}"},
      {"the system-wide file", {.systemFile = "# the farm\nred blue\n"}, "red blue", "{system}"},
      // As Debian's distcc ships it: this machine alone, on distcc's own port.
      {"only this machine", {.systemFile = "# loopback\n127.0.0.1\n"}, nullptr},
      {"only this machine, in other spellings",
       {.hostsVariable = "--randomize localhost/2 127.0.0.1:3632,lzo"},
       nullptr},
      {"daemons of this machine on ports of their own",
       {.hostsVariable = "localhost 127.0.0.1:3633"},
       "localhost 127.0.0.1:3633"},
      // distcc takes a blank DISTCC_HOSTS for a list that names no host.
      {"a blank DISTCC_HOSTS leaves the files to distcc",
       {.hostsVariable = "  ", .systemFile = "grey", .slots = "ifenv DISTCC_HOSTS exit 0\nline 8"},
       "grey",
       "{system}",
       true},
      {"a blank DISTCC_HOSTS and no file", {.hostsVariable = ""}, nullptr},
      {"the first file found decides, as for distcc",
       {.ownFile = "# none yet\n", .systemFile = "grey"},
       nullptr},
      {"distcc not on PATH", {.hostsVariable = two, .distcc = false}, nullptr},
      {"no compiler cache", {.cache = false, .hostsVariable = two}, nullptr},
      {"VORL_COMPILE_FARM=off", {.setting = "off", .hostsVariable = two}, nullptr},
      {"VORL_COMPILE_FARM=No", {.setting = "No", .hostsVariable = two}, nullptr},
      {"VORL_COMPILE_FARM=0", {.setting = "0", .hostsVariable = two}, nullptr},
      {"VORL_COMPILE_FARM= FALSE", {.setting = " FALSE", .hostsVariable = two}, nullptr},
      {"VORL_COMPILE_FARM=on", {.setting = "on", .hostsVariable = two}, two},
  };
  for (const Case& c : cases) {
    Farm f;
    const builder::CompileFarm farm = f.find(c.setup);
    // Windows builds have no farm at all.
    if (kWindows || !c.hosts) {
      EXPECT_EQ(farm.program, "") << c.name;
      EXPECT_EQ(farm.environment, std::vector<std::string>{}) << c.name;
      EXPECT_EQ(farm.jobs, builder::jobCount()) << c.name;
      EXPECT_EQ(builder::compileFarmLine(farm), "") << c.name;
      EXPECT_FALSE(testing_support::somethingAt(f.asked)) << c.name << ": distcc was asked";
      continue;
    }
    EXPECT_EQ(farm.program, f.distcc()) << c.name;
    EXPECT_EQ(farm.hosts, c.hosts) << c.name;
    const std::string file = replaced(replaced(c.file, "{own}", f.own + "/hosts"), "{system}", f.system);
    EXPECT_EQ(farm.hostsFile, file) << c.name;
    std::vector<std::string> environment{"CCACHE_PREFIX=" + f.distcc()};
    if (c.hostsVariableRemoved) environment.insert(environment.begin(), "DISTCC_HOSTS");
    EXPECT_EQ(farm.environment, environment) << c.name;
    EXPECT_EQ(farm.jobs, "8") << c.name;
    EXPECT_EQ(builder::compileFarmLine(farm), "compile farm: " + std::string(c.hosts) +
                                                  " with 8 slots (distcc" +
                                                  (file.empty() ? "" : ", hosts from " + file) + ")")
        << c.name;
    EXPECT_EQ(testing_support::readArgRecords(f.asked), (std::vector<std::vector<std::string>>{{"-j"}}))
        << c.name;
  }
}

TEST(CompileFarm, theJobCountIsTheFarmsSlotsOrTheLocalCount) {
  if (kWindows) GTEST_SKIP() << "Windows builds have no compile farm";
  struct Case {
    const char* name;
    const char* script;  // the fake distcc's answer to -j
    const char* jobs;    // nullptr: the local count
  };
  const Case cases[] = {
      {"a count", "line 8", "8"},
      {"a count after a warning", "err distcc[7] (dcc_parse_hosts) Warning: odd host\\n\nline 24", "24"},
      {"blanks around it", "line \\t 12 ", "12"},
      {"nothing", "", nullptr},
      {"no number", "line eight", nullptr},
      {"a number with words", "line 8 slots", nullptr},
      {"zero", "line 0", nullptr},
      {"negative", "line -4", nullptr},
      {"absurdly many", "line 99999999", nullptr},
      {"a failed distcc, its count ignored", "line 8\nexit 1", nullptr},
      {"its errors only, as for a host list it cannot read",
       "err distcc[7] (dcc_concurrency_level) CRITICAL! Failed to get host list\\n", nullptr},
  };
  for (const Case& c : cases) {
    Farm f;
    PlayersDistcc setup;
    setup.hostsVariable = "red green";
    setup.slots = c.script;
    const builder::CompileFarm farm = f.find(setup);
    ASSERT_EQ(farm.program, f.distcc()) << c.name;
    const std::string jobs = c.jobs ? c.jobs : builder::jobCount();
    EXPECT_EQ(farm.jobs, jobs) << c.name;
    EXPECT_EQ(builder::compileFarmLine(farm),
              c.jobs ? "compile farm: red green with " + jobs + " slots (distcc)"
                     : "compile farm: red green (distcc); distcc -j gave no slot count, so " + jobs +
                           " jobs as without it")
        << c.name;
  }
}

TEST(CompileFarm, aDistccPathWithABlankIsNamedBareForTheCache) {
  if (kWindows) GTEST_SKIP() << "Windows builds have no compile farm";
  Farm f;
  f.bin = f.tmp / "my tools";
  PlayersDistcc setup;
  setup.hostsVariable = "red";
  const builder::CompileFarm farm = f.find(setup);
  EXPECT_EQ(farm.program, f.distcc());
  // ccache splits its prefix at blanks; the bare name is searched on the same PATH.
  EXPECT_EQ(farm.environment, std::vector<std::string>{"CCACHE_PREFIX=distcc"});
  EXPECT_EQ(farm.jobs, "8");
}

}  // namespace
