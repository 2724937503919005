/*
 * Turns the arguments into a CommandLine in one left-to-right pass, then reduces its mode flags to
 * a single Mode. Parsing reports no errors and leaves conflicting flags set together; chooseMode
 * settles them by precedence. It does not look at help or version, so a caller has to act on those
 * first.
 */
#include "cli/command_line.h"

#include <filesystem>
#include <initializer_list>

#include "platform/executables.h"
#include "platform/text.h"

namespace cli {

const char* const usageText =
    "usage: vorl_build --prepare --game <disc image> [--id <game>] [--source <dir>]\n"
    "       vorl_build --optimize [--source <dir>]\n"
    "       vorl_build --play [--source <dir>] -- <game arguments>\n"
    "       vorl_build --package [--source <dir>] [--out <folder or archive>]\n"
    "       vorl_build --identify <image or folder>... [--source <dir>]\n"
    "       vorl_build --report [--source <dir>] [--out <file.zip>]\n"
    "       vorl_build <port dir> <disc image> [game id]";

const char* const versionText = "vorl_build " VORL_VERSION;

namespace {

bool isOneOf(const std::string& arg, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (arg == name) return true;
  return false;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  std::string source;              // --source's value alone
  std::string named;               // --game's value alone
  std::vector<std::string> loose;  // every argument that is no option
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Skipped so that --identify never gets an empty path from a loose argument; an option's value
    // may still be empty.
    if (arg.empty()) continue;
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      return line;
    }
    if (arg == "--version") {
      line.version = true;
      return line;
    }
    if (arg == "--prepare") {
      line.prepare = true;
    } else if (arg == "--optimize") {
      line.optimize = true;
    } else if (arg == "--play") {
      line.play = true;
    } else if (arg == "--package") {
      line.package = true;
    } else if (arg == "--identify") {
      line.identify = true;
    } else if (arg == "--report") {
      line.report = true;
    } else if (isOneOf(arg,
                       {"--game", "--iso", "--image", "--id", "--game-id", "--source", "--port", "--out"})) {
      // The value is taken whatever it looks like; a trailing option is ignored.
      if (i + 1 >= args.size()) break;
      // Consuming the value here keeps it from being read as an option: "--id --play" sets gameId
      // to "--play" and leaves play false.
      const std::string& value = args[++i];
      if (isOneOf(arg, {"--game", "--iso", "--image"}))
        line.discImage = named = value;
      else if (isOneOf(arg, {"--id", "--game-id"}))
        line.gameId = value;
      else if (arg == "--out")
        line.out = value;
      else
        line.portDir = source = value;
    } else if (arg == "--" && line.play) {
      // Only a "--play" seen earlier gives "--" this meaning; otherwise it falls through to the
      // ignored options and parsing goes on.
      line.gameArguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg[0] == '-') {
      // Unknown options are ignored so that older launchers keep working.
    } else {
      loose.push_back(arg);
      // Loose arguments fill the first field still empty, so after "--source p" the next one
      // becomes the disc image.
      if (line.portDir.empty())
        line.portDir = arg;
      else if (line.discImage.empty())
        line.discImage = arg;
      else if (line.gameId.empty())
        line.gameId = arg;
    }
  }
  // Done after the loop because loose arguments may precede --identify and have already filled the
  // fields. "a.iso --identify b.iso" first sets portDir and discImage, then ends with both in
  // identifyPaths and those fields empty.
  if (line.identify) {
    if (!named.empty()) line.identifyPaths.push_back(named);
    line.identifyPaths.insert(line.identifyPaths.end(), loose.begin(), loose.end());
    line.portDir = source;
    line.discImage.clear();
    line.gameId.clear();
  }
  return line;
}

Mode chooseMode(const CommandLine& line) {
  // Gathering the support file changes nothing, so it goes before any work.
  if (line.report) return Mode::report;
  // It changes nothing, so it wins over every mode that does.
  if (line.identify) return Mode::identify;
  // --prepare overrides --optimize and --package but not --play: "--prepare --optimize" builds,
  // while "--prepare --play" plays.
  if (line.optimize && !line.prepare) return Mode::optimize;
  if (line.package && !line.prepare) return Mode::package;
  if (line.play) return Mode::play;
  return Mode::build;
}

// Falls back to "src" relative to the current directory when the executable's own directory comes
// back empty.
std::string defaultPortDir() {
  const std::string dir = platform::executableDirectory();
  return dir.empty() ? std::string("src") : platform::toUtf8(platform::toPath(dir) / "src");
}

}  // namespace cli
