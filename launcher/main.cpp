// vorl_launcher: the build library behind a page in the browser, for players
// who never open a terminal. Serves 127.0.0.1 only and opens the page in an
// app window, or finds the launcher already serving the port and opens that.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "builder/layout.h"
#include "cli/command_line.h"
#include "launcher/guard.h"
#include "launcher/instance.h"
#include "launcher/jobs.h"
#include "launcher/server.h"
#include "platform/desktop.h"
#include "platform/interrupt.h"
#include "platform/text.h"

namespace {

const char* const usage =
    "usage: vorl_launcher [--source DIR] [--port N] [--no-browser]\n"
    "  --source DIR  the port's folder (default: src beside the program)\n"
    "  --port N      serve on this port of 127.0.0.1 (default: one the system picks)\n"
    "  --no-browser  print the address instead of opening a window\n";

// What the command line asked for. An empty error means every argument was understood, and an
// empty portDir is replaced by the default folder in main().
struct Options {
  std::string portDir;
  unsigned short port = 0;
  bool browser = true;
  bool help = false;
  std::string error;
};

// Reads on after a bad argument, so the last error is the one reported; main() tests help first,
// so --help wins over any error.
Options parse(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that needs a value but stands last fails this test and falls through to the final
    // branch, which reports it as incomplete.
    const bool hasValue = i + 1 < args.size();
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--no-browser") {
      options.browser = false;
    } else if ((arg == "--source" || arg == "--port-dir") && hasValue) {
      options.portDir = args[++i];
    } else if (arg == "--port" && hasValue) {
      const std::string& text = args[++i];
      // Wider than a port, so that 70000 is read whole and then refused by the range test instead
      // of wrapping in the cast.
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The end test refuses trailing text: "80x" reads as 80 but stops at the x. Empty text and
      // "-1" already fail in from_chars.
      if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        options.error = "--port takes a number from 0 to 65535";
      } else {
        options.port = static_cast<unsigned short>(value);
      }
    } else {
      options.error = "unknown or incomplete option: " + arg;
    }
  }
  return options;
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // A piped stdout is buffered in blocks; without the flush a reader would not see the address
  // while the server runs.
  std::fflush(stdout);
}

void open(const std::string& page, bool browser) {
  if (!browser) return;
  const std::string app = platform::appWindowBrowser();
  if (platform::openLocalPage(app, page)) return;
  // With no app browser the first try already passed "", so this second try is made only when it
  // would differ.
  if (!app.empty() && platform::openLocalPage("", page)) return;
  say("Open " + page + " in your browser to reach the launcher.");
}

}  // namespace

int main(int argc, char** argv) {
  platform::watchStopRequests();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  Options options = parse(args);
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (!options.error.empty()) {
    std::fprintf(stderr, "error: %s\n%s", options.error.c_str(), usage);
    return 2;
  }
  if (options.portDir.empty()) options.portDir = cli::defaultPortDir();
  const std::string portDir = builder::portFolder(options.portDir);
  std::error_code ec;
  // The error_code form reports an unreadable path as false instead of throwing, so it ends in the
  // message below.
  if (!std::filesystem::is_directory(platform::toPath(portDir), ec)) {
    std::fprintf(stderr, "error: no port folder at %s (--source names it)\n", portDir.c_str());
    return 2;
  }

  // Comes before the key, the job board and the server, so a second start makes none of them and
  // ends with 0.
  if (const std::optional<unsigned short> running = launcher::runningLauncher(portDir)) {
    say("A launcher already serves this port at http://127.0.0.1:" + std::to_string(*running) + "/");
    open(launcher::openingPage(portDir), options.browser);
    // The same words as the page's title in launcher/page.cpp; keep the two alike.
    platform::bringToFront("vorl launcher");
    if (!options.browser) say("Its page, with the key, opens from " + launcher::openingPage(portDir));
    return 0;
  }

  const std::string secret = launcher::newSecret();
  if (secret.empty()) {
    std::fputs("error: the system gave no random numbers for the launcher's key\n", stderr);
    return 1;
  }
  // Declared before the server that is given it, and so destroyed after it.
  launcher::JobBoard jobs(portDir);
  launcher::Server server(options.port, secret, jobs);
  if (!server.problem().empty()) {
    std::fprintf(stderr, "error: %s\n", server.problem().c_str());
    return 1;
  }
  // Asks the server for the port, since options.port may be 0, which names no port a browser can
  // reach.
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + secret;
  // A failure here is only a warning: this launcher still serves.
  if (const std::string problem = launcher::announce(portDir, server.port(), address); !problem.empty())
    std::fprintf(stderr, "warning: %s; a second start will not find this launcher\n", problem.c_str());
  // Ctrl+C or the terminal closing ends the server; the job is stopped below.
  platform::InterruptWatch watch([&server] { server.stop(); });
  say("vorl_launcher serves " + portDir);
  if (options.browser) {
    open(launcher::openingPage(portDir), true);
  } else {
    say(address);
  }
  server.run();
  // stop() only asks the job to end; wait() then holds the exit until it has, before the
  // announcement is withdrawn.
  jobs.stop();
  jobs.wait();
  launcher::withdraw(portDir);
  return 0;
}
