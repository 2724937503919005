// The VU recording store, the VU1 compiler run and the ELF arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/files.h"
#include "builder/vu.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"
#include "vu_fixtures.h"

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::ScopedEnv;
using testing_support::somethingAt;
using testing_support::TempDir;
using testing_support::writeTextFile;
using vu_fixtures::listed;
using vu_fixtures::snapshot;

namespace {

// A name the system cannot give back as UTF-8 (on Windows a lone surrogate)
// would name another file: such an entry is skipped, nothing is thrown. On
// POSIX no conversion is needed, so bytes that are no UTF-8 still count.
TEST(Recordings, aNameThatIsNoTextIsSkippedOrKeptAsBytes) {
  TempDir tmp;
  const std::string folder = tmp / "played";
  writeTextFile(folder + "/vu1_learn_a.bin", "a");
  // Spelled through listed() because the comparison below is on whole strings: on Windows the join
  // puts a backslash before the name where plain concatenation would leave a slash.
  std::vector<std::string> expected{listed(folder, "vu1_learn_a.bin")};
#ifdef _WIN32
  const std::filesystem::path odd = platform::toPath(folder) / std::wstring(L"vu1_learn_\xD800.bin");
  { std::ofstream(odd, std::ios::binary) << "odd"; }
  std::error_code ec;
  // The error_code overload keeps an unrepresentable name from throwing here, so a system that
  // refused to create the file skips the test instead of failing it.
  if (!fs::exists(odd, ec)) GTEST_SKIP() << "this system stores no name with a lone surrogate";
#else
  writeTextFile(folder + "/vu1_learn_\xFF.bin", "odd");
  // Appended behind the "a" entry because std::string compares bytes as unsigned, so 0xFF sorts
  // after 'a' and the order of the vector matters below.
  expected.push_back(folder + "/vu1_learn_\xFF.bin");
#endif
  EXPECT_EQ(builder::recordingsIn(folder), expected);
}

TEST(Recordings, onlyNonEmptyBinFilesWithTheLearnPrefixCountInVu0ThenVu1Order) {
  TempDir tmp;
  const std::string folder = tmp / "played";
  struct Entry {
    const char* name;
    const char* content;  // nullptr: a folder
    bool counts;
  };
  // Nothing is required between prefix and extension, so "vu1_learn_.bin" counts, while ".BIN"
  // does not: the extension is matched by case, on Windows too.
  const Entry entries[] = {
      {"vu1_learn_a.bin", "a", true},  {"vu0_learn_b.bin", "b", true},  {"vu1_learn_.bin", "c", true},
      {"vu1_learn_x.BIN", "d", false}, {"vu1_learn_y.bin", "", false},  {"vu1_learn_z.bin", nullptr, false},
      {"vu1_learn_c.txt", "e", false}, {"vu2_learn_d.bin", "f", false}, {"learn_e.bin", "g", false},
      {"vu1_learn_f", "h", false},
  };
  std::vector<std::string> expected;
  for (const Entry& e : entries) {
    const std::string path = folder + "/" + e.name;
    // An empty string is still a non-null pointer, so "vu1_learn_y.bin" becomes an empty file and
    // only "vu1_learn_z.bin" becomes a folder named like a recording.
    if (e.content)
      writeTextFile(path, e.content);
    else
      fs::create_directories(path);
    if (e.counts) expected.push_back(listed(folder, e.name));
  }
  // Left out of the expected list: the search must not go down into subfolders.
  writeTextFile(folder + "/sub/vu1_learn_deep.bin", "deep");
  // The folder part is the same for each path, so sorting whole paths puts vu0 before vu1, and
  // "vu1_learn_.bin" before "vu1_learn_a.bin" because '.' sorts before 'a'.
  std::sort(expected.begin(), expected.end());

  const std::vector<std::string> found = builder::recordingsIn(folder);
  EXPECT_EQ(found, expected);
  // Fatal on purpose, since the next line indexes the first element.
  ASSERT_EQ(found.size(), 3U);
  EXPECT_EQ(fs::path(found[0]).filename().string(), "vu0_learn_b.bin");

  // A missing folder, and a file given where a folder is expected, both give an empty list rather
  // than an exception.
  EXPECT_TRUE(builder::recordingsIn(tmp / "missing").empty());
  EXPECT_TRUE(builder::recordingsIn(folder + "/vu1_learn_a.bin").empty());
}

TEST(PlayedFolders, perUserFolderFollowsTheFirstNonEmptyVariable) {
  struct Case {
    const char* xdg;
    const char* appData;
    const char* home;
    const char* fourth;  // nullptr: only three folders
  };
  // XDG_CONFIG_HOME wins over APPDATA, and APPDATA over HOME; null and empty both fall through to
  // the next one. Only HOME gets "/.config" inserted. Values are joined as they stand, so "/h/"
  // gives "/h//.config/quarrow/vu_learn" with its double slash.
  const Case cases[] = {
      {"/x", "/a", "/h", "/x/quarrow/vu_learn"},
      {"", "C:\\Users\\p\\AppData", "/h", "C:\\Users\\p\\AppData/quarrow/vu_learn"},
      {nullptr, nullptr, "/h/", "/h//.config/quarrow/vu_learn"},
      {nullptr, "", "/h", "/h/.config/quarrow/vu_learn"},
      {"", "", "", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), appData("APPDATA", c.appData), home("HOME", c.home);
    // The port's own three folders come first and in this order; the per-user folder is appended
    // last, or dropped when no variable gives one.
    std::vector<std::string> expected{"p/build/vorlRuntime/config/vu_learn", "p/dist/windows/config/vu_learn",
                                      "p/dist/linux/config/vu_learn"};
    if (c.fourth) expected.emplace_back(c.fourth);
    EXPECT_EQ(builder::playedFolders("p"), expected) << (c.fourth ? c.fourth : "three folders");
  }
}

TEST(Pending, onlyRecordingsInAPlayedFolderArePending) {
  TempDir tmp;
  const std::string source = tmp / "src";
  // Points the per-user folder into the temporary folder, so that recordings from real play on
  // this machine cannot make the port look pending.
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "cfg").c_str());

  // Already gathered or learned recordings wait for nobody.
  writeTextFile(source + "/build/vu1_learn/vu1_learn_a.bin", "a");
  writeTextFile(source + "/build/vu_played/vu1_learn_b.bin", "b");
  // A file inside a played folder that is no recording by name does not count, whatever it is
  // called.
  writeTextFile(source + "/build/vorlRuntime/config/vu_learn/PENDING", "");
  writeTextFile(source + "/dist/windows/config/vu_learn/vu1_learn_c.BIN", "c");
  // Also the baseline for the loop below: were this already true, the loop's checks would prove
  // nothing.
  EXPECT_FALSE(builder::vuRecordingsPending(source));

  const std::vector<std::string> folders = builder::playedFolders(source);
  // Four names come back although dist/linux does not exist yet, so the list is built without
  // asking the disk. The size is asserted before folders[3] is read.
  ASSERT_EQ(folders.size(), 4U);
  EXPECT_EQ(folders[3], tmp / "cfg/quarrow/vu_learn");
  for (const std::string& folder : folders) {
    writeTextFile(folder + "/vu0_learn_x.bin", "x");
    EXPECT_TRUE(builder::vuRecordingsPending(source)) << folder;
    // Removed again so that the next round's answer rests on its own folder alone.
    fs::remove(folder + "/vu0_learn_x.bin");
  }

  const std::string nowhere = tmp / "no/such/port";
  EXPECT_FALSE(builder::vuRecordingsPending(nowhere));
  // Looks at the topmost missing folder, so a parent created anywhere along the path by merely
  // asking would show up here.
  EXPECT_FALSE(somethingAt(tmp / "no"));
}

