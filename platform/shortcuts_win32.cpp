// Start-menu shortcuts through the shell's own link object.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "platform/shortcuts.h"
#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// COM for this thread while it lives; a thread that already has it in
// another model is used as it is.
class ComScope {
 public:
  // A second initialisation in the same model also reports success (S_FALSE) and still needs its
  // own CoUninitialize, so the result is kept for the destructor.
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // A thread already in another model gives a failure code here; uninitialising then would undo
    // a call this object never made.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

// Owns one COM reference and releases it at scope end. out() hands over the bare slot without
// releasing what it holds, so fill it only once.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T** out() { return &p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::string menuFolder(const Shortcut& shortcut) {
  if (!shortcut.folder.empty()) return shortcut.folder;
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Programs, 0, nullptr, &path)) && path != nullptr)
    folder = narrow(path);
  // Runs after a failed lookup too; CoTaskMemFree accepts null.
  CoTaskMemFree(path);
  return folder;
}

// A file name of the title: the characters Windows refuses in a name become
// blanks, and a trailing dot or blank goes.
std::string fileName(const std::string& name) {
  // "A: B?" becomes "A  B": the colon and question mark turn into blanks, then the last blank is
  // dropped.
  std::string out;
  for (const char c : name)
    out += (static_cast<unsigned char>(c) < 32 || std::string("<>:\"/\\|?*").find(c) != std::string::npos)
               ? ' '
               : c;
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? std::string("game") : out;
}

// Keeps the low 16 bits: 0x80070005 becomes system error 5, access denied.
std::error_code fromResult(HRESULT result) {
  return std::error_code(static_cast<int>(HRESULT_CODE(result)), std::system_category());
}

}  // namespace

// The title names the file here, not the id, so a removal finds it only with the same name and
// folder as the add.
std::string shortcutFile(const Shortcut& shortcut) {
  const std::string folder = menuFolder(shortcut);
  return folder.empty() ? std::string() : folder + "\\" + fileName(shortcut.name) + ".lnk";
}

std::error_code addShortcut(const Shortcut& shortcut) {
  const std::string file = shortcutFile(shortcut);
  if (file.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code error;
  fs::create_directories(toPath(file).parent_path(), error);
  if (error) return error;
  // Declared before both pointers, so they are destroyed first and release their objects while COM
  // is still up.
  const ComScope com;
  ComPtr<IShellLinkW> link;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(link.out()));
  if (FAILED(result)) return fromResult(result);
  link->SetPath(widen(shortcut.program).c_str());
  link->SetArguments(widen(commandLine(shortcut.arguments)).c_str());
  link->SetWorkingDirectory(
      widen(shortcut.workDir.empty() ? toUtf8(toPath(shortcut.program).parent_path()) : shortcut.workDir)
          .c_str());
  link->SetDescription(widen(shortcut.comment).c_str());
  // A second interface of the same link object, with its own reference; the settings above reach
  // the disk only through its Save.
  ComPtr<IPersistFile> persist;
  result = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.out()));
  if (FAILED(result)) return fromResult(result);
  result = persist->Save(toPath(file).c_str(), TRUE);
  return FAILED(result) ? fromResult(result) : std::error_code();
}

}  // namespace platform
