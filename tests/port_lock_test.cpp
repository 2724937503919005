// One vorl_build at a time on a port: the lock itself, its messages, and
// vorl_build's modes meeting a port that another run is working on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "builder/files.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/port_lock.h"
#include "fake_port.h"
#include "platform/executables.h"
#include "platform/links.h"
#include "platform/local_time.h"
#include "platform/lock.h"
#include "platform/process_id.h"
#include "platform/text.h"
#include "support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using testing_support::FakePort;
using testing_support::forScript;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::SmallDisk;
using testing_support::TempDir;
using testing_support::writeTextFile;
using Outcome = platform::FileLock::Outcome;

namespace {

const std::string vorlBuild = testing_support::binPath("vorl_build");

// The busy line for the holder with this process id, the clock time of its
// start as the test cannot know it to the minute.
std::regex busyLine(long pid) {
  // The parentheses of the message are escaped and the date is optional, since a start on the same
  // day shows the clock time only. Both "started 09:05" and a start with a full date before the
  // time match.
  return std::regex(
      "another vorl_build is working on this port \\(process " + std::to_string(pid) +
      ", started ([0-9]{4}-[0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2}\\); wait for it to finish, then try "
      "again");
}

TEST(FileLock, oneHolderAtATimeWithItsNoteForTheOthers) {
  TempDir tmp;
  const fs::path path = platform::toPath(tmp / "lock");
  {
    // The flag allows the lock file to be made, which is needed here because the temporary folder
    // is still empty.
    platform::FileLock first(path, true);
    ASSERT_EQ(first.outcome(), Outcome::taken) << first.error().message();
    EXPECT_FALSE(first.leaveNote("pid 1\nstarted 2\nand a long third line\n"));
    // The second object is turned away although it lives in the same process, so the lock belongs
    // to the object and not to the process. It can still read the holder's note.
    const platform::FileLock second(path, true);
    EXPECT_EQ(second.outcome(), Outcome::busy);
    EXPECT_EQ(second.holderNote(), "pid 1\nstarted 2\nand a long third line\n");
    // A shorter note leaves nothing of the longer one.
    EXPECT_FALSE(first.leaveNote("pid 3\n"));
    platform::FileLock third(path, false);
    EXPECT_EQ(third.outcome(), Outcome::busy);
    EXPECT_EQ(third.holderNote(), "pid 3\n");
    // Only the holder may write the note. The refused text does not reach the file, which still
    // says "pid 3" further down.
    EXPECT_EQ(third.leaveNote("not mine"), std::errc::no_lock_available);
  }
  // Gone with its holder; the file stays.
  const platform::FileLock again(path, false);
  // The inner block has destroyed the holder, which frees the lock. The file is still there, so
  // this works without permission to make it.
  EXPECT_EQ(again.outcome(), Outcome::taken);
  // The note outlives the lock, so a note in the file does not by itself mean that somebody holds
  // it.
  EXPECT_EQ(readTextFile(tmp / "lock"), "pid 3\n");

  for (const std::string& missing : {tmp / "none", tmp / "no/such/folder/lock"}) {
    // The first path may not be created and the second one may, but its folders are missing and
    // the lock does not make them. Both count as failed, not busy, and carry an error.
    const platform::FileLock none(platform::toPath(missing), missing.find("folder") != std::string::npos);
    EXPECT_EQ(none.outcome(), Outcome::failed) << missing;
    EXPECT_TRUE(none.error()) << missing;
  }
}

TEST(FileLock, theClockTimeOfAStart) {
  // A fixed moment keeps the result independent of the day of the run. Three days before it is the
  // 28th in UTC, and a time zone can move that by a day at most, which the pattern's range of 26
  // to 29 covers.
  const std::int64_t now = 1714570000;
  EXPECT_TRUE(std::regex_match(platform::localTimeText(now, now), std::regex("[0-9]{2}:[0-9]{2}")));
  EXPECT_TRUE(std::regex_match(platform::localTimeText(now - 3 * 86400, now),
                               std::regex("2024-04-2[6-9] [0-9]{2}:[0-9]{2}")))
      << platform::localTimeText(now - 3 * 86400, now);
  EXPECT_EQ(platform::currentProcessId() > 0, true);
}

TEST(PortLock, theSecondSaysWhoHoldsItAndWhatToDo) {
  TempDir tmp;
  const std::string port = tmp / "src";
  fs::create_directories(platform::toPath(port));
  {
    const builder::PortLock first(port);
    ASSERT_EQ(first.outcome(), builder::PortLock::Outcome::taken) << first.problem();
    EXPECT_TRUE(testing_support::somethingAt(builder::PortLayout(port).lockFile));
    // Holder and asker are the same process here, so the message must carry this test's own
    // process id.
    const builder::PortLock second(port);
    EXPECT_EQ(second.outcome(), builder::PortLock::Outcome::busy);
    EXPECT_TRUE(std::regex_match(second.problem(), busyLine(platform::currentProcessId())))
        << second.problem();
    // Asking gives the same sentence that a refused lock carries, so a caller can show either one.
    EXPECT_EQ(builder::PortLock::heldElsewhere(port), second.problem());
  }
  EXPECT_EQ(builder::PortLock::heldElsewhere(port), "");
  // The question just asked must not keep the lock, or this third one would find the port busy.
  const builder::PortLock third(port);
  EXPECT_EQ(third.outcome(), builder::PortLock::Outcome::taken) << third.problem();

  // A port never built: asking makes nothing.
  const std::string fresh = tmp / "fresh";
  fs::create_directories(platform::toPath(fresh));
  EXPECT_EQ(builder::PortLock::heldElsewhere(fresh), "");
  EXPECT_FALSE(testing_support::somethingAt(fresh + "/build"));
}

TEST(PortLock, aBuildFolderThatCannotBeMadeOrWrittenIsOneLine) {
  TempDir tmp;
  const std::string port = tmp / "src";
  writeTextFile(port + "/build", "a file where the build folder goes");
  const builder::PortLock inTheWay(port);
  // This is failed and not busy, because waiting would not help: the message names what is in the
  // way.
  EXPECT_EQ(inTheWay.outcome(), builder::PortLock::Outcome::failed);
  EXPECT_EQ(inTheWay.problem(), "the build folder " + builder::PortLayout(port).buildDir +
                                    " is not a folder; move what is there out of the way, then try again");

  SmallDisk disk;
  const std::string readOnly = disk.path() + "/src";
  // The folder has to be made before the file system turns read-only, since nothing can be created
  // on it afterwards.
  fs::create_directories(platform::toPath(readOnly));
  if (!disk.makeReadOnly()) GTEST_SKIP() << "no read-only file system to try: " << disk.what();
  const builder::PortLock refused(readOnly);
  EXPECT_EQ(refused.outcome(), builder::PortLock::Outcome::failed);
  // The text in the parentheses is the system's own reason and differs between systems, so any
  // wording is accepted there. The rest must match in full.
  EXPECT_TRUE(std::regex_match(
      refused.problem(), std::regex("the port's folder " + readOnly +
                                    " cannot be written \\([^)]+\\); let your account write to it, or move "
                                    "the port to a folder it can write to")))
      << refused.problem();
}

// What stands where the lock file goes: a link goes itself (never what it
// names is written), so do a FIFO and a dangling link; a folder is named.
TEST(PortLock, aLinkOrOtherThingInPlaceOfTheLockFileIsNeverWrittenThrough) {
  // make puts something where the lock file goes, and taken says whether the lock is expected to
  // get past it.
  struct Case {
    const char* name;
    std::function<bool(const std::string& lock, const std::string& outside)> make;  // false: cannot here
    bool taken;
  };
  // The dangling link names a file that does not exist; a lock that opened it with permission to
  // create would bring that file into being outside the port. Opening a FIFO can block until
  // another process opens the other end, so it must be replaced and not used.
  const Case cases[] = {
      {"a link to the player's file",
       [](const std::string& lock, const std::string& outside) {
         std::error_code ec;
         fs::create_symlink(platform::toPath(outside), platform::toPath(lock), ec);
         return !ec;
       },
       true},
      {"a dangling link",
       [](const std::string& lock, const std::string& outside) {
         std::error_code ec;
         fs::create_symlink(platform::toPath(outside + ".gone"), platform::toPath(lock), ec);
         return !ec;
       },
       true},
#ifndef _WIN32
      {"a FIFO",
       [](const std::string& lock, const std::string&) { return ::mkfifo(lock.c_str(), 0600) == 0; }, true},
#endif
      {"a folder",
       [](const std::string& lock, const std::string&) {
         // The file inside keeps the folder from being empty, so it cannot be removed as simply as
         // a link or a FIFO.
         writeTextFile(lock + "/kept", "x");
         return true;
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string port = tmp / "src", outside = tmp / "notes.txt";
    const builder::PortLayout layout(port);
    writeTextFile(outside, "the player's own notes\n");
    // The build folder is made by hand, because each case places its obstacle before any lock has
    // had the chance to create the folder.
    fs::create_directories(platform::toPath(layout.buildDir));
    // An empty suffix marks a POSIX system, where failing to make the obstacle is an error of the
    // test. Elsewhere the case is passed over and the loop goes on.
    if (!c.make(layout.lockFile, outside)) {
      // Wine makes no links; every POSIX system does.
      if (std::string(platform::executableSuffix()).empty())
        ADD_FAILURE() << c.name << ": could not be made here";
      continue;
    }
    {
      const builder::PortLock lock(port);
      EXPECT_EQ(lock.outcome(),
                c.taken ? builder::PortLock::Outcome::taken : builder::PortLock::Outcome::failed)
          << c.name << ": " << lock.problem();
      if (!c.taken) {
        EXPECT_EQ(lock.problem(), layout.lockFile +
                                      " is a folder where vorl_build keeps its lock file; move it out of the "
                                      "way, then try again")
            << c.name;
      }
    }
    // A lock written through the link would have replaced these notes with its own text.
    EXPECT_EQ(readTextFile(outside), "the player's own notes\n") << c.name;
    EXPECT_FALSE(testing_support::somethingAt(outside + ".gone")) << c.name;
    if (c.taken) {
      // A taken lock has put a file of its own where the link stood.
      EXPECT_FALSE(platform::isLink(platform::toPath(layout.lockFile))) << c.name;
    }
  }
}

// What a run may change in the build folder: every entry with its size and
// time.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  // The map sorts by path, so two snapshots compare equal whatever order the folder is listed in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(platform::toPath(folder))) {
    std::error_code ec;
    // Whatever is not a regular file counts as size 0 and is told apart by its time alone. A
    // folder's time moves when an entry is added or removed, so even a file that was made and
    // deleted again can show.
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    entries[platform::toUtf8(entry.path())] =
        std::to_string(size) + "@" + std::to_string(entry.last_write_time(ec).time_since_epoch().count());
  }
  return entries;
}

// A fake port whose CMake, at the first tool of a build, says its id and
// waits for the test's go-ahead before it fails the configure.
struct HeldPort {
  // Members are initialised in the order they are declared: the folder first, then the two paths
  // in it, then the fake port whose script names both. Another order would build the script from
  // paths that do not exist yet.
  TempDir records;
  std::string go = records / "go", toolPid = records / "tool.pid";
  FakePort fake{"pid " + forScript(toolPid) + "\nawait " + forScript(go) + "\nexit 3\n"};
  std::vector<std::string> prepare() const {
    return {"--prepare", "--game", fake.image, "--id", "ryn", "--source", fake.port};
  }
};

TEST(PortLockCommand, whileOneRunWorksEveryOtherModeStopsAtOnceAndTouchesNothing) {
  HeldPort held;
  const std::string& port = held.fake.port;
  const builder::PortLayout layout(port);
  // A game that plays as it is (revision r1), or needs a rebuild (r2).
  writeTextFile(layout.buildMarker, held.fake.image + "\nryn\nr1\n");
  writeTextFile(layout.runner, std::string(1 << 20, 'g'));
  fs::permissions(platform::toPath(layout.runner), fs::perms::owner_exec, fs::perm_options::add);

  testing_support::Process holder(vorlBuild, held.prepare());
  ASSERT_TRUE(holder.started());
  // Once the id is written, the holder has the lock and waits inside its CMake. A snapshot taken
  // earlier could still change through the holder's own work.
  ASSERT_TRUE(testing_support::waitForText(held.toolPid)) << holder.out() << holder.err();
  const auto before = snapshot(layout.buildDir);
  // revision goes into SOURCE_REVISION before the run. r1 equals the marker's third line, so the
  // game is up to date; r2 differs from it and asks for a rebuild.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* revision;
  };
  const Case cases[] = {
      {"--prepare", held.prepare(), "r1"},
      {"--optimize", {"--optimize", "--source", port}, "r1"},
      {"--play of a game up to date", {"--play", "--source", port}, "r1"},
      {"--play that would rebuild", {"--play", "--source", port}, "r2"},
  };
  for (const Case& c : cases) {
    writeTextFile(port + "/SOURCE_REVISION", std::string(c.revision) + "\n");
    const testing_support::Outcome second = runProgram(vorlBuild, c.args);
    // Status 4 stands for a busy port, apart from the 1 of a build that failed. Nothing goes to
    // standard output.
    EXPECT_EQ(second.status, 4) << c.what << "\n" << second.out << second.err;
    EXPECT_EQ(second.out, "") << c.what;
    std::smatch line;
    // The first match requires error output of exactly one line and captures its text. Only then
    // is that text compared with the busy line, which must name the holder's process id.
    EXPECT_TRUE(std::regex_match(second.err, line, std::regex("error: ([^\n]*)\n")) &&
                std::regex_match(line[1].str(), busyLine(holder.id())))
        << c.what << ": " << second.err;
    // The snapshot covers the whole build folder, the lock file included, so a refused run may not
    // touch the holder's note either.
    EXPECT_EQ(snapshot(layout.buildDir), before) << c.what;
  }

