// The desktop around the launcher: its page in a browser window, and a
// window brought to the front.
#pragma once

#include <string>

namespace platform {

bool bringToFront(const std::string& title);
// A browser that opens a page in a window of its own, without its tabs and
// address bar: Edge on Windows; Chromium or Chrome on Linux. "" when none is there.
std::string appWindowBrowser();
// Opens the local HTML file `page` (a redirect to the launcher's address) in
// `browser`'s app window, or with "" in the desktop's default browser. The
// file's path is all the command line holds.
bool openLocalPage(const std::string& browser, const std::string& page);

}  // namespace platform
