// Desktop services over the Windows shell and window manager.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/desktop.h"
#include "platform/for_tests/desktop.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace platform {

bool openUrl(const std::string& url) {
  // The check comes first because the shell's open verb would also run a program or open a
  // document.
  if (!isWebAddress(url)) return false;
  const std::wstring address = widen(url);
  const HINSTANCE result = ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteW returns a number in the guise of a handle: above 32 means success, anything
  // lower is an error code.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool bringToFront(const std::string& title) {
  // An empty title would match a window that has none.
  if (title.empty()) return false;
  const std::wstring wanted = widen(title);
  HWND window = FindWindowW(nullptr, wanted.c_str());
  if (window == nullptr) return false;
  if (IsIconic(window) || IsZoomed(window)) ShowWindow(window, SW_RESTORE);
  // Windows may refuse the foreground change; the window was found all the same.
  SetForegroundWindow(window);
  return true;
}

std::string appWindowBrowser() {
  for (const char* root : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    const std::optional<std::string> folder = environmentVariable(root);
    // With an empty folder the candidate would start at the root of the current drive.
    if (!folder || folder->empty()) continue;
    const std::string candidate = *folder + "\\Microsoft\\Edge\\Application\\msedge.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(toPath(candidate), ec)) return candidate;
  }
  return {};
}

bool openLocalPage(const std::string& browser, const std::string& page) {
  if (page.empty()) return false;
  std::wstring address = L"file:///" + widen(page);
  for (wchar_t& c : address)
    if (c == L'\\') c = L'/';
  if (browser.empty()) {
    // The default browser gets the plain path, not the file address: the shell picks the program
    // by file type.
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"open", widen(page).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
  }
  const std::wstring parameters = L"\"--app=" + address + L"\"";
  // A quote would end the quoted argument early, and the rest would reach the browser as further
  // arguments.
  if (address.find(L'"') != std::wstring::npos) return false;
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", widen(browser).c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace platform
