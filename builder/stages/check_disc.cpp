// The disc check stage: the boot file's digest proves that the user's disc is
// the pressing the port was made for.
#include <filesystem>
#include <system_error>

#include "builder/files.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "builder/runner.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace builder {

namespace {

// The C library's classes in its "C" locale, spelled out so that no locale
// the process may be given changes what a digest is.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string parseHash(const std::string& output) {
  const std::string label = "boot hash:";
  const std::size_t found = output.find(label);
  if (found != std::string::npos) {
    std::size_t start = found + label.size();
    while (start < output.size() && isWhiteSpace(output[start])) ++start;
    std::size_t end = start;
    while (end < output.size() && isHexDigit(output[end])) ++end;
    return output.substr(start, end - start);
  }
  const std::string word = output.substr(0, output.find_first_of(" \t\n\r"));
  if (word.size() != 32) return {};
  for (char c : word)
    if (!isHexDigit(c)) return {};
  return word;
}

bool stageCheckDisc(Build& build, std::string& why) {
  const Recipe& recipe = build.recipe;
  std::vector<std::string> command;
  if (build.imageIsFolder) {
    if (!somethingAt(platform::toPath(build.elf))) {
      why = "no " + recipe.bootFile + " in " + build.image;
      return false;
    }
    command = {build.layout.discTool, "hashfile", build.elf};
  } else {
    command = {build.layout.discTool, "check", build.image, "--boot", recipe.bootFile};
  }

  std::string output;
  const int result = runCapturing(command, "", build.tools.output(), build.tools.childPid, output,
                                  build.callbacks.stopToken);
  if (result != 0) {
    return build.toolFailure("reading the disc", result, why);
  }
  const std::string digest = parseHash(output);
  if (digest.empty()) {
    why = "could not read this disc. The reason is in the lines above; the whole check is in the log.";
    return false;
  }
  if (digest != recipe.bootHash) {
    why = "this is a PlayStation 2 disc, but not the one this source was built for: its boot file (" +
          recipe.bootFile + ") hashes to " + digest + ", and this source expects " + recipe.bootHash +
          ". A different region, a different pressing, or an image a tool has edited will do this.";
    return false;
  }
  return true;
}

}  // namespace builder
