// The Windows side of long paths: the extended-length form at the edge where
// text becomes a path, the one line for a system that refuses long paths, the
// limits of a process start, and the manifest that opts the programs in.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"
#include "support.h"

namespace {

using testing_support::TempDir;

// An absolute path's tail of `length` characters in 40-character folders.
std::wstring folders(std::size_t length) {
  // Seven full folders fill 280 characters, so a length of 300 ends in a separator and 19 letters
  // of the eighth. The letter wraps from z to a, so length is not bounded by the alphabet.
  std::wstring tail;
  for (wchar_t c = L'a'; tail.size() < length; c = c == L'z' ? L'a' : static_cast<wchar_t>(c + 1))
    tail += L"\\" + std::wstring(39, c);
  // The cut makes the length exact, which the cases at the edge of a limit depend on; the last
  // name may come out shorter than the others.
  return tail.substr(0, length);
}

// With "C:" in front, folders(245) gives 247 characters and stays as it is, while folders(246)
// gives 248 and takes the prefix.
TEST(LongPathsWindows, longAbsolutePathsTakeTheFoldedExtendedForm) {
  const std::wstring tail = folders(300);  // "\aaa...\bbb..."
  std::wstring dots;
  // These 300 characters fold away to nothing. "C:\x" followed by them is long as written but four
  // characters once folded, so it gets no prefix and comes back with its dots.
  for (int i = 0; i < 150; ++i) dots += L"\\.";
  std::wstring slashed = tail;
  for (wchar_t& c : slashed)
    if (c == L'\\') c = L'/';
  struct Case {
    const char* what;
    std::wstring path;
    std::wstring expected;
  };
  // In the doubled-separator case, "x\.." cancels out and the empty and "." elements drop, leaving
  // "C:" and the tail. Paths that depend on a current folder or drive come back unchanged, since
  // the prefix needs a full path.
  const Case cases[] = {
      {"a short path", L"C:\\games\\port", L"C:\\games\\port"},
      {"just short of the limit", L"C:" + folders(245), L"C:" + folders(245)},
      {"at the limit", L"C:" + folders(246), L"\\\\?\\C:" + folders(246)},
      {"a long drive path", L"C:" + tail, L"\\\\?\\C:" + tail},
      {"slashes", L"d:" + slashed, L"\\\\?\\d:" + tail},
      {"doubled separators and dots", L"C:\\\\.\\x\\..\\" + tail.substr(1) + L"\\.", L"\\\\?\\C:" + tail},
      {"more .. than folders stops at the root", L"C:\\..\\..\\x" + tail, L"\\\\?\\C:\\x" + tail},
      {"a trailing separator stays", L"C:" + tail + L"\\", L"\\\\?\\C:" + tail + L"\\"},
      {"a share", L"\\\\server\\share" + tail, L"\\\\?\\UNC\\server\\share" + tail},
      {"a share in slashes", L"//server/share" + slashed, L"\\\\?\\UNC\\server\\share" + tail},
      {"already extended", L"\\\\?\\C:" + tail, L"\\\\?\\C:" + tail},
      {"a device path", L"\\\\.\\C:" + tail, L"\\\\.\\C:" + tail},
      {"relative", tail.substr(1), tail.substr(1)},
      {"drive-relative", L"C:" + tail.substr(1), L"C:" + tail.substr(1)},
      {"rooted without a drive", tail, tail},
      {"short once folded", L"C:\\x" + dots, L"C:\\x" + dots},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::extendedLengthPath(c.path), c.expected) << c.what;
  }
}

