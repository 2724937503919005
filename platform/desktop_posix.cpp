// Desktop services on POSIX. Addresses go to the desktop's opener (xdg-open,
// macOS open); window raising, foreground rights and scaling awareness belong
// to the window system and are left to it.
#include "platform/platform.h"
#include "platform/process.h"

namespace platform {

// The opener is let go: the browser it starts may outlive this call by hours.
bool openUrl(const std::string& url) {
  if (!isWebAddress(url)) return false;
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  StartOptions options;
  options.streams = Streams::nullDevice;
  options.detached = true;
  return Process({opener, url}, options).started();
}

bool bringToFront(const std::string&) { return false; }

void allowOthersToTakeFront() {}

void becomeDpiAware() {}

// WSL runs Linux inside Windows; from a POSIX system there is no WSL launcher
// to offer, and the Windows path "C:\Windows\System32\wsl.exe" would only name
// a file in the current folder here.
bool wslAvailable() { return false; }

}  // namespace platform
