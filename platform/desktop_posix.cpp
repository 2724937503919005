// Desktop services on POSIX. Addresses go to the desktop's opener (xdg-open,
// macOS open); window raising belongs to the window system and is left to it.
#include <cstdio>
#include <string_view>

#include "platform/desktop.h"
#include "platform/executables.h"
#include "platform/for_tests/desktop.h"
#include "platform/process.h"
#include "platform/text.h"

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

std::string appWindowBrowser() {
  const std::optional<std::string> path = environmentVariable("PATH");
  if (!path) return {};
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string folder(rest.substr(0, colon));
      if (!folder.empty() && folder.front() == '/') {
        const std::string candidate = folder + "/" + name;
        if (fileIsExecutable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {};
}

bool openLocalPage(const std::string& browser, const std::string& page) {
  if (page.empty() || page.front() != '/') return false;
  // A file address: every byte outside the unreserved set percent-encoded.
  std::string address = "file://";
  for (const char c : page) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '/' || byte == '-' || byte == '_' || byte == '.' || byte == '~') {
      address += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      address += escaped;
    }
  }
  StartOptions options;
  options.streams = Streams::nullDevice;
  options.detached = true;
  if (browser.empty()) return Process({"xdg-open", address}, options).started();
  return Process({browser, "--app=" + address}, options).started();
}

}  // namespace platform
