// "Add to the applications menu": the shortcut a player starts the game from.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#endif

#include <fstream>
#include <string>
#include <vector>

#include "builder/layout.h"
#include "launcher/shortcut.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support.h"

namespace {

using testing_support::forScript;
using testing_support::installHelper;
using testing_support::readArgRecords;
using testing_support::readTextFile;
using testing_support::runProgram;
using testing_support::TempDir;

// Both platforms' tests give this path to gameShortcut and expect to read it back from the
// shortcut as the program to start.
const std::string vorlBuild = testing_support::binPath("vorl_build");

// A built game in the port: its runner records its arguments and ends with 7.
void makeBuiltGame(const std::string& port, const std::string& record) {
  // The status 7 cannot be mistaken for success, so a test that gets it back knows that this
  // runner ran and that its status was passed on.
  const std::string runner = installHelper(builder::PortLayout(port).builtRunner,
                                           "args " + forScript(record) + "\nline game running\nexit 7\n");
  // Append mode keeps the helper program already in the file; a plain open would truncate it and
  // leave a megabyte of zeros that cannot run.
  std::ofstream out(platform::toPath(runner), std::ios::binary | std::ios::app);
  const std::string padding(1 << 20, '\0');  // the size of a game, not of a placeholder
  out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
}

#ifndef _WIN32
// The value of a key of a desktop entry, its general escapes undone.
std::string desktopValue(const std::string& entry, const std::string& key) {
  // The line break before the key makes it match a whole key: a search for Name passes over a line
  // such as GenericName=x.
  const std::size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  // The 2 counts the line break and the equals sign: for Exec found at 20 the value starts at 26.
  // On a last line without a line break find gives npos, and substr stops at the end of the text.
  const std::size_t start = at + key.size() + 2;
  const std::string raw = entry.substr(start, entry.find('\n', start) - start);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    // This undoes one of two layers of escaping. A backslash inside a quoted Exec argument is
    // written as four in the entry: here they become two, and execArguments makes them one.
    const char next = raw[++i];
    value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  return value;
}

// Exec's arguments as a desktop's launcher splits them: blanks apart, double
// quotes group with \", \`, \$ and \\ inside, %% is a percent sign.
std::vector<std::string> execArguments(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  // inArg is kept apart from current so that an empty pair of quotes still yields an argument,
  // while a run of blanks yields none.
  bool inArg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      // The first percent sign has been added already and the second is stepped over, so 100%%
      // becomes 100%.
      if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    } else if (c == ' ') {
      if (inArg) args.push_back(current);
      current.clear();
      inArg = false;
    } else if (c == '"') {
      quoted = inArg = true;
    } else {
      current += c;
      inArg = true;
      if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    }
  }
  if (inArg) args.push_back(current);
  return args;
}

TEST(Shortcut, aDesktopEntryIsValidAndItsCommandPlaysTheGame) {
  TempDir tmp;
  // A folder name with what Exec must quote or escape, and text beyond ASCII.
  const std::string port =
      builder::portFolder(tmp / "Spiele $HOME 100% \"neu\" `x` back\\slash \xC3\xBC\xE6\x97\xA5 it's/src");
  const std::string record = tmp / "args";
  makeBuiltGame(port, record);
  const std::string title =
      "Ryn and the Lantern Road: 100% \xC3\xA9"
      "dition";
  const platform::Shortcut shortcut =
      launcher::gameShortcut(port, "ryn", title, vorlBuild, tmp / "share/applications");
  ASSERT_FALSE(platform::addShortcut(shortcut));
  const std::string file = platform::shortcutFile(shortcut);
  EXPECT_EQ(file.rfind(tmp / "share/applications/vorl_build-ryn-", 0), 0u) << file;
  const std::string entry = readTextFile(file);
  ASSERT_FALSE(entry.empty());

  // A machine without the validator fails the test but does not end it, so the checks below still
  // run.
  if (platform::findProgram("desktop-file-validate").empty()) {
    ADD_FAILURE() << "desktop-file-validate is missing (apt-get install desktop-file-utils)";
  } else {
    const auto validated = runProgram("desktop-file-validate", {file});
    EXPECT_EQ(validated.status, 0) << validated.out << validated.err << entry;
    // The validator can print a warning and still end with 0, so its output must be empty too.
    EXPECT_EQ(validated.out + validated.err, "") << entry;
  }
  EXPECT_EQ(desktopValue(entry, "Name"), title);

  // What a desktop runs for it plays the game, through vorl_build.
  const std::vector<std::string> command = execArguments(desktopValue(entry, "Exec"));
  // An assertion, because the next lines take the first element as the program and the rest as its
  // arguments.
  ASSERT_EQ(command, (std::vector<std::string>{vorlBuild, "--play", "--source", port})) << entry;
  const auto played = runProgram(command[0], {command.begin() + 1, command.end()});
  EXPECT_EQ(played.status, 7) << played.err;
  EXPECT_EQ(readArgRecords(record).size(), 1u);

  // Another port of the same game gets an entry of its own.
  EXPECT_NE(platform::shortcutFile(launcher::gameShortcut(port + "2", "ryn", title, vorlBuild, tmp / "a")),
            platform::shortcutFile(launcher::gameShortcut(port, "ryn", title, vorlBuild, tmp / "a")));

  EXPECT_FALSE(platform::removeShortcut(shortcut));
  EXPECT_FALSE(testing_support::somethingAt(file));
  EXPECT_FALSE(platform::removeShortcut(shortcut)) << "nothing there counts as removed";
}
#else
// The shortcut as the shell reads it back.
struct LinkRead {
  // A field stays empty when its shell call fails, and the test's comparison then fails.
  std::string path, arguments, workDir;
};

