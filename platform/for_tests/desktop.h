// Desktop services that no product code calls; the tests keep them.
#pragma once

#include <string>

namespace platform {

// openUrl opens only what isWebAddress accepts: an http or https address (the
// scheme in any case) with no blanks, control characters or double quotes, so
// that no text can start a program or open a local file through the shell.
bool isWebAddress(const std::string& url);
bool openUrl(const std::string& url);

// A Windows path as WSL names it: "C:\dir\f" becomes "/mnt/c/dir/f"; a path
// without a drive stays as it is.
std::string toWslPath(const std::string& path);

}  // namespace platform