  // The file's existence is the go-ahead and its content plays no part. The holder's CMake then
  // exits with 3, which the holder reports as a failed build with status 1.
  writeTextFile(held.go, "");
  EXPECT_EQ(holder.wait(), 1);
  EXPECT_EQ(
      holder.err(),
      "error: the build did not finish: configuring the build failed (exit 3). Everything it printed is in "
      "the log.\n");
  // Free again: the optimize runs (and finds nothing built to add to).
  const testing_support::Outcome after = runProgram(vorlBuild, {"--optimize", "--source", port});
  EXPECT_EQ(after.err.find("another vorl_build"), std::string::npos) << after.err;
}

TEST(PortLockCommand, twoStartedTogetherOneWorksTheOtherStops) {
  HeldPort held;
  testing_support::Process first(vorlBuild, held.prepare()), second(vorlBuild, held.prepare());
  ASSERT_TRUE(first.started() && second.started());
  // One holds the lock and waits in its CMake; the other ends on its own.
  ASSERT_TRUE(testing_support::waitForText(held.toolPid));
  // While the go-ahead is missing, the run that holds the lock cannot end, so the one that ends
  // must be the refused one. Written earlier, the go-ahead could let the first run finish and free
  // the port, and the other would then build too.
  ASSERT_TRUE(testing_support::waitUntil([&] {
    return !testing_support::processRunning(first.id()) || !testing_support::processRunning(second.id());
  }));
  writeTextFile(held.go, "");
  const int statuses[] = {first.wait(), second.wait()};
  // Either run may win. The winner ends with 1 because its configure fails on purpose. If the
  // first ended with 4, firstWorked is false, and the checks expect 1 from the second and 4 from
  // the first.
  const bool firstWorked = statuses[0] == 1;
  EXPECT_EQ(statuses[firstWorked ? 0 : 1], 1);
  EXPECT_EQ(statuses[firstWorked ? 1 : 0], 4);
  testing_support::Process& stopped = firstWorked ? second : first;
  EXPECT_EQ(stopped.out(), "");
  // Searching backwards from position 0 can only match at the start, so this checks the beginning
  // of the line and leaves the process id open.
  EXPECT_EQ(stopped.err().rfind("error: another vorl_build is working on this port (process ", 0), 0u)
      << stopped.err();
  EXPECT_EQ(std::stol(readTextFile(held.toolPid)) > 0, true);
}

