// The operating-system layer: every service that differs between Windows and
// POSIX. Each function has one implementation per back end
// (area_win32.cpp / area_posix.cpp); none throws and none prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// ".exe" on Windows, "" on POSIX: appended to tool and runner paths.
const char* executableSuffix();

// Standard output and error carry exactly the bytes written: no line feed
// becomes CR LF on Windows, so the launcher reads the same lines everywhere.
void useBinaryStandardStreams();

// The folder that holds the running program, without a trailing separator;
// "." when it cannot be found.
std::string executableDirectory();

// Windows: something exists at `path`. POSIX: something exists there and the
// caller may execute it.
bool fileIsExecutable(const std::string& path);

// Runs `program` with `arguments` (passed unchanged) and waits without limit.
// The child starts in the folder part of `program`, or in the current folder
// when the program has none. Returns the exit code (POSIX: 128+S for a death
// by signal S), or -1 when the program could not be started.
int runAndWait(const std::string& program, const std::vector<std::string>& arguments);
// The same, telling the two apart: false when the program could not be
// started; otherwise true, with its exit code in `status` whatever the value.
// A Windows code of 0x80000000 or more (a crash such as 0xC0000005) is
// negative as an int and would read as a failed start above.
bool runAndWait(const std::string& program, const std::vector<std::string>& arguments, int& status);

// Starts a program without waiting for it. False, with nothing run, when the
// program is empty or any item holds a double quote.
bool runDetached(const std::string& program, const std::vector<std::string>& arguments);
bool runScriptDetached(const std::string& script);
bool runInWindow(const std::string& command, bool elevated);

// Command lines for the system's command interpreter (cmd.exe on Windows, sh
// on POSIX). An empty path gives an empty command. On Windows a path holding a
// double quote also gives an empty command, since it would end the quoting.
std::string captureEverything(const std::string& command);
std::string makeDirectoryCommand(const std::string& path);
std::string removeTreeCommand(const std::string& path);
std::string removeFileCommand(const std::string& path);
std::string changeDirectoryCommand(const std::string& path);
const char* commandSeparator();

// Starts `name --version` directly (no command interpreter in between) with
// its output discarded; true when it ran and exited with status 0.
bool commandExists(const std::string& name);

// A symbolic link, or on Windows a junction or other name-standing reparse point: what
// the standard library of the Windows build cannot tell, since its status
// calls follow such links. False when nothing is there or it cannot be read.
bool isLink(const std::filesystem::path& path);

// Where a path leads with every link on the way resolved, as an absolute
// path; empty when it leads nowhere (a dangling link) or cannot be resolved.
std::filesystem::path resolvedPath(const std::filesystem::path& path);

// Removes the file, link or empty folder at root/relative without following
// any link below root (root itself may be one), so that a folder swapped for
// a link meanwhile cannot lead the removal elsewhere. Refuses "." and ".."
// elements. True when something was removed.
bool removeBelow(const std::filesystem::path& root, const std::filesystem::path& relative);

// Names of the optical drives: "E:" style on Windows, device paths on Linux.
std::vector<std::string> opticalDrives();

// Desktop services.
// openUrl opens only what isWebAddress accepts: an http or https address (the
// scheme in any case) with no blanks, control characters or double quotes, so
// that no text can start a program or open a local file through the shell.
bool isWebAddress(const std::string& url);
bool openUrl(const std::string& url);
bool bringToFront(const std::string& title);
// A browser that opens a page in a window of its own, without its tabs and
// address bar: Edge on Windows; Chromium or Chrome on Linux. "" when none is there.
std::string appWindowBrowser();
// Opens the local HTML file `page` (a redirect to the launcher's address) in
// `browser`'s app window, or with "" in the desktop's default browser. The
// file's path is all the command line holds.
bool openLocalPage(const std::string& browser, const std::string& page);
void allowOthersToTakeFront();
void becomeDpiAware();
bool wslAvailable();
std::string toWslPath(const std::string& path);

}  // namespace platform
