// The one conversion between UTF-8 and UTF-16, for the Windows back end's
// edge (platform/*_win32.cpp) and the Windows side of the test helper.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Invalid input becomes U+FFFD; never throws.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// False where `utf16` holds a lone surrogate.
bool narrowExact(std::wstring_view utf16, std::string& out);

}  // namespace platform
