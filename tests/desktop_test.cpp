/*
 * Checks the desktop helpers: turning Windows paths into WSL ones, raising a window by its title,
 * and opening web addresses. The path, address and no-such-window cases run on every system.
 * Windows adds a real hidden window and a look at the built program's exports, while other systems
 * put a scripted opener on PATH and read back what it was given. Both address tests share one list
 * of refused strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/for_tests/desktop.h"
#include "support.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <memory>
#else
#include <sys/wait.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Only a drive letter followed by a colon is converted: the letter is lowered and backslashes
// become slashes, so "Z:\" gives "/mnt/z/" while "D:" gains no trailing slash. Anything else,
// network shares included, comes back with its backslashes untouched.
TEST(ToWslPath, cases) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\Users\\me\\game.iso", "/mnt/c/Users/me/game.iso"},
      {"D:", "/mnt/d"},
      {"e:/data/x", "/mnt/e/data/x"},
      {"Z:\\", "/mnt/z/"},
      {"relative\\game.iso", "relative\\game.iso"},
      {"\\\\server\\share\\game.iso", "\\\\server\\share\\game.iso"},
      {"/already/posix", "/already/posix"},
      {"C", "C"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::toWslPath(c.path), c.expected) << c.path;
}

TEST(BringToFront, emptyOrUnknownTitleFindsNothing) {
  EXPECT_FALSE(platform::bringToFront(""));
  EXPECT_FALSE(platform::bringToFront("vorl_build test: a window title that nothing has 7d1f3c"));
}

// Some entries have the wrong scheme or none, some lack the slashes or a host, and the rest start
// properly but hold a space, a quote or a newline.
const char* const refusedAddresses[] = {
    "file:///etc/passwd",
    "C:\\Windows\\notepad.exe",
    "javascript:alert(1)",
    "",
    "http://",
    "http:example.com",
    "ftp://example.com/x",
    "mailto:someone@example.com",
    "httpx://example.com",
    "https://example.com/a b",
    "https://example.com/\"--new-window",
    "https://example.com/\nsecond",
    "/usr/bin/xterm",
};

// Accepted addresses go to isWebAddress alone, since openUrl would start a real browser on the
// machine running the tests.
TEST(OpenUrl, acceptsOnlyWebAddresses) {
  for (const char* address : refusedAddresses) {
    EXPECT_FALSE(platform::isWebAddress(address)) << address;
    EXPECT_FALSE(platform::openUrl(address)) << address;
  }
  for (const char* address : {"http://example.com", "HTTPS://Example.com/a?b=1&c=$x;d", "HtTp://x"})
    EXPECT_TRUE(platform::isWebAddress(address)) << address;
}

#ifdef _WIN32

TEST(BringToFront, findsAWindowByItsWholeTitleOnly) {
  // The process id keeps the title apart from that of another run at the same time. It is all
  // ASCII, so widening it char by char is exact.
  const std::string title = "vorl_build test window " + std::to_string(GetCurrentProcessId());
  const std::wstring wide(title.begin(), title.end());
  // A plain static control as a hidden top-level window: no class to register.
  const std::unique_ptr<std::remove_pointer_t<HWND>, decltype(&DestroyWindow)> window(
      CreateWindowExW(0, L"STATIC", wide.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                      GetModuleHandleW(nullptr), nullptr),
      &DestroyWindow);
  // Wine's ntdll exports this name and Windows' own does not, so a missing window is excused under
  // Wine only.
  const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (window == nullptr && underWine) GTEST_SKIP() << "Wine without a display creates no windows";
  ASSERT_NE(window, nullptr) << GetLastError();
  EXPECT_FALSE(platform::bringToFront(title.substr(0, title.size() - 1)));
  EXPECT_TRUE(platform::bringToFront(title));
}

TEST(GpuExports, theProgramExportsBothValues) {
  const std::string program = testing_support::binPath("vorl_build");
  // Mapped as an image only: nothing of the program runs.
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
      LoadLibraryExA(program.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES), &FreeLibrary);
  ASSERT_NE(module, nullptr) << program;
  for (const char* name : {"NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"}) {
    const FARPROC found = GetProcAddress(module.get(), name);
    ASSERT_NE(found, nullptr) << name;
    // For exported data GetProcAddress gives the variable's address, so it is read through and not
    // called.
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(reinterpret_cast<void*>(found)), 1u) << name;
  }
}

#else

TEST(OpenUrl, startsTheOpenerDirectlyAndLeavesNoChild) {
  TempDir dir;
  const std::string record = dir / "record";
  const std::string done = dir / "done";
  // "done" is written after the arguments, so once it exists the record can be read.
  testing_support::installHelper(dir / "bin/xdg-open", "args " + testing_support::scriptOperand(record) +
                                                           "\nwrite " + testing_support::scriptOperand(done) +
                                                           " x\n");
  testing_support::ScopedEnv path("PATH", (dir / "bin").c_str());

  for (const char* address : refusedAddresses) EXPECT_FALSE(platform::openUrl(address)) << address;
  // Characters a shell would act on reach the opener unchanged.
  const std::string address = "https://example.com/a?b=1&c=$(x);d=`y`|e";
  ASSERT_TRUE(platform::openUrl(address));
  ASSERT_TRUE(testing_support::waitUntil([&] { return testing_support::somethingAt(done); }));
  // A single record also shows that none of the refused addresses above reached the opener.
  EXPECT_EQ(testing_support::readArgRecords(record), (std::vector<std::vector<std::string> >{{address}}));
  // The opener was a grandchild that the system adopted: nothing to reap here.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means no child at all; one still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST(OpenUrl, falseWithoutAnOpener) {
  TempDir dir;
  // PATH names just an empty folder, so no opener can be found and openUrl has to report that.
  testing_support::ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_FALSE(platform::openUrl("https://example.com"));
}

#endif

}  // namespace
