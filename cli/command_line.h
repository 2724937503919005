// vorl_build's command line: parsed into a plain record before any mode runs.
#pragma once

#include <string>
#include <vector>

namespace cli {

enum class Mode { build, optimize, package, play, identify, report };

struct CommandLine {
  std::string portDir;
  std::string discImage;
  std::string gameId;
  std::vector<std::string> gameArguments;
  bool prepare = false;
  bool optimize = false;
  bool play = false;
  bool package = false;
  bool report = false;  // --report: the support file, written to --out or the port folder
  // --identify: the images and folders of images to identify, the loose
  // arguments all of them; the port only through --source then.
  bool identify = false;
  std::vector<std::string> identifyPaths;
  std::string out;       // --out: where --package puts the game (empty: the port's dist folder),
                         // or where --report writes the support file
  bool help = false;     // print the usage and stop
  bool version = false;  // print the version and stop
};

// The arguments after the program name. The port directory stays empty when
// none was given; defaultPortDir supplies it.
CommandLine parseCommandLine(const std::vector<std::string>& args);
Mode chooseMode(const CommandLine& line);
std::string defaultPortDir();

extern const char* const usageText;    // without the final line feed
extern const char* const versionText;  // "vorl_build " + version, without a line feed

}  // namespace cli