// Nothing built, nothing to guard: an optimize there makes no build folder
// for a lock.
TEST(PortLockCommand, anOptimizeOfAPortNeverBuiltMakesNothing) {
  TempDir tmp;
  const std::string port = tmp / "src";
  fs::create_directories(platform::toPath(port));
  // Nothing of the user's own recordings takes part.
  const testing_support::Outcome o =
      runProgram(vorlBuild, {"--optimize", "--source", port},
                 {"XDG_CONFIG_HOME=" + tmp / "config", "APPDATA=" + tmp / "appdata", "HOME=" + tmp / "home"});
  // Having nothing to do is a success with a finished progress line, not an error.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "No new VU programs to compile.\nprogress 1.000 Nothing to do\n");
  EXPECT_FALSE(testing_support::somethingAt(port + "/build"));
}

// The system drops the lock with its holder: a run killed outright leaves the
// lock's file, and the next run takes the lock at once.
TEST(PortLockCommand, aKilledHolderLeavesNoLockBehind) {
  HeldPort held;
  testing_support::Process holder(vorlBuild, held.prepare());
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(testing_support::waitForText(held.toolPid)) << holder.out() << holder.err();
  holder.kill();
  // Waits until the killed process is really gone, since the system gives up its lock only when it
  // ends.
  holder.wait();
  EXPECT_TRUE(testing_support::somethingAt(builder::PortLayout(held.fake.port).lockFile));

  // Replaces the fake CMake with one that fails at once. The old one would wait for a go-ahead
  // that this test never writes, and the next run would hang.
  testing_support::installHelper(
      testing_support::withoutExecutableSuffix(builder::PortLayout(held.fake.port).fetchedCmake), "exit 3\n");
  const testing_support::Outcome next = runProgram(vorlBuild, held.prepare());
  // Status 1 and not 4 shows that the run got past the lock and as far as the configure step.
  EXPECT_EQ(next.status, 1) << next.err;
  EXPECT_EQ(
      next.err,
      "error: the build did not finish: configuring the build failed (exit 3). Everything it printed is in "
      "the log.\n");
  // The id in the file is still that of the killed run's tool, because the new CMake writes none.
  // That tool was left waiting without its parent and has to end as well.
  EXPECT_TRUE(testing_support::endsSoon(std::stol(readTextFile(held.toolPid))));
}

}  // namespace
