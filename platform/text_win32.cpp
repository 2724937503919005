// UTF-8 at every interface, UTF-16 towards Windows.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <climits>
#include <cstdlib>

#include "platform/text.h"
#include "platform/utf16_win32.h"

namespace platform {

namespace {

int clampedSize(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool narrowInto(std::wstring_view utf16, DWORD flags, std::string& out) {
  if (utf16.empty()) {
    out.clear();
    return true;
  }
  const int units = clampedSize(utf16.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), units, result.data(), bytes, nullptr, nullptr);
  out = std::move(result);
  return true;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int bytes = clampedSize(utf8.size());
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, out.data(), units);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  narrowInto(utf16, 0, out);
  return out;
}

bool narrowExact(std::wstring_view utf16, std::string& out) {
  return narrowInto(utf16, WC_ERR_INVALID_CHARS, out);
}

std::filesystem::path toPath(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

std::string toUtf8(const std::filesystem::path& path) { return narrow(path.native()); }

bool toUtf8Exact(const std::filesystem::path& path, std::string& out) {
  return narrowExact(path.native(), out);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Without the wide line, the narrow one is all there is.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return args;
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

File openFile(const std::string& path, const char* mode) {
  return File(_wfopen(widen(path).c_str(), widen(mode).c_str()), &std::fclose);
}

}  // namespace platform