// Holds a folder so that nobody can rename it, root included: an open handle
// without delete sharing on Windows, the immutable flag on Linux.
class PinnedFolder {
 public:
  explicit PinnedFolder(const std::string& path) {
#ifdef _WIN32
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a folder at all. Leaving
    // FILE_SHARE_DELETE out is what blocks the rename, as renaming needs delete access.
    handle_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    pinned_ = handle_ != INVALID_HANDLE_VALUE;
#elif defined(__linux__)
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    // The flags are read first and the new one is added to them, so others already set survive. A
    // file system without such flags or a process without the privilege leaves pinned_ false,
    // which callers must check.
    if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      pinned_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
#else
    (void)path;
#endif
  }
  // Must run before the temporary folder is deleted: while the immutable flag is set, Linux
  // refuses to remove the folder or anything directly in it.
  ~PinnedFolder() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#elif defined(__linux__)
    int flags = 0;
    // Guarded by pinned_ so that a flag this object did not set is left alone.
    if (pinned_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) close(fd_);
#endif
  }
  // A copy would release the same handle twice. This rules out moving as well, so an owner that
  // needs a later start or an early end has to build it in place, as std::optional::emplace does.
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;
  bool pinned() const { return pinned_; }

 private:
  // Kept apart from the descriptor because on Linux the folder may open while setting the flag
  // fails.
  bool pinned_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#elif defined(__linux__)
  int fd_ = -1;
