// The optimize operation on a fake built port, in the library and through
// `vorl_build --optimize`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/vu.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/text.h"
#include "support.h"
#include "vu_fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace fs = std::filesystem;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::ScopedEnv;
using testing_support::scriptOperand;
using testing_support::somethingAt;
using testing_support::TempDir;
using testing_support::writeTextFile;
using vu_fixtures::listed;
using vu_fixtures::snapshot;

namespace {

// The scripts of tool_helper: `$1` is the first argument, which for the compiler is the folder to
// write into. Three files are written but the run reports "2 compiled program(s)", because the
// registry is not counted as a program.
constexpr const char* compilerWorks =
    "write $1/vu1_programs.cpp registry\nwrite $1/vu1p_a.cpp a\nwrite $1/vu1p_b.cpp b\nline compiled\n";
// What the fake CMake prints is passed on as a line of the run, so "linking" in the collected
// lines shows that the relink took place.
constexpr const char* cmakeWorks = "line linking\n";
// This and the two messages below are compared whole with the last line of a failed run, so a
// change of wording in the operation has to be made here too.
constexpr const char* notBuilt =
    "this game has not been built here, so there is nothing to add the programs to";
constexpr const char* compilerFailed = "the VU1 compiler failed; the game keeps the programs it had";
constexpr const char* relinkFailed = "relinking the game failed. Everything it printed is in the log.";

// A port that has been built: its CMake cache, its VU1 compiler and the
// fetched CMake in place, the last two played by tool_helper. Everything,
// the per-user played folder too, lies in a folder of the given name inside
// the port's temporary folder.
class BuiltPort : public testing_support::FakePort {
 public:
  // The initialisers build on each other: `played` needs the base's layout, and the paths after
  // `root` are made from `root`. With the default name the port is `home/src` and `root` is
  // `home`, both below the temporary folder.
  explicit BuiltPort(const std::string& folder = "home")
      : FakePort(inside(folder)),
        root(tmp / folder),
        played(layout.runtimeBuildDir + "/config/vu_learn"),
        perUser(root + "/cfg/quarrow/vu_learn"),
        compilerArgs(root + "/compiler.args"),
        cmakeArgs(root + "/cmake.args"),
        xdg("XDG_CONFIG_HOME", (root + "/cfg").c_str()) {
    // Without this cache file the operation takes the port for one never built, which the failure
    // cases use by removing it.
    writeTextFile(layout.cmakeCache, "CMAKE_GENERATOR:INTERNAL=Ninja\n");
    // Old contents that differ from what the fake compiler writes, so that a comparison of the
    // folder tells whether the programs were replaced or left alone.
    writeTextFile(layout.programsDir + "/vu1_programs.cpp", "old registry");
    writeTextFile(layout.programsDir + "/vu1p_old.cpp", "old");
    // Both tools work by default; a test that wants a failure installs another script over these
    // before it calls optimize() or command().
    compilerIs(compilerWorks);
    cmakeIs(cmakeWorks);
  }

  void compilerIs(const std::string& script) {
    // The arguments are recorded before the given script runs, so even a script that ends in `exit
    // 1` leaves a record. The returned path is kept for the tests that delete or damage the
    // compiler.
    compiler = installHelper(testing_support::withoutExecutableSuffix(layout.vuCompiler),
                             "args " + scriptOperand(compilerArgs) + "\n" + script);
  }
  void cmakeIs(const std::string& script) {
    // Records like the compiler does, in a file of its own. Whether that file exists is how the
    // tests tell if the run got as far as the relink.
    install(layout.fetchedCmake, "args " + scriptOperand(cmakeArgs) + "\n" + script);
  }

  // `stopped`: the caller's keepGoing answers false, as after a stop request.
  bool optimize(bool stopped = false) {
    // Emptied first, so that after a second run on the same port the checks see that run's lines
    // alone.
    lines.clear();
    // A copy: the answer of a stopped run must not stay in the port's own callbacks, since some
    // tests run again on the same port without a stop.
    builder::Callbacks these = callbacks;
    if (stopped) these.keepGoing = [] { return false; };
    return builder::optimize(port, these);
  }

  // `vorl_build --optimize` on this port, with `extraEnv` added.
  testing_support::Outcome command(const std::string& portDir, std::vector<std::string> extraEnv = {}) const {
    // The child is given the port's per-user folder by name, so that it looks for recordings in
    // the test's folder and not in that of whoever runs the tests.
    extraEnv.push_back("XDG_CONFIG_HOME=" + root + "/cfg");
    return testing_support::runProgram(testing_support::binPath("vorl_build"),
                                       {"--optimize", "--source", portDir}, extraEnv);
  }