TEST(LongPathsWindows, theOrdinaryFormComesBack) {
  const std::wstring tail = folders(300);
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  // The share form loses "\\?\UNC" and regains its two leading backslashes. Text without the
  // prefix, and the bare prefix with nothing behind it, pass through unchanged.
  const Case cases[] = {
      {L"\\\\?\\C:" + tail, L"C:" + tail},
      {L"\\\\?\\UNC\\server\\share" + tail, L"\\\\server\\share" + tail},
      {L"C:\\games", L"C:\\games"},
      {L"\\\\server\\share\\x", L"\\\\server\\share\\x"},
      // A volume's name has no ordinary form.
      {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
       L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x"},
      {L"\\\\?\\", L"\\\\?\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::ordinaryPath(c.path), c.expected) << platform::narrow(c.path);
  }
}

TEST(LongPathsWindows, toPathUsesTheExtendedFormOnlyWhereLongPathsAreOff) {
  // The slash before the last name is deliberate: it survives where long paths are on and becomes
  // a backslash where the extended form is used.
  const std::string text = "C:" + platform::narrow(folders(300)) + "/Jos\xC3\xA9";
  const std::wstring wide = platform::widen(text);
  const std::filesystem::path path = platform::toPath(text);
  // The setting belongs to the machine running the test, so the expected value follows it and
  // either state can pass.
  const std::wstring expected = platform::longPathsEnabled() ? wide : platform::extendedLengthPath(wide);
  EXPECT_EQ(path.native(), expected);
  std::string back;
  ASSERT_TRUE(platform::toUtf8Exact(path, back));
  // Compared with the ordinary form of the expected path rather than with the input text, because
  // folding has already replaced the slash and dropping the prefix does not bring it back.
  EXPECT_EQ(back, platform::narrow(platform::ordinaryPath(expected)));
  EXPECT_EQ(platform::toUtf8(path), back);
}

TEST(LongPathsWindows, aRefusedLongPathGetsOneLineNamingTheSetting) {
  const std::string path = "C:" + platform::narrow(folders(300));
  const std::string line = platform::longPathAdvice(path);
  if (platform::longPathsEnabled()) {
    EXPECT_EQ(line, "");
  } else {
    // Finding the text at position 0 means the line starts with the path exactly as the caller
    // spelled it.
    EXPECT_EQ(line.rfind(path + " is longer than", 0), 0u) << line;
    EXPECT_NE(line.find("LongPathsEnabled = 1 under HKLM\\SYSTEM\\CurrentControlSet\\Control\\FileSystem"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"Enable Win32 long paths\""), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // "C:" and 257 more characters make 259, the longest path that fits MAX_PATH with its
  // terminating null. It gets no advice whatever the setting.
  EXPECT_EQ(platform::longPathAdvice("C:" + platform::narrow(folders(259 - 2))), "");
}

// The short form the system gives for `path`, "" when none.
std::wstring systemShortForm(const std::wstring& path) {
  // Expects an absolute drive path without the prefix; a share would need the UNC form instead.
  const std::wstring extended = L"\\\\?\\" + path;
  std::wstring out(32768, L'\0');
  const DWORD length = GetShortPathNameW(extended.c_str(), out.data(), static_cast<DWORD>(out.size()));
  // Zero means the call failed, for instance because the path does not exist. A value not below
  // the buffer size is the room needed, not a length written.
  if (length == 0 || length >= out.size()) return {};
  out.resize(length);
  return out.substr(4);
}

// A working folder too long for CreateProcessW starts the tool in its short
// form where that fits; where not, the start is refused in one line that
// names the folder.
TEST(LongPathsWindows, aWorkingFolderBeyondTheLimitIsShortenedOrNamed) {
  TempDir dir;
  const std::string tool = testing_support::binPath("tool_helper");
  struct Case {
    const char* what;
    std::size_t elements;
    std::size_t length;
  };
  // Eight folders of 40 add 328 characters, but at most 72 as eight-character short names with
  // separators. Thirty of 12 add 390, and still 270 when shortened, which is over 258 by
  // themselves.
  const Case cases[] = {
      {"few long folders", 8, 40},
      {"so many that even short names overflow", 30, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string folder = dir / c.what;
    for (std::size_t i = 0; i < c.elements; ++i)
      folder += "/" + std::string(c.length, static_cast<char>('a' + i % 26));
    // The folder has to exist before its short form is asked for and before a tool can start in
    // it.
    testing_support::writeTextFile(folder + "/x", "");
    const std::wstring wide = platform::ordinaryPath(platform::toPath(folder).native());
    ASSERT_GT(wide.size(), 258u);
    const std::wstring shortForm = systemShortForm(wide);
    platform::StartOptions options;
    options.workDir = folder;
    // Written in the folder the tool starts in, whatever its spelling there.
    platform::Process process({tool, "--script", "write started.txt yes"}, options);
    // A volume may keep no short names, so the branch follows what the system returns, not which
    // case is running.
    if (!shortForm.empty() && shortForm.size() <= 258) {
      ASSERT_TRUE(process.started()) << process.failureMessage();
      process.wait(0);
      EXPECT_EQ(process.reap(), 0);
      // Reading through the long spelling shows that the short form led to the same folder.
      EXPECT_EQ(testing_support::readTextFile(folder + "/started.txt"), "yes");
    } else {
      EXPECT_FALSE(process.started());
      EXPECT_EQ(process.failureCode(), 126);
      // The message carries the folder as the caller wrote it, not its extended or shortened form.
      EXPECT_EQ(process.failureMessage(),
                "could not start " + tool +
                    " (Windows starts no program in a folder whose path is longer than 258 characters, and " +
                    folder + " has no shorter name)");
    }
  }
}

// HMODULE is itself a pointer type, so the unique_ptr below is declared on its pointee and frees
// the module on every exit, including a failed ASSERT.
struct FreeModule {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

// Both programs carry the manifest that lets them use long paths, names the
// systems they were made for, and asks for no elevation.
TEST(LongPathsWindows, theProgramsCarryTheirManifest) {
  for (const char* program : {"vorl_build", "placeholder_runner"}) {
    SCOPED_TRACE(program);
    const std::wstring path = platform::widen(testing_support::binPath(program));
    // Loaded as data, the program is mapped for its resources and none of its code runs.
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeModule> module(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(module) << GetLastError();
    // Resource 1 of type RT_MANIFEST (24), the one the loader reads for a program.
    const HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr) << "no RT_MANIFEST resource 1";
    const HGLOBAL loaded = LoadResource(module.get(), found);
    ASSERT_NE(loaded, nullptr);
    // The resource has no terminating null, so its size is passed along. The string is a copy and
    // does not depend on the module staying loaded.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(module.get(), found));
    // Each part is matched literally, so a change of spacing or attribute order in the manifest
    // fails here too.
    for (const char* part : {
             "<longPathAware "
             "xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
         }) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace
