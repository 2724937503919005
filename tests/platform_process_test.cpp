/*
 * Runs the platform layer's process functions against real child programs and checks what those
 * children saw or left behind. Most tests that start a program install a small helper in a
 * temporary folder, let the function under test start it, and then read the file the helper wrote.
 * The shell command builders are first compared as text and then run through std::system, so both
 * the quoting and its effect on a real interpreter are pinned. Where a child is detached or opens
 * in a window, the call returns before the child is done, so its result is polled with waitUntil.
 * Expected values that depend on the system stand in _WIN32 blocks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/executables.h"
#include "platform/for_tests/commands.h"
#include "platform/for_tests/starts.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::installHelper;
using testing_support::pathStartingWith;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::ScopedEnv;
using testing_support::scriptOperand;
using testing_support::TempDir;
using testing_support::waitUntil;
using testing_support::writeTextFile;
using Records = std::vector<std::vector<std::string>>;

// The system's own separators: cmd.exe reads a slash inside a path as a switch.
std::string native(const std::string& path) { return fs::path(path).make_preferred().string(); }

// Cuts only at the end of the text: "oops \r\n" and "oops\n" both become "oops". The space matters
// because cmd.exe echoes the one that stands before a redirection. The empty check comes first
// because back() needs at least one character.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asks the file system and not the spelling, since a child may report its folder with links
// resolved or with other separators. With the error code a missing path gives false instead of an
// exception.
bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Windows keeps a running program's file; a detached child may not have ended yet.
void removeWhenFree(const std::string& program) {
  // Tries again until a removal ends without an error. A file that is already gone counts as done,
  // because fs::remove then returns false but leaves the error code clear. The result of the wait
  // is dropped, so a file that stays does not fail the test here.
  waitUntil([&] {
    std::error_code ec;
    fs::remove(program, ec);
    return !ec;
  });
}

#ifdef _WIN32
bool underWine() {
  // The handle is only looked up, not counted, so there is nothing to release. Wine's ntdll
  // exports wine_get_version and the one of Windows does not.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

TEST(RunAndWait, DeliversEveryArgumentUnchanged) {
  TempDir dir;
  const std::string records = dir / "args.txt";
  const std::string helper = installHelper(dir / "bin/echo_args", "args " + scriptOperand(records));
  // Each entry breaks under a different quoting mistake: a space splits an argument, an empty one
  // vanishes without quotes, and a backslash before a closing quote escapes that quote. Windows
  // passes one command line, so "ends in\" put in quotes needs its last backslash doubled to
  // arrive with one.
  const std::vector<std::string> arguments{"two words",       "say \"hi\"", "ends in\\", "ends in two\\\\",
                                           "tab\there\t",     "",           "\\\"",      "a\\\\\"b\\c",
                                           "plain-and-simple"};
  EXPECT_EQ(platform::runAndWait(helper, arguments), 0);
  EXPECT_EQ(readArgRecords(records), Records{arguments});

  // A run without arguments still has to leave a record, an empty one. The helper adds to the
  // file, so the second reading holds both runs in order.
  EXPECT_EQ(platform::runAndWait(helper, {}), 0);
  EXPECT_EQ(readArgRecords(records), (Records{arguments, {}}));
}

TEST(RunAndWait, ReportsTheExitCodeOrMinusOne) {
  TempDir dir;
  EXPECT_EQ(platform::runAndWait(installHelper(dir / "three", "exit 3"), {}), 3);
  EXPECT_EQ(platform::runAndWait(installHelper(dir / "zero", "exit 0"), {"x"}), 0);
  // A program that could not be started gives -1, apart from the codes of one that ran. The suffix
  // is added after the folder and name are joined, so the path differs from a real program's only
  // in that nothing is there.
  EXPECT_EQ(platform::runAndWait(dir / std::string("missing") + platform::executableSuffix(), {}), -1);
  EXPECT_EQ(platform::runAndWait(dir / "no-folder/tool", {}), -1);
  EXPECT_EQ(platform::runAndWait("vorl-no-such-program", {}), -1);
  EXPECT_EQ(platform::runAndWait("", {"x"}), -1);
}

TEST(RunAndWait, ChildStartsInTheProgramsFolder) {
  TempDir dir;
  const std::string report = dir / "cwd.txt";
  const std::string helper = installHelper(dir / "tools/where", "cwd " + scriptOperand(report));
  ASSERT_EQ(platform::runAndWait(helper, {}), 0);
  EXPECT_TRUE(sameFolder(readTextFile(report), dir / "tools")) << readTextFile(report);

  fs::create_directories(dir / "work");
  // A relative path with a folder in it has to be settled against the caller's folder before the
  // child moves to the program's own. Looked up from inside tools, "tools/where" would mean
  // tools/tools/where and not be found.
  testing_support::ScopedCurrentFolder inDir(dir.path());
  ASSERT_EQ(platform::runAndWait(std::string("tools/where") + platform::executableSuffix(), {}), 0);
  EXPECT_TRUE(sameFolder(readTextFile(report), dir / "tools")) << readTextFile(report);
}

TEST(RunAndWait, ProgramFoundWithoutAFolderStartsInTheCallersFolder) {
  TempDir dir;
  const std::string report = dir / "cwd.txt";
  installHelper(dir / "tools/vorl_where_am_i", "cwd " + scriptOperand(report));
  fs::create_directories(dir / "work");
  // The helper's folder is reached through PATH only, so the name passed below carries no folder.
  // Both scoped objects are declared after dir and are therefore destroyed before it.
  ScopedEnv path("PATH", pathStartingWith(dir / "tools").c_str());
  testing_support::ScopedCurrentFolder inWork(dir / "work");
  // With a bare name there is no program folder to go by, so the child keeps the caller's folder,
  // work, although the program itself lies in tools.
  ASSERT_EQ(platform::runAndWait("vorl_where_am_i", {}), 0);
  EXPECT_TRUE(sameFolder(readTextFile(report), dir / "work")) << readTextFile(report);
}

TEST(ExecutableDirectory, NamesTheTestProgramsFolder) {
  const std::string folder = platform::executableDirectory();
  ASSERT_FALSE(folder.empty());
  // The result carries no trailing separator, so a caller can append "/" and a name, as the checks
  // below do.
  EXPECT_NE(folder.back(), '/');
  EXPECT_NE(folder.back(), '\\');
  EXPECT_TRUE(fs::path(folder).is_absolute()) << folder;
  const std::string suffix = platform::executableSuffix();
  EXPECT_TRUE(fs::is_regular_file(folder + "/vorl_tests" + suffix)) << folder;
  EXPECT_TRUE(fs::is_regular_file(folder + "/tool_helper" + suffix)) << folder;
}

TEST(FileIsExecutable, SomethingToRunIsThere) {
  TempDir dir;
  const std::string plain = dir / "notes.txt";
  writeTextFile(plain, "text");
  EXPECT_TRUE(platform::fileIsExecutable(installHelper(dir / "tool", "")));
  // A folder counts too, so a true answer alone does not mean that the path can be started. On
  // POSIX the execute permission of a folder means that it may be entered.
  EXPECT_TRUE(platform::fileIsExecutable(dir.path()));
  EXPECT_FALSE(platform::fileIsExecutable(dir / "missing"));
  EXPECT_FALSE(platform::fileIsExecutable(dir / "missing/deeper"));
  EXPECT_FALSE(platform::fileIsExecutable(""));
#ifdef _WIN32
  // Windows has no execute permission bit, so a plain text file that exists passes here, while the
  // same file fails on POSIX.
  EXPECT_TRUE(platform::fileIsExecutable(plain));
#else
  EXPECT_FALSE(platform::fileIsExecutable(plain));
#endif
}

// One call of a builder and the whole text it must return. The builders share one signature, so a
// plain function pointer can hold each of them.
struct BuilderCase {
  std::string (*build)(const std::string&);
  std::string input;
  std::string expected;
};

TEST(ShellCommands, BuildTheInterpretersCommandLines) {
  using namespace platform;
  std::vector<BuilderCase> cases;
  // An empty input must give an empty command from every builder in this list, so that no removal
  // or folder change is ever built around a missing name.
  for (auto build : {captureEverything, makeDirectoryCommand, removeTreeCommand, removeFileCommand,
                     changeDirectoryCommand})
    cases.push_back({build, "", ""});
#ifdef _WIN32
  // This separator, like the semicolon on POSIX, runs the second command even when the first one
  // failed.
  EXPECT_STREQ(commandSeparator(), " & ");
  const std::string path = "C:\\My Games\\it's here";
  const std::string held = "\"" + path + "\"";
  cases.insert(cases.end(),
               {
                   {captureEverything, "dir x", "(dir x) 2>&1"},
                   {makeDirectoryCommand, path, "mkdir " + held + " >nul 2>&1"},
                   {removeTreeCommand, path,
                    "attrib -h -r -s /s /d " + held + " >nul 2>&1 & rmdir /s /q " + held + " >nul 2>&1"},
                   {removeFileCommand, path, "del /q " + held + " >nul 2>&1"},
                   {changeDirectoryCommand, path, "cd /d " + held},
               });
  // A double quote would end the quoting and let the rest of the path run as commands.
  for (auto build : {makeDirectoryCommand, removeTreeCommand, removeFileCommand, changeDirectoryCommand})
    cases.push_back({build, "C:\\x\" & del /q C:\\y & \"", ""});
#else
  EXPECT_STREQ(commandSeparator(), " ; ");
  const std::string path = "/srv/my games/it's here";
  // Single quotes keep everything literal except a single quote itself. So the quoting ends, an
  // escaped quote follows, and the quoting opens again: it's becomes 'it'\''s'.
  const std::string held = "'/srv/my games/it'\\''s here'";
  // The tree removal skips chmod when the path is a link, because chmod -R would follow it and
  // change the permissions of its target. The rm after the semicolon runs in both cases and takes
  // away the link itself. For cd, a bare "-" would mean the previous folder, so it becomes './-'.
  cases.insert(cases.end(), {
                                {captureEverything, "ls x", "(ls x) 2>&1"},
                                {makeDirectoryCommand, path, "mkdir -p " + held + " >/dev/null 2>&1"},
                                {removeTreeCommand, path,
                                 "[ -L " + held + " ] || chmod -R u+w " + held +
                                     " >/dev/null 2>&1 ; rm -rf " + held + " >/dev/null 2>&1"},
                                // Trailing slashes would name the folder behind a link.
                                {removeTreeCommand, path + "//",
                                 "[ -L " + held + " ] || chmod -R u+w " + held +
                                     " >/dev/null 2>&1 ; rm -rf " + held + " >/dev/null 2>&1"},
                                {removeFileCommand, path, "rm -f " + held + " >/dev/null 2>&1"},
                                {changeDirectoryCommand, path, "cd " + held},
                                // Never read as an option.
                                {removeFileCommand, "-rf x", "rm -f './-rf x' >/dev/null 2>&1"},
                                {changeDirectoryCommand, "-", "cd './-'"},
                            });
#endif
  // The commands are compared whole, so a changed space or redirection fails as well. A mismatch
  // prints the input and the loop goes on to the next case.
  for (const BuilderCase& c : cases) EXPECT_EQ(c.build(c.input), c.expected) << "for " << c.input;
}

// The built commands run through the system's command interpreter on a folder
// whose name the interpreter would otherwise take apart.
TEST(ShellCommands, WorkOnAFolderWithAnAwkwardName) {
  TempDir dir;
#ifdef _WIN32
  // Holds characters that mean something to cmd.exe outside quotes, limited to those a Windows
  // file name may contain, which rules out the double quote and the asterisk.
  const std::string awkward = "it's (a) folder & more ^ ; x";
  const std::string printFolder = "cd";
#else
  // Double quotes around this name would not do: the shell would still expand $HOME and run `x`
  // inside them, and the name's own double quotes would end them.
  const std::string awkward = "it's a \"folder\" & $HOME `x` ; \\ *";
  const std::string printFolder = "pwd";
#endif
  const std::string folder = native(dir / awkward);
  const std::string inner = native(dir / awkward + "/inner/deeper");
  const std::string report = native(dir / "report.txt");

  // Both the awkward folder and inner are missing at this point, so one command has to make the
  // whole chain of folders.
  ASSERT_EQ(std::system(platform::makeDirectoryCommand(inner).c_str()), 0);
  EXPECT_TRUE(fs::is_directory(inner));

  const std::string file = native(inner + "/file.txt");
  writeTextFile(file, "x");
  EXPECT_EQ(std::system(platform::removeFileCommand(file).c_str()), 0);
  EXPECT_FALSE(fs::exists(file));

  // Plain double quotes are enough for the report because it lies beside the awkward folder and
  // not inside it. The print runs even if the folder change failed, so the comparison of folders
  // below is the check that counts.
  const std::string changeAndPrint = platform::changeDirectoryCommand(inner) + platform::commandSeparator() +
                                     printFolder + " > \"" + report + "\"";
  EXPECT_EQ(std::system(changeAndPrint.c_str()), 0);
  EXPECT_TRUE(sameFolder(trimmed(readTextFile(report)), inner)) << readTextFile(report);

  writeTextFile(file, "x");
  // Takes away write permission so that the removal meets a protected file. The built command
  // lifts the protection first, with attrib -r on Windows and chmod u+w on POSIX.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // The exit status is left aside; what counts is that the folder is gone and that its parent is
  // still there.
  std::system(platform::removeTreeCommand(folder).c_str());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(dir.path()));

  // A relative name that looks like an option.
  testing_support::ScopedCurrentFolder inDir(dir.path());
  // Only a relative name can begin with a dash, hence the change of the current folder. Taken as
  // an option, -v would leave mkdir without a name and no folder would appear.
  EXPECT_EQ(std::system(platform::makeDirectoryCommand("-v").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(dir / "-v"));
  const std::string intoDash = platform::changeDirectoryCommand("-v") + platform::commandSeparator() +
                               printFolder + " > \"" + report + "\"";
  EXPECT_EQ(std::system(intoDash.c_str()), 0);
  EXPECT_TRUE(sameFolder(trimmed(readTextFile(report)), dir / "-v")) << readTextFile(report);
  std::system(platform::removeTreeCommand("-v").c_str());
  EXPECT_FALSE(fs::exists(dir / "-v"));
}

// Every file below a folder with its permissions and bytes.
std::string fingerprint(const std::string& folder) {
  // Builds one line for each entry: its path, its permissions as a decimal number, and its
  // contents, or "-" for whatever is not a regular file. The order is the iterator's own, so a
  // comparison relies on an untouched folder being listed the same way twice.
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(platform::toPath(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Describes a link itself and not its target, so a folder swapped for a link would show.
    const fs::file_status status = it->symlink_status(ec);
    out += platform::toUtf8(it->path()) + " " + std::to_string(static_cast<int>(status.permissions())) + " " +
           (fs::is_regular_file(status) ? readTextFile(platform::toUtf8(it->path())) : std::string("-")) +
           "\n";
  }
  return out;
}

// A link where a folder was expected: the link goes, whatever it leads to
// stays as it was, with or without trailing separators, and also where the
// link lies inside the tree that is removed.
TEST(ShellCommands, RemoveTreeRemovesALinkNeverWhatItLeadsTo) {
  TempDir dir;
  const std::string outside = native(dir / "outside");
  writeTextFile(outside + "/keep.txt", "mine");
  writeTextFile(outside + "/inner/deep.txt", "deep");
  // Without write permission on this file, a chmod -R u+w that went through the link would change
  // its permissions and so the fingerprint.
  fs::permissions(platform::toPath(outside + "/keep.txt"), fs::perms::owner_read);
  const std::string before = fingerprint(outside);
  // A folder that cannot be listed gives an empty text, and two empty texts would compare equal
  // below.
  ASSERT_NE(before, "");
  const std::string sep = testing_support::separator;
  // link is where the link is made and given is what the removal command gets. In the last two
  // rows they differ: tree is removed while the link lies within it.
  const struct {
    std::string link, given;
  } cases[] = {
      {"link", "link"},
      {"link", "link" + sep},
      {"link", "link" + sep + sep},
      {"tree" + sep + "inside", "tree"},
      {"tree" + sep + "inside", "tree" + sep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const fs::path link = platform::toPath(native(dir / c.link));
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    // The error code now tells of the link and no longer of the folders made before it. Windows
    // may refuse links to an ordinary account, which skips the test instead of failing it.
    fs::create_directory_symlink(platform::toPath(outside), link, ec);
    if (ec) GTEST_SKIP() << "this system makes no folder links here: " << ec.message();
    std::system(platform::removeTreeCommand(native(dir / c.given)).c_str());
    // Looks at the link itself. A check that followed it would report on the outside folder, which
    // has to survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link, ec))) << "the link itself goes";
    EXPECT_EQ(fingerprint(outside), before);
    // Clears the way for the next round, which may make a link of the same name, should the
    // removal have left this one.
    fs::remove(link, ec);
  }
  std::error_code ec;
  // Gives write permission back, since Windows does not delete a read-only file when the temporary
  // folder is cleared.
  fs::permissions(platform::toPath(outside + "/keep.txt"), fs::perms::owner_all, ec);
}

TEST(ShellCommands, CaptureEverythingMergesErrorOutput) {
#ifdef _WIN32
  if (underWine()) GTEST_SKIP() << "Wine's cmd.exe cannot redirect the error output of a parenthesised block";
#endif
  TempDir dir;
  const std::string report = native(dir / "report.txt");
  // The outer parentheses send the output of the whole command to the report. Without the merge
  // inside them, "oops" would go to the test's own error output and the report would stay empty.
  const std::string command = "(" + platform::captureEverything("echo oops 1>&2") + ") > \"" + report + "\"";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(trimmed(readTextFile(report)), "oops");
}

TEST(CommandExists, StartsTheNamedProgramOnly) {
  TempDir dir;
  const std::string records = dir / "args.txt";
  EXPECT_TRUE(platform::commandExists(installHelper(dir / "fine", "args " + scriptOperand(records))));
  // The record shows how the question is put: the program is really started, with --version as its
  // one argument, and exit code 0 means yes. One that is there but exits with 1 counts as missing.
  EXPECT_EQ(readArgRecords(records), Records{{"--version"}});
  EXPECT_FALSE(platform::commandExists(installHelper(dir / "refuses", "exit 1")));
  EXPECT_FALSE(platform::commandExists("vorl-no-such-command"));
  EXPECT_FALSE(platform::commandExists(""));

  // Through a command interpreter, each of these names would create the file.
  const std::string made = native(dir / "made");
  for (const std::string& name : {
#ifdef _WIN32
           "fine & echo x > " + made + " & rem",
           native(dir / "fine") + " & echo x > " + made + " & rem",
#else
           "tool; touch '" + made + "' #",
           "true && touch '" + made + "' #",
#endif
       })
    EXPECT_FALSE(platform::commandExists(name)) << name;
  EXPECT_FALSE(fs::exists(made));
}

TEST(CommandExists, FindsAProgramOnThePath) {
  TempDir dir;
  installHelper(dir / "tools/vorl_found_on_path", "exit 0");
  ScopedEnv path("PATH", pathStartingWith(dir / "tools").c_str());
  EXPECT_TRUE(platform::commandExists("vorl_found_on_path"));
}

TEST(RunDetached, StartsTheProgramWithoutWaiting) {
  TempDir dir;
  const std::string records = dir / "args.txt";
  const std::string helper = installHelper(dir / "tools/detached", "args " + scriptOperand(records));
  // A double quote cannot be carried to the program safely: nothing runs.
  EXPECT_FALSE(platform::runDetached(helper, {"plain", "say \"hi\""}));
  EXPECT_FALSE(platform::runDetached("", {}));
  EXPECT_FALSE(platform::runDetached(dir / std::string("missing") + platform::executableSuffix(), {}));

  ASSERT_TRUE(platform::runDetached(helper, {"two words", "plain"}));
  EXPECT_TRUE(waitUntil([&] { return !readArgRecords(records).empty(); }));
  // Exactly one record also shows that the call refused above for its double quote started
  // nothing.
  EXPECT_EQ(readArgRecords(records), (Records{{"two words", "plain"}}));
  removeWhenFree(helper);
}

TEST(RunScriptDetached, RunsTheScript) {
  TempDir dir;
  const std::string made = native(dir / "made.txt");
#ifdef _WIN32
  const std::string script = native(dir / "my script.bat");
  writeTextFile(script, "@echo done> \"" + made + "\"\r\n");
#else
  const std::string script = dir / "my script.sh";
  // The file has no #! line and no execute permission, so it runs only if it is handed to a shell.
  writeTextFile(script, "echo done > '" + made + "'\n");
#endif
  EXPECT_FALSE(platform::runScriptDetached(""));
  ASSERT_TRUE(platform::runScriptDetached(script));
  // Waits for the text and not just for the file, because the redirection creates the file empty
  // before echo writes to it.
  EXPECT_TRUE(waitUntil([&] { return trimmed(readTextFile(made)) == "done"; }));
}

TEST(RunInWindow, RunsTheCommandInANewWindow) {
  EXPECT_FALSE(platform::runInWindow("", false));
  EXPECT_FALSE(platform::runInWindow("", true));
  TempDir dir;
#ifdef _WIN32
  if (underWine()) GTEST_SKIP() << "Wine's start quotes the command again, so cmd.exe /c cannot read it";
  const std::string made = native(dir / "made.txt");
  ASSERT_TRUE(platform::runInWindow("echo done> \"" + made + "\"", false));
  EXPECT_TRUE(waitUntil([&] { return trimmed(readTextFile(made)) == "done"; }));
#else
  // Without a terminal emulator there is no window to run it in; the PATH is
  // the test's own, so that what the machine has installed does not count.
  const std::string records = dir / "args.txt";
  std::filesystem::create_directories(platform::toPath(dir / "tools"));
  // The PATH is this one folder and nothing else, so the first call finds no terminal, and the
  // second finds the helper installed in between.
  ScopedEnv path("PATH", (dir / "tools").c_str());
  const std::string command = "echo 'it''s' \"here\" > x";
  EXPECT_FALSE(platform::runInWindow(command, false));
  installHelper(dir / "tools/x-terminal-emulator", "args " + scriptOperand(records));
  ASSERT_TRUE(platform::runInWindow(command, false));
  EXPECT_TRUE(waitUntil([&] { return !readArgRecords(records).empty(); }));
  // The helper records its arguments instead of running them. The command has to arrive whole,
  // quotes and redirection included, as the single argument after -c.
  EXPECT_EQ(readArgRecords(records), (Records{{"-e", "/bin/sh", "-c", command}}));
#endif
}

// A crash is named only when the system ended the program for a fault of its
// own: an exit with any code, or a stop by the player, is no crash.
TEST(CrashName, namesTheFaultsOnlyOfAProgramThatCrashed) {
  struct Case {
    int status;
    const char* name;
  };
#ifdef _WIN32
  // The codes are cast because a status is an int: 0xC0000005 arrives as -1073741819. The plain
  // 139 is an ordinary exit code here, although on POSIX it stands for a memory fault. A code of
  // the 0xC family without a name of its own still counts as an exception, while 0x80000001 does
  // not count at all.
  const Case cases[] = {
      {0, ""},
      {7, ""},
      {139, ""},
      {static_cast<int>(0xC0000005U), "an access violation (0xC0000005)"},
      {static_cast<int>(0xC00000FDU), "a stack overflow (0xC00000FD)"},
      {static_cast<int>(0xC0000142U), "an exception (0xC0000142)"},
      {static_cast<int>(0x80000003U), "a breakpoint (0x80000003)"},
      {static_cast<int>(0x80000001U), ""},
  };
#else
  // A program ended by a signal is reported as 128 plus the signal's number, so 139 is 128 + 11, a
  // SIGSEGV. 128 alone holds no signal, and -1, which runAndWait gives for a program that did not
  // start, is no crash either.
  const Case cases[] = {
      {0, ""},
      {7, ""},
      {128, ""},
      {128 + 2, ""},  // Ctrl+C
      {128 + 15, ""},
      {128 + 9, ""},  // SIGTERM, SIGKILL
      {128 + 11, "a memory fault (SIGSEGV)"},
      {128 + 6, "an abort (SIGABRT)"},
      {128 + 8, "an arithmetic fault (SIGFPE)"},
      {128 + 4, "an illegal instruction (SIGILL)"},
      {255, ""},
      {-1, ""},
  };
#endif
  for (const Case& c : cases) EXPECT_EQ(platform::crashName(c.status), c.name) << c.status;
}

}  // namespace