  // Where a recording may rightly be after an optimize, by file name and bytes.
  std::map<std::string, std::string> recordingsKept() const {
    // Played folders, store and learned folder are read into one map keyed by the bare file name.
    // A recording that moved from one to another therefore compares equal, while a lost or altered
    // one does not. Two recordings of one name would fall together, so tests using this give
    // theirs different names.
    std::vector<std::string> folders = builder::playedFolders(port);
    folders.push_back(layout.playedDir);
    folders.push_back(layout.learnDir);
    std::map<std::string, std::string> kept;
    for (const std::string& folder : folders)
      for (const std::string& path : builder::recordingsIn(folder))
        kept[platform::toUtf8(platform::toPath(path).filename())] = readTextFile(path);
    return kept;
  }

  // Members are initialised in the order declared here, whatever the constructor's list says.
  // `root` has to stay ahead of the paths made from it and of `xdg`.
  const std::string root;
  const std::string played;
  const std::string perUser;
  const std::string compilerArgs;
  const std::string cmakeArgs;
  // Holds the variable for as long as the port lives, because optimize() runs inside the test
  // process and finds the per-user folder through it.
  ScopedEnv xdg;
  std::string compiler;  // the program's path, as the system names a program

 private:
  // Static, because it is called to make the argument of the base's constructor, when no member
  // exists yet. The extra `src` level leaves room beside the port, inside `root`, for its
  // toolchains, per-user folder and argument records.
  static Shape inside(const std::string& folder) {
    Shape shape = withoutToolchains();
    shape.folder = folder + "/src";
    return shape;
  }
};

// The relink runs as many jobs as the machine has processors, asked of the
// system itself here rather than the way the code asks.
std::string processorCount() {
#ifdef _WIN32
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return std::to_string(info.dwNumberOfProcessors);
#else
  // Processors now online, which can be fewer than the machine has configured.
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
#endif
}

// The library call does not ask whether anything is pending: it compiles and relinks regardless.
// The check that skips the work belongs to the command, as its "nothing pending" case shows.
TEST(Optimize, withNothingWaitingStillCompilesAndRelinks) {
  BuiltPort port;
  ASSERT_TRUE(port.optimize());
  // The whole list is compared, so the order counts too: gathering comes before the compiler's
  // output, and the count of programs before the relink's.
  const std::vector<std::string> lines{"0 new recording(s) from play", "compiled",
                                       "2 compiled program(s) now; relinking the game", "linking"};
  EXPECT_EQ(port.lines, lines);
  // One record means one run of the compiler. With no recordings and no noted source its sole
  // argument is the output folder, `vu1.new`, a name apart from the `vu1` folder in use.
  EXPECT_EQ(readArgRecords(port.compilerArgs),
            (std::vector<std::vector<std::string>>{{port.layout.buildDir + "/vu1.new"}}));
  // Naming the target keeps the relink to the runner instead of building everything the build
  // folder knows.
  const std::vector<std::vector<std::string>> relink{
      {"--build", port.layout.buildDir, "--target", "ps2EntryRunner", "-j", processorCount()}};
  EXPECT_EQ(readArgRecords(port.cmakeArgs), relink);
  const std::map<std::string, std::string> programs{
      {"vu1_programs.cpp", "registry"}, {"vu1p_a.cpp", "a"}, {"vu1p_b.cpp", "b"}};
  // The map is complete, so it also proves that `vu1p_old.cpp` is gone: the new folder takes the
  // place of the old one rather than being merged into it.
  EXPECT_EQ(snapshot(port.layout.buildDir + "/vu1"), programs);
}

// The relink goes through the farm the build used: its distcc behind the
// cache, its slots as the job count. A build folder without the cache has no farm.
TEST(Optimize, theRelinkUsesTheCompileFarmBehindTheCache) {
  struct Case {
    const char* name;
    bool launcher;  // the build folder compiles through the cache
    bool used;
  };
  const Case cases[] = {{"built with the cache", true, true}, {"built without it", false, false}};
  for (const Case& c : cases) {
    BuiltPort port;
    const builder::PortLayout layout(port.port);
    // The cache program is present in both cases. What differs is whether the build folder's own
    // CMake cache names it as launcher, so that entry must be what decides.
    installHelper(testing_support::withoutExecutableSuffix(layout.fetchedCompilerCache), "");
    if (c.launcher)
      writeTextFile(port.layout.buildDir + "/CMakeCache.txt",
                    "CMAKE_GENERATOR:INTERNAL=Ninja\nCMAKE_CXX_COMPILER_LAUNCHER:"
                    "STRING=" +
                        layout.fetchedCompilerCache + "\n");
    // Besides its arguments the fake CMake records its environment, because the farm is handed to
    // the cache by a variable and not on the command line.
    const std::string env = port.root + "/cmake.env";
    port.cmakeIs("envs " + scriptOperand(env) + "\n" + cmakeWorks);
    // This distcc answers 6 to whatever it is asked, and that answer is expected back as `-j 6`.
    const std::string distcc = installHelper(port.root + "/bin/distcc", "line 6");
    const ScopedEnv path("PATH", testing_support::pathStartingWith(port.root + "/bin").c_str());
    // Cleared for the test, so that a setting on the machine running it cannot change which cache
    // is chosen. The cache folder and the hosts are fixed below for the same reason.
    const ScopedEnv cache("VORL_COMPILER_CACHE", nullptr);
    const ScopedEnv cacheHome("XDG_CACHE_HOME", (port.root + "/cache").c_str());
    const ScopedEnv hosts("DISTCC_HOSTS", "red green");
    ASSERT_TRUE(port.optimize()) << c.name;
    // The suffix is empty except on Windows, so there the first case too expects the plain
    // processor count and no prefix.
    const bool used = c.used && std::string(platform::executableSuffix()).empty();  // Windows: no farm
    // On a machine with six processors both counts read `-j 6`; the prefix check further down
    // still tells the two cases apart.
    EXPECT_EQ(
        readArgRecords(port.cmakeArgs),
        (std::vector<std::vector<std::string>>{{"--build", port.layout.buildDir, "--target", "ps2EntryRunner",
                                                "-j", used ? "6" : processorCount()}}))
        << c.name;
    const std::vector<std::vector<std::string>> runs = readArgRecords(env);
    // Asserted before `runs[0]` is read, which would be out of range if CMake had not run.
    ASSERT_EQ(runs.size(), 1U) << c.name;
    std::vector<std::string> prefixes;
    // Collects all matching entries instead of stopping at the first, so a variable passed twice
    // fails the comparison as well.
    for (const std::string& entry : runs[0])
      if (entry.rfind("CCACHE_PREFIX=", 0) == 0) prefixes.push_back(entry);
    EXPECT_EQ(prefixes,
              used ? std::vector<std::string>{"CCACHE_PREFIX=" + distcc} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(Optimize, gathersPlayedRecordingsAndCompilesLearnedOnesFirst) {
  BuiltPort port;
  const std::string store = port.layout.buildDir + "/vu_played", learn = port.layout.buildDir + "/vu1_learn";
  // The same name lies in the store with other bytes. The one from play has to win, as the
  // expected "newer b" below says.
  writeTextFile(port.played + "/vu1_learn_b.bin", "newer b");
  writeTextFile(port.played + "/PENDING", "");
  writeTextFile(port.perUser + "/vu0_learn_z.bin", "z");
  writeTextFile(port.perUser + "/PENDING", "");
  // A folder of a packaged game counts among the played folders too. It holds just a marker and no
  // recording, and the marker still has to go.
  writeTextFile(port.port + "/dist/windows/config/vu_learn/PENDING", "");
  writeTextFile(store + "/vu1_learn_b.bin", "older b");
  writeTextFile(store + "/vu1_learn_a.bin", "a");
  // Named to sort after the gathered recordings, so that finding it first in the arguments proves
  // the learned folder goes first and not merely the alphabet.
  writeTextFile(learn + "/vu1_learn_zz.bin", "learned");
  const std::string elf = port.tmp / "SLUS_000.00", layout = port.tmp / "layout.toml";
  writeTextFile(elf, "elf");
  writeTextFile(layout, "layout");
  // Two lines, the program and the layout, which come back as `--elf` and `--layout` in the
  // compiler's arguments. A port without this file gets neither.
  writeTextFile(port.layout.buildDir + "/.vorl-vu-source", elf + "\n" + layout + "\n");

  ASSERT_TRUE(port.optimize());
  ASSERT_FALSE(port.lines.empty());
  // Two are new: b from the port's played folder and z from the per-user one. The a already in the
  // store and the learned zz are compiled but not counted.
  EXPECT_EQ(port.lines[0], "2 new recording(s) from play");
  EXPECT_FALSE(builder::vuRecordingsPending(port.port));
  for (const std::string& folder : builder::playedFolders(port.port))
    EXPECT_FALSE(somethingAt(folder + "/PENDING")) << folder;
  const std::map<std::string, std::string> gathered{
      {"vu0_learn_z.bin", "z"}, {"vu1_learn_a.bin", "a"}, {"vu1_learn_b.bin", "newer b"}};
  // Three files and nothing else: the markers are removed, not moved along with the recordings.
  EXPECT_EQ(snapshot(store), gathered);

  // Output folder, then program and layout, then the learned recording, then the store by name:
  // `vu0_learn_z` comes before `vu1_learn_a` and `vu1_learn_b`.
  const std::vector<std::vector<std::string>> compiled{
      {port.layout.buildDir + "/vu1.new", "--elf", elf, "--layout", layout, listed(learn, "vu1_learn_zz.bin"),
       listed(store, "vu0_learn_z.bin"), listed(store, "vu1_learn_a.bin"), listed(store, "vu1_learn_b.bin")}};
  EXPECT_EQ(readArgRecords(port.compilerArgs), compiled);
}

TEST(Optimize, everyFailureIsReportedAndNoRecordingIsLost) {
  struct Case {
    const char* what;
    std::function<void(BuiltPort&)> breakIt;
    const char* message;
    // Doubles as the answer to whether CMake was started, since the new programs are put in place
    // before the relink and a failed compile must do neither.
    bool programsReplaced;
  };
  // The cases follow the run from start to end. "Exits 1" writes every file properly and still
  // fails, so the exit status counts; "writes no registry" ends with status 0 and fails for the
  // missing `vu1_programs.cpp`.
  const Case cases[] = {
      {"no compiler", [](BuiltPort& p) { fs::remove(p.compiler); }, notBuilt, false},
      {"never configured", [](BuiltPort& p) { fs::remove(p.layout.buildDir + "/CMakeCache.txt"); }, notBuilt,
       false},
      {"compiler exits 1", [](BuiltPort& p) { p.compilerIs(std::string(compilerWorks) + "exit 1\n"); },
       compilerFailed, false},
      {"compiler writes no registry", [](BuiltPort& p) { p.compilerIs("write $1/vu1p_a.cpp a\n"); },
       compilerFailed, false},
      {"compiler cannot start",
       [](BuiltPort& p) {
         // Removed before the text is written, because writing over an existing program would keep
         // its permission to run.
         fs::remove(p.compiler);
         writeTextFile(p.compiler, "not a program");
       },
       compilerFailed, false},
      {"relink fails", [](BuiltPort& p) { p.cmakeIs("line no such target\nexit 2\n"); }, relinkFailed, true},
  };
  for (const Case& c : cases) {
    BuiltPort port;
    // One recording in each kind of place: the port's played folder, the per-user one, the learned
    // folder and the store. Their four different names keep them apart in recordingsKept().
    writeTextFile(port.played + "/vu1_learn_p.bin", "p");
    writeTextFile(port.perUser + "/vu0_learn_q.bin", "q");
    writeTextFile(port.layout.buildDir + "/vu1_learn/vu1_learn_l.bin", "l");
    writeTextFile(port.layout.buildDir + "/vu_played/vu1_learn_s.bin", "s");
    // Both pictures are taken before the port is broken, so that they show what the player had.
    const std::map<std::string, std::string> recordings = port.recordingsKept();
    const std::map<std::string, std::string> programs = snapshot(port.layout.buildDir + "/vu1");
    c.breakIt(port);

    EXPECT_FALSE(port.optimize()) << c.what;
    ASSERT_FALSE(port.lines.empty()) << c.what;
    // The last line is the one checked, because output of the failed tool may come before it, such
    // as "no such target" for the relink.
    EXPECT_EQ(port.lines.back(), c.message) << c.what;
    // Gathering may already have moved p and q into the store; the comparison accepts that and
    // fails for lost or changed bytes.
    EXPECT_EQ(port.recordingsKept(), recordings) << c.what;
    EXPECT_EQ(snapshot(port.layout.buildDir + "/vu1") != programs, c.programsReplaced) << c.what;
    EXPECT_EQ(somethingAt(port.cmakeArgs), c.programsReplaced) << c.what;
  }
}

// Work cut short by a stop stays pending for the next optimize or play; a
// compile or relink that failed on its own is not tried again at every play.
// Recordings once moved into the store are only known to wait through the
// pending marker: it stays until a relink has taken them in, however the run
// failed, so that the next optimize or play finishes the work.
TEST(Optimize, workStaysPendingUntilTheGameIsRelinked) {
  struct Case {
    const char* what;
    std::function<void(BuiltPort&)> breakIt;
    // Passed to optimize(), where it makes keepGoing answer false. "Compiler fails" and "compiler
    // stopped" run the same script and differ in this alone.
    bool stopped;
    bool pending;
  };
  const Case cases[] = {
      {"compiler fails", [](BuiltPort& p) { p.compilerIs("exit 1\n"); }, false, true},
      {"compiler stopped", [](BuiltPort& p) { p.compilerIs("exit 1\n"); }, true, true},
      {"relink fails", [](BuiltPort& p) { p.cmakeIs("exit 2\n"); }, false, true},
      {"relink stopped", [](BuiltPort& p) { p.cmakeIs("exit 1\n"); }, true, true},
      {"works", [](BuiltPort&) {}, false, false},
  };
  for (const Case& c : cases) {
    BuiltPort port;
    // A single recording and no marker: the run itself has to keep the work known once it has
    // moved the file.
    writeTextFile(port.played + "/vu1_learn_p.bin", "p");
    c.breakIt(port);
    // The result is not checked here, as it differs between the cases; what matters is the pending
    // state left behind.
    port.optimize(c.stopped);
    EXPECT_EQ(builder::vuRecordingsPending(port.port), c.pending) << c.what;
    // The case that works has nothing to finish, so its check ends here.
    if (!c.pending) continue;
    // The next run, not stopped, finishes the work and leaves nothing pending.
    port.compilerIs(compilerWorks);
    port.cmakeIs(cmakeWorks);
    // No recording was added since the failed run. This one has to go by what that run left in the
    // store.
    EXPECT_TRUE(port.optimize()) << c.what;
    EXPECT_FALSE(builder::vuRecordingsPending(port.port)) << c.what;
  }
}

// The launcher shows how many recordings wait: each one counts, and an
// optimize that took them in leaves none.
TEST(Optimize, countsTheRecordingsWaitingUntilTheyAreCompiled) {
  BuiltPort port;
  EXPECT_EQ(builder::vuRecordingsWaiting(port.port), 0u);
  writeTextFile(port.played + "/vu1_learn_p.bin", "p");
  writeTextFile(port.played + "/vu1_learn_q.bin", "q");
  // Two files without any `PENDING` beside them: the count comes from the recordings themselves
  // and does not need the marker.
  EXPECT_EQ(builder::vuRecordingsWaiting(port.port), 2u);
  EXPECT_TRUE(port.optimize());
  EXPECT_EQ(builder::vuRecordingsWaiting(port.port), 0u);
}

// The port and the player's own folders may have any name.
TEST(Optimize, worksInFoldersWithThePlayersNames) {
  // Each name stands for a folder above the port, its per-user folder and its tools at once, so it
  // passes through every path used below, including those inside the helper scripts.
  for (const std::string& name : testing_support::folderNames()) {
    SCOPED_TRACE(name);
    BuiltPort port(name);
    const std::string store = port.layout.buildDir + "/vu_played",
                      learn = port.layout.buildDir + "/vu1_learn";
    writeTextFile(port.played + "/vu1_learn_p.bin", "p");
    writeTextFile(port.perUser + "/vu0_learn_q.bin", "q");
    writeTextFile(learn + "/vu1_learn_l.bin", "l");
    // Checked before the run, so that the later "nothing pending" cannot pass merely because the
    // folders were never found.
    EXPECT_TRUE(builder::vuRecordingsPending(port.port));

    ASSERT_TRUE(port.optimize()) << testing::PrintToString(port.lines);
    ASSERT_FALSE(port.lines.empty());
    EXPECT_EQ(port.lines[0], "2 new recording(s) from play");
    EXPECT_FALSE(builder::vuRecordingsPending(port.port));
    const std::map<std::string, std::string> gathered{{"vu0_learn_q.bin", "q"}, {"vu1_learn_p.bin", "p"}};
    EXPECT_EQ(snapshot(store), gathered);
    // The learned recording first, then the store. There is no `.vorl-vu-source` in this port,
    // hence no `--elf` or `--layout`.
    const std::vector<std::vector<std::string>> compiled{
        {port.layout.buildDir + "/vu1.new", listed(learn, "vu1_learn_l.bin"),
         listed(store, "vu0_learn_q.bin"), listed(store, "vu1_learn_p.bin")}};
    EXPECT_EQ(readArgRecords(port.compilerArgs), compiled);
    EXPECT_EQ(readArgRecords(port.cmakeArgs).size(), 1U);
    // One of the new programs is enough to show that the compiler's output folder was put in place
    // under this name.
    EXPECT_EQ(snapshot(port.layout.buildDir + "/vu1").count("vu1p_a.cpp"), 1U);
  }
}

TEST(Optimize, aRecordingThatCannotReachTheStoreStaysWhereItIs) {
  BuiltPort port;
  // A plain file under the store's name makes it impossible to create that folder, and so to move
  // anything into it.
  writeTextFile(port.layout.buildDir + "/vu_played", "a file where the store should be");
  writeTextFile(port.played + "/vu1_learn_p.bin", "p");

  // Still a success: the recording is compiled from the played folder, so the game gets its
  // programs even though the store is out of reach.
  EXPECT_TRUE(port.optimize());
  EXPECT_EQ(readTextFile(port.played + "/vu1_learn_p.bin"), "p");
  // The message comes before the count, and the recording counts as new although it was not moved.
  const std::vector<std::string> start{"could not move " + listed(port.played, "vu1_learn_p.bin") + " into " +
                                           port.layout.buildDir +
                                           "/vu_played; it is compiled from where it is",
                                       "1 new recording(s) from play"};
  // Guards the range below, which takes the first two lines and would run past the end of a
  // shorter list.
  ASSERT_GE(port.lines.size(), 2U);
  EXPECT_EQ(std::vector<std::string>(port.lines.begin(), port.lines.begin() + 2), start);
}

#ifndef _WIN32
// Makes `far` a folder on another file system than `near` (so that no rename
// reaches it); false, with `far` empty, when the machine has none at /dev/shm.
bool onAnotherFileSystem(const TempDir& near, std::optional<TempDir>& far) {
  {
    // Set for this inner block alone: the temporary folder is made while it points to `/dev/shm`,
    // and later ones go to the usual place again.
    ScopedEnv tmpdir("TMPDIR", "/dev/shm");
    far.emplace();
  }
  struct stat here {};
  struct stat there {};
  // Equal device numbers mean one file system, where a plain rename would do and the copying would
  // go untested. A failed stat is treated the same way.
  if (stat(near.path().c_str(), &here) != 0 || stat(far->path().c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    far.reset();
    return false;
  }
  return true;
}
#endif

TEST(Optimize, aRecordingOnAnotherFileSystemIsCopiedThenRemoved) {
#ifdef _WIN32
  GTEST_SKIP() << "a rename moves files between drives on Windows, so the copy is never needed";
#else
  BuiltPort port;
  std::optional<TempDir> elsewhere;
  if (!onAnotherFileSystem(port.tmp, elsewhere))
    GTEST_SKIP() << "no second file system at /dev/shm to gather from";
  // Stands over the port's own setting until the test ends. It is destroyed before `elsewhere` and
  // the port, so the variables go back in the reverse order they were set.
  ScopedEnv xdg("XDG_CONFIG_HOME", elsewhere->path().c_str());
  const std::string far = *elsewhere / "quarrow/vu_learn/vu1_learn_far.bin";
  writeTextFile(far, "far");

  // The rename fails across file systems, and the run has to succeed all the same by copying the
  // bytes and then deleting the original.
  ASSERT_TRUE(port.optimize());
  EXPECT_FALSE(somethingAt(far));
  EXPECT_EQ(readTextFile(port.layout.buildDir + "/vu_played/vu1_learn_far.bin"), "far");
#endif
}

#ifndef _WIN32
// Files written while it lives stop growing at `bytes`: a copy cut short, as a
// full disc would cut it, without needing one.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Read first and kept for the destructor. Only the soft limit is lowered below, because a
    // process without privileges cannot raise its hard limit again.
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and that error is what the copy has to
    // handle.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    // The limit is raised before the handler is put back, so there is no moment in which a long
    // write could end the test program.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the limit a second time when destroyed, perhaps while another limit is in
  // force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};
#endif

TEST(Optimize, aCopyCutShortLeavesTheStoreAsItWas) {
#ifdef _WIN32
  GTEST_SKIP() << "a rename moves files between drives on Windows, so the copy is never needed";
#else
  BuiltPort port;
  std::optional<TempDir> elsewhere;
  if (!onAnotherFileSystem(port.tmp, elsewhere))
    GTEST_SKIP() << "no second file system at /dev/shm to gather from";
  ScopedEnv xdg("XDG_CONFIG_HOME", elsewhere->path().c_str());
  const std::string far = *elsewhere / "quarrow/vu_learn/vu1_learn_far.bin";
  // Four times the limit set below: 256 KiB against 64 KiB, so the copy breaks off after a quarter
  // at the latest.
  const std::string recording(256 * 1024, 'r');
  writeTextFile(far, recording);
  const std::string stored = port.layout.buildDir + "/vu_played/vu1_learn_far.bin";
  // With a recording of this name already stored, a copy written straight over it would destroy it
  // when cut short.
  writeTextFile(stored, "an older recording of the same name");

  {
    // The inner block ends the limit as soon as the run is over, since it holds for every file
    // this process writes. The long recording itself is written before it starts.
    FileSizeLimit limit(64 * 1024);
    port.optimize();
  }
  // Compared by size and sameness: a quarter megabyte in a message helps nobody.
  const std::string left = readTextFile(far), kept = readTextFile(stored);
  EXPECT_TRUE(left == recording) << left.size() << " bytes left where it was recorded";
  EXPECT_TRUE(kept == "an older recording of the same name") << kept.size() << " bytes in the store";
  // One recording, the older one: no half-written copy may stay behind under a name that a later
  // run would compile.
  EXPECT_EQ(builder::recordingsIn(port.layout.buildDir + "/vu_played").size(), 1U);
  ASSERT_FALSE(port.lines.empty());
  // The line must begin with this text; `rfind` with position 0 looks at the start and nowhere
  // else.
  EXPECT_EQ(port.lines[0].rfind("could not move " + far, 0), 0U) << port.lines[0];
#endif
}

struct CommandCase {
  const char* what;
  // Runs on a fresh port before the command starts; `out` and `err` are then compared in full, so
  // a stray line in either stream fails the case.
  std::function<void(BuiltPort&)> prepare;
  int status;
  std::string out;
  std::string err;
};

TEST(OptimizeCommand, printsProgressLogAndErrorLines) {
  const std::string compiling = "progress 0.050 Compiling the VU programs recorded during play\n";
  const auto recorded = [](BuiltPort& p) { writeTextFile(p.played + "/vu1_learn_p.bin", "p"); };
  // Without recordings the command ends with status 0 and starts no tool. When the compiler fails,
  // its output and the reason go to standard output, and standard error gets one summary line.
  const CommandCase cases[] = {
      {"nothing pending", [](BuiltPort&) {}, 0,
       "No new VU programs to compile.\nprogress 1.000 Nothing to do\n", ""},
      {"compiled", recorded, 0,
       compiling +
           "1 new recording(s) from play\ncompiled\n2 compiled program(s) now; relinking the game\nlinking\n"
           "progress 1.000 Ready\n",
       ""},
      {"compiler fails",
       [&](BuiltPort& p) {
         recorded(p);
         p.compilerIs("line broken\nexit 1\n");
       },
       1, compiling + "1 new recording(s) from play\nbroken\n" + compilerFailed + "\n",
       "error: the VU programs could not be compiled\n"},
  };
  for (const CommandCase& c : cases) {
    BuiltPort port;
    c.prepare(port);
    const testing_support::Outcome outcome = port.command(port.port);
    EXPECT_EQ(outcome.status, c.status) << c.what;
    EXPECT_EQ(outcome.out, c.out) << c.what;
    EXPECT_EQ(outcome.err, c.err) << c.what;
  }
}

TEST(OptimizeCommand, usesCmakeFromPathWhenNoneWasFetched) {
  BuiltPort port;
  // Takes the fetched CMake away. The VU compiler stays, which the successful run below needs.
  fs::remove_all(platform::toPath(port.root + "/toolchains"));
  writeTextFile(port.played + "/vu1_learn_p.bin", "p");
  const std::string pathArgs = port.root + "/path-cmake.args";
  installHelper(port.root + "/path/cmake", "args " + scriptOperand(pathArgs) + "\nline linked from PATH\n");
  // The test's folder is put in front of the usual PATH, so its cmake is found before one
  // installed on the machine.
  const testing_support::Outcome outcome =
      port.command(port.port, {"PATH=" + testing_support::pathStartingWith(port.root + "/path")});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // Line feeds on both sides make this match a whole line and not part of another message.
  EXPECT_NE(outcome.out.find("\nlinked from PATH\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(readArgRecords(pathArgs).size(), 1U);
}

// A relative port directory, or one with a trailing separator, still has its
// toolchains beside it: the fetched CMake relinks, not one from PATH.
TEST(OptimizeCommand, aRelativeSourceFindsTheToolchainsBesideThePort) {
  // Plain, with a trailing separator, with doubled ones and with a final dot: taking the parent of
  // such a text without tidying it first could give the port itself instead of the folder above.
  for (const char* given : {"src", "src/", "./src//", "src/."}) {
    BuiltPort port;
    writeTextFile(port.played + "/vu1_learn_p.bin", "p");
    const std::string pathArgs = port.root + "/path-cmake.args";
    // A decoy that would succeed if called, so a wrong choice shows in its record and not in the
    // exit status.
    installHelper(port.root + "/path/cmake", "args " + scriptOperand(pathArgs) + "\n");
    // The port lies at `root/src`, so the relative names hold from here. It is declared after the
    // port and so leaves the folder before the port removes it.
    testing_support::ScopedCurrentFolder inRoot(port.root);
    const testing_support::Outcome outcome =
        port.command(given, {"PATH=" + testing_support::pathStartingWith(port.root + "/path")});
    EXPECT_EQ(outcome.status, 0) << given << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(readArgRecords(port.cmakeArgs).size(), 1U) << given;
    EXPECT_FALSE(somethingAt(pathArgs)) << given;
    EXPECT_EQ(readTextFile(port.layout.buildDir + "/vu_played/vu1_learn_p.bin"), "p") << given;
  }
}

// vorl_build killed outright while the compiler or CMake runs: the recordings
// are in the store already, and the next --optimize still compiles them and
// relinks, rather than finding nothing new to do.
TEST(OptimizeCommand, aRunKilledDuringTheCompileOrTheRelinkIsFinishedByTheNext) {
  for (const bool duringRelink : {false, true}) {
    SCOPED_TRACE(duringRelink ? "during the relink" : "during the compile");
    BuiltPort port;
    writeTextFile(port.played + "/vu1_learn_p.bin", "p");
    const std::string toolPid = port.root + "/tool.pid";
    // The helper writes its process id and then never ends. The id tells the test both that the
    // tool is running and which process to watch.
    const std::string hang = "pid " + scriptOperand(toolPid) + "\nforever\n";
    if (duringRelink)
      port.cmakeIs(hang);
    else
      port.compilerIs(hang);
    {
      testing_support::Process killed(testing_support::binPath("vorl_build"),
                                      {"--optimize", "--source", port.port},
                                      {"XDG_CONFIG_HOME=" + port.root + "/cfg"});
      // Once the id is there vorl_build has finished gathering and is waiting for the tool, which
      // is the moment to kill it. A kill before that would test something else.
      ASSERT_TRUE(testing_support::waitUntil([&] { return !readTextFile(toolPid).empty(); }));
      killed.kill();
      killed.wait();
    }
    const long tool = std::stol(readTextFile(toolPid));
    // Killing vorl_build must not leave its tool running. Waiting for the tool to be gone also
    // keeps it out of the folders that the next run uses.
    ASSERT_TRUE(testing_support::waitUntil([&] { return !testing_support::processRunning(tool); }));
    // Gone from the played folder, so the pending state checked next cannot come from an
    // uncollected recording.
    EXPECT_FALSE(somethingAt(port.played + "/vu1_learn_p.bin"));
    EXPECT_TRUE(builder::vuRecordingsPending(port.port));

    port.compilerIs(compilerWorks);
    port.cmakeIs(cmakeWorks);
    // The killed run left a record for whichever tools it started. Without these removals the
    // counts of one below would include it.
    fs::remove(platform::toPath(port.compilerArgs));
    fs::remove(platform::toPath(port.cmakeArgs));
    const testing_support::Outcome again = port.command(port.port);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    // "0 new" and yet a full compile and relink: the recording had been moved by the killed run,
    // and the pending state is what brings it back.
    EXPECT_EQ(again.out,
              "progress 0.050 Compiling the VU programs recorded during play\n0 new recording(s) from play\n"
              "compiled\n2 compiled program(s) now; relinking the game\nlinking\nprogress 1.000 Ready\n");
    // vorl_build names the port by its absolute path, in the system's separators.
    std::vector<std::vector<std::string>> records = readArgRecords(port.compilerArgs);
    ASSERT_EQ(records.size(), 1U);
    const std::vector<std::string> compiled{port.layout.buildDir + "/vu1.new",
                                            listed(port.layout.buildDir + "/vu_played", "vu1_learn_p.bin")};
    ASSERT_EQ(records[0].size(), compiled.size());
    // Compared as normalised paths, element by element, because the two sides may differ in their
    // separators while naming the same file.
    for (std::size_t i = 0; i < compiled.size(); ++i)
      EXPECT_EQ(platform::toPath(records[0][i]).lexically_normal(),
                platform::toPath(compiled[i]).lexically_normal());
    EXPECT_EQ(readArgRecords(port.cmakeArgs).size(), 1U);
    EXPECT_FALSE(builder::vuRecordingsPending(port.port));
  }
}

}  // namespace