#endif
};

// The port's VU1 compiler played by tool_helper; every run appends its
// arguments to args.txt.
class CompileTest : public ::testing::Test {
 protected:
  // Lays down a previous set of programs, nested file included, and records it as what a failed
  // run must leave behind.
  void SetUp() override {
    writeTextFile(outDir + "/vu1_programs.cpp", "old registry");
    writeTextFile(outDir + "/vu1p_old.cpp", "old program");
    writeTextFile(outDir + "/sub/keep.txt", "old nested");
    before = snapshot(outDir);
  }

  // Gives back the path of a helper that first logs its arguments and then carries out `script`,
  // so even a run that is told to fail leaves a record in argsFile.
  std::string compiler(const std::string& script) {
    return installHelper(tmp / "bin/vu1_recomp",
                         "args " + testing_support::scriptOperand(argsFile) + "\n" + script);
  }

  // Runs the compiler as a process of its own, the way the tool runner would.
  static int runProcess(const std::vector<std::string>& command) {
    // The first element is the program and the rest its arguments, so the command must not be
    // empty.
    return testing_support::runProgram(command[0], {command.begin() + 1, command.end()}).status;
  }

  bool compile(const std::string& program, const std::vector<std::string>& recordings = {},
               const std::vector<std::string>& elfArgs = {}) {
    return builder::compilePrograms(program, outDir, recordings, runProcess, elfArgs);
  }

  // Declared before the paths because their initializers use it; members are initialized in
  // declaration order.
  TempDir tmp;
  const std::string outDir = tmp / "build/vu1";
  const std::string argsFile = tmp / "args.txt";
  std::map<std::string, std::string> before;
};

// $1 is the compiler's first argument, the folder it is to write into.
constexpr const char* writesPrograms =
    "write $1/vu1_programs.cpp new registry\nwrite $1/vu1p_0001.cpp new program\n";

TEST_F(CompileTest, passesOutputElfArgumentsAndRecordingsAndReplacesTheFolderWhole) {
  // Stands for what an interrupted run leaves; it must neither survive into the result nor stop
  // the compile.
  writeTextFile(outDir + ".new/stale.cpp", "left over");
  const std::string program = compiler(writesPrograms);
  bool clearedFirst = false;
  const builder::ToolFunction run = [&](const std::vector<std::string>& command) {
    // Looked at from inside the callback, the last moment before the compiler starts. The && keeps
    // is_empty from throwing when the folder is missing.
    clearedFirst = fs::is_directory(outDir + ".new") && fs::is_empty(outDir + ".new");
    return runProcess(command);
  };

  ASSERT_TRUE(builder::compilePrograms(program, outDir, {"r one.bin", "r2.bin"}, run,
                                       {"--elf", "game.elf", "--layout", "game.layout"}));
  EXPECT_TRUE(clearedFirst);
  // Compared as a whole map, so vu1p_old.cpp and sub/keep.txt must be gone: the folder is
  // replaced, not merged.
  const std::map<std::string, std::string> after{{"vu1_programs.cpp", "new registry"},
                                                 {"vu1p_0001.cpp", "new program"}};
  EXPECT_EQ(snapshot(outDir), after);
  EXPECT_FALSE(somethingAt(outDir + ".new"));
  EXPECT_FALSE(somethingAt(outDir + ".old"));

  // No recordings and no ELF: the compiler runs all the same.
  ASSERT_TRUE(compile(program));
  // The output folder comes first, then the ELF arguments, then the recordings. The compiler is
  // pointed at ".new" and not at the real folder, and "r one.bin" arrives as one argument despite
  // its space.
  const std::vector<std::vector<std::string>> expected{
      {outDir + ".new", "--elf", "game.elf", "--layout", "game.layout", "r one.bin", "r2.bin"},
      {outDir + ".new"}};
  EXPECT_EQ(readArgRecords(argsFile), expected);
}

