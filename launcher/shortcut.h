// "Add to the applications menu": a shortcut that plays one game of one port
// through vorl_build --play, so that a port update is built before it plays.
#pragma once

#include <string>

#include "platform/shortcuts.h"

namespace launcher {

// The shortcut of a port's game: named by its title (its id where it has
// none), starting `vorlBuild` with --play --source in the port's folder.
// `menuFolder` "" is the user's own applications menu.
platform::Shortcut gameShortcut(const std::string& portDir, const std::string& gameId,
                                const std::string& title, const std::string& vorlBuild,
                                const std::string& menuFolder = "");

// vorl_build beside the running program.
std::string vorlBuildBeside();

}  // namespace launcher
