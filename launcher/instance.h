// One launcher per port: the one serving it leaves a note in the port's build
// folder (its port and process id), and the page that opens it with the
// secret, both readable by this user only. A second start finds it there and
// opens its page instead of serving the port twice.
#pragma once

#include <optional>
#include <string>

namespace launcher {

// build/.vorl-launcher and build/vorl_launcher.html.
std::string instanceNote(const std::string& portDir);
std::string openingPage(const std::string& portDir);

// The note's port when a launcher answers there now; nothing otherwise (no
// note, or one left by a launcher that ended without removing it).
std::optional<unsigned short> runningLauncher(const std::string& portDir);

// Writes both files; "" when written, else why not.
std::string announce(const std::string& portDir, unsigned short port, const std::string& address);
// Removes both, when they are still this process's.
void withdraw(const std::string& portDir);

// The opening page's text: a redirect to `address` (which holds the secret).
std::string redirectHtml(const std::string& address);

}  // namespace launcher