// Play records the same programs again and again, and every recording goes
// on one command line: copies count once, and what still does not fit is
// left out (played interpreted) rather than failing every build after.
TEST_F(CompileTest, identicalRecordingsCountOnceAndTheCommandLineAlwaysFits) {
  const std::string program = compiler(writesPrograms);
  const std::string folder = tmp / "played";
  std::vector<std::string> copies;
  for (int i = 0; i < 50; ++i) {
    copies.push_back(folder + "/vu1_learn_copy" + std::to_string(i) + ".bin");
    writeTextFile(copies.back(), "the same program");
  }
  writeTextFile(folder + "/vu1_learn_other.bin", "another program");
  copies.push_back(folder + "/vu1_learn_other.bin");
  builder::VuCompile once = builder::compileRecordings(program, outDir, copies, runProcess, {});
  EXPECT_TRUE(once.ok);
  // 51 files with two different contents: 50 copies count as one, plus the other. Dropped copies
  // are not counted as left out, so no line is reported.
  EXPECT_EQ(once.given, 2u);
  EXPECT_EQ(once.leftOut, 0u);
  EXPECT_EQ(builder::leftOutLine(once), "");
  // Of equal recordings the first in the given order is the one passed on.
  EXPECT_EQ(readArgRecords(argsFile),
            (std::vector<std::vector<std::string>>{{outDir + ".new", copies[0], copies.back()}}));

  // Distinct recordings with long names, until they would pass the limit.
  const std::string longName(120, 'n');
  std::vector<std::string> distinct;
  std::vector<std::string> command{program, outDir + ".new"};
  // `command` mirrors what the builder would run. It only grows, so once it no longer fits it
  // stays too long, and the loop ends with exactly 20 recordings beyond the limit.
  for (int extra = 0; extra < 20;) {
    distinct.push_back(folder + "/many/vu1_learn_" + std::to_string(distinct.size()) + longName + ".bin");
    // The running number makes each content different, so none of these is dropped as a copy.
    writeTextFile(distinct.back(), "program " + std::to_string(distinct.size()));
    command.push_back(distinct.back());
    if (!platform::commandLineFits(command)) ++extra;
  }
  // The helper appends, so the record of the first compile would otherwise make two runs below.
  fs::remove(argsFile);
  const builder::VuCompile most = builder::compileRecordings(program, outDir, distinct, runProcess, {});
  EXPECT_TRUE(most.ok);
  // At least 20 and not exactly 20: the builder may stop somewhat short of the limit.
  EXPECT_GE(most.leftOut, 20u);
  EXPECT_EQ(most.given + most.leftOut, distinct.size());
  const std::vector<std::vector<std::string>> ran = readArgRecords(argsFile);
  ASSERT_EQ(ran.size(), 1u);
  // The one extra argument is the output folder; no ELF arguments were given.
  EXPECT_EQ(ran[0].size(), most.given + 1);
  EXPECT_EQ(builder::leftOutLine(most),
            std::to_string(most.leftOut) + " of " + std::to_string(distinct.size()) +
                " VU recording(s) do not fit on one command line of the VU1 compiler; the game runs their "
                "programs interpreted");
}

TEST_F(CompileTest, aProgramCompiledToTheSameBytesKeepsItsTimeStamp) {
  // An hour back, so that a rewritten file differs clearly from the old stamp however coarse the
  // file system's clock is.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"vu1_programs.cpp", "vu1p_old.cpp"})
    fs::last_write_time(outDir + "/" + name, past);
  // As the file system keeps it (Windows counts in 100 ns steps).
  const auto stamp = fs::last_write_time(outDir + "/vu1_programs.cpp");
  // One file with the same bytes as before, one with changed bytes and one that is new.
  const std::string program = compiler(
      "write $1/vu1_programs.cpp old registry\nwrite $1/vu1p_old.cpp changed program\n"
      "write $1/vu1p_new.cpp new program\n");

  ASSERT_TRUE(compile(program));
  // The port's build compares time stamps: only what changed may look newer.
  EXPECT_EQ(fs::last_write_time(outDir + "/vu1_programs.cpp"), stamp);
  // Both old files were given the same time, so the registry's stamp serves for this one too.
  EXPECT_NE(fs::last_write_time(outDir + "/vu1p_old.cpp"), stamp);
  const std::map<std::string, std::string> after{{"vu1_programs.cpp", "old registry"},
                                                 {"vu1p_old.cpp", "changed program"},
                                                 {"vu1p_new.cpp", "new program"}};
  EXPECT_EQ(snapshot(outDir), after);
}

TEST_F(CompileTest, aFailedCompileLeavesThePreviousProgramsAsTheyWere) {
  struct Case {
    const char* what;
    std::string program;
  };
  const Case cases[] = {
      {"exits 1", compiler(std::string(writesPrograms) + "exit 1\n")},
      {"writes no registry", compiler("write $1/vu1p_0001.cpp new program\n")},
      {"cannot be started", tmp / "bin/no_such_compiler"},
  };
  // The fixture is not rebuilt between rounds, so each failure has to leave the folder intact for
  // the next comparison as well.
  for (const Case& c : cases) {
    EXPECT_FALSE(compile(c.program, {"r.bin"})) << c.what;
    EXPECT_EQ(snapshot(outDir), before) << c.what;
    EXPECT_FALSE(somethingAt(outDir + ".new")) << c.what;
  }
}