LinkRead readLink(const std::string& file) {
  LinkRead read;
  // COM has to be initialised on this thread before CoCreateInstance, and both interfaces are
  // released before CoUninitialize.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* persist = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)))) {
      if (SUCCEEDED(persist->Load(platform::toPath(file).c_str(), STGM_READ))) {
        wchar_t text[4096];
        if (SUCCEEDED(link->GetPath(text, 4096, nullptr, SLGP_RAWPATH))) read.path = platform::toUtf8(text);
        if (SUCCEEDED(link->GetArguments(text, 4096))) read.arguments = platform::toUtf8(text);
        if (SUCCEEDED(link->GetWorkingDirectory(text, 4096))) read.workDir = platform::toUtf8(text);
      }
      persist->Release();
    }
    link->Release();
  }
  CoUninitialize();
  return read;
}

TEST(Shortcut, aStartMenuShortcutPlaysTheGameThroughVorlBuild) {
  TempDir tmp;
  const std::string port = builder::portFolder(tmp / "Spiele 100% \xC3\xBC\xE6\x97\xA5 it's\\src");
  const std::string record = tmp / "args";
  makeBuiltGame(port, record);
  // The colon, the quotes and the question mark each become a blank next to the blanks already
  // there, which gives the double blanks in the expected name; the blank left at the end by the
  // question mark is dropped before .lnk.
  const std::string title = "Ryn: the \"Lantern\" Road?";
  const platform::Shortcut shortcut = launcher::gameShortcut(port, "ryn", title, vorlBuild, tmp / "Programs");
  ASSERT_FALSE(platform::addShortcut(shortcut));
  const std::string file = platform::shortcutFile(shortcut);
  // The characters a file name cannot hold become blanks.
  EXPECT_EQ(file, tmp / "Programs\\Ryn  the  Lantern  Road.lnk");
  const LinkRead link = readLink(file);
  // Compared as paths, so a slash and a backslash count as the same separator.
  EXPECT_EQ(platform::toPath(link.path), platform::toPath(vorlBuild));
  EXPECT_EQ(link.arguments, platform::commandLine({"--play", "--source", port}));
  EXPECT_EQ(link.workDir, port);

  // What the shortcut starts plays the game: its arguments as Windows splits them.
  std::vector<std::string> args;
  int count = 0;
  // CommandLineToArgvW reads the first word as the program's name, by other quoting rules; the x
  // takes that place and the loop starts at 1. On failure it returns null, args stays empty and
  // the assertion below fails.
  if (wchar_t** split = CommandLineToArgvW(platform::toPath("x " + link.arguments).c_str(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(platform::toUtf8(split[i]));
    LocalFree(split);
  }
  ASSERT_EQ(args, (std::vector<std::string>{"--play", "--source", port}));
  const auto played = runProgram(link.path, args);
  EXPECT_EQ(played.status, 7) << played.err;
  EXPECT_EQ(readArgRecords(record).size(), 1u);

  EXPECT_FALSE(platform::removeShortcut(shortcut));
  EXPECT_FALSE(testing_support::somethingAt(file));
}
#endif

}  // namespace