TEST_F(CompileTest, aMoveThatFailsPutsThePreviousProgramsBack) {
  // Only a probe: the temporary is destroyed at the end of the condition, so the folder is free
  // again before anything is written into it.
  if (!PinnedFolder(tmp.path()).pinned())
    GTEST_SKIP() << "this system cannot pin a folder here (Linux needs CAP_LINUX_IMMUTABLE and a file "
                    "system with the immutable flag)";
  const std::string program = compiler(writesPrograms);
  // Outlives the callback, because the pin has to hold while compilePrograms tries to move the
  // folder.
  std::optional<PinnedFolder> pin;
  const builder::ToolFunction run = [&](const std::vector<std::string>& command) {
    // The compiler must finish before the pin is set, since an immutable folder takes no new
    // files.
    const int code = runProcess(command);
    pin.emplace(outDir + ".new");  // the compiled folder can no longer be moved
    return code;
  };

  EXPECT_FALSE(builder::compilePrograms(program, outDir, {}, run, {}));
  // Without a working pin the failure above would have had some other cause.
  ASSERT_TRUE(pin && pin->pinned());
  EXPECT_EQ(snapshot(outDir), before);
  EXPECT_FALSE(somethingAt(outDir + ".old"));
  // The compiled set stays where it was, as it could not be moved.
  EXPECT_TRUE(somethingAt(outDir + ".new/vu1_programs.cpp"));

  // Released first, because the next compile has to clear and then move this same folder.
  pin.reset();
  ASSERT_TRUE(compile(program));
  EXPECT_EQ(snapshot(outDir).count("vu1p_old.cpp"), 0U);
  EXPECT_FALSE(somethingAt(outDir + ".new"));
}

TEST_F(CompileTest, programsLeftAsideByASwapCutShortAreRecovered) {
  // Cut short after setting the old programs aside: they are the only set.
  fs::rename(outDir, outDir + ".old");
  // The compiler fails here, so the old programs can only be back because the folder set aside was
  // moved into place.
  EXPECT_FALSE(compile(compiler("exit 1\n")));
  EXPECT_EQ(snapshot(outDir), before);
  EXPECT_FALSE(somethingAt(outDir + ".old"));

  // Cut short after moving the new ones in: what lies aside is stale.
  writeTextFile(outDir + ".old/vu1p_stale.cpp", "stale");
  ASSERT_TRUE(compile(compiler(writesPrograms)));
  // Only the two files just compiled: when both folders exist, nothing from ".old" is merged in.
  EXPECT_EQ(snapshot(outDir).size(), 2U);
  EXPECT_FALSE(somethingAt(outDir + ".old"));
}

TEST(ElfArguments, bothLinesMustNameExistingPaths) {
  TempDir tmp;
  const std::string source = tmp / "src";
  const std::string elf = tmp / "SLUS_000.00", layout = tmp / "layout.toml";
  writeTextFile(elf, "elf");
  writeTextFile(layout, "layout");
  const std::vector<std::string> four{"--elf", elf, "--layout", layout};
  struct Case {
    const char* what;
    // Keeps a missing file apart from one with empty content.
    std::optional<std::string> text;  // nullopt: no file
    bool four;
  };
  // The answer is all four arguments or none, never one pair. A carriage return is not trimmed
  // away, so CR-LF lines give nothing. In these expressions `/` binds tighter than `+`, so the
  // path is joined before the line feed is added.
  const Case cases[] = {
      {"two lines", elf + "\n" + layout + "\n", true},
      {"no final line feed", elf + "\n" + layout, true},
      {"CR-LF lines", elf + "\r\n" + layout + "\r\n", false},
      {"one line", elf + "\n", false},
      {"layout missing", elf + "\n" + tmp / "gone.toml" + "\n", false},
      {"elf missing", tmp / "gone.elf" + "\n" + layout + "\n", false},
      {"empty first line", "\n" + layout + "\n", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, without which "no file" would read old text. Removing a file
    // that does not exist is no error, so the first round passes too.
    fs::remove(source + "/build/.vorl-vu-source");
    if (c.text) writeTextFile(source + "/build/.vorl-vu-source", *c.text);
    EXPECT_EQ(builder::elfArguments(source), c.four ? four : std::vector<std::string>{}) << c.what;
  }
}

}  // namespace
