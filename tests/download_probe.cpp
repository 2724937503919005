// download_probe: fetches and unpacks one archive as the toolchain stage does,
// through vorl_build's own output (the terminal view on a terminal, the
// protocol elsewhere) and its build log, so that a test can watch a download
// on a pseudo-terminal with a pin of its own.
//   download_probe PORT_DIR HOST PATH ARCHIVE SHA256 PROOF
// Exits 0 when the archive was fetched and unpacked, 1 when not, 2 on a
// wrong command line.
#include <string>
#include <vector>

#include "builder/download.h"
#include "builder/operations.h"
#include "builder/pipeline.h"
#include "builder/recipe.h"
#include "cli/output.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() != 7) return 2;
  const std::string& portDir = args[1];
  const builder::ToolRow row{"Tool", args[3], args[2], args[4], "", args[6], args[5], ""};

  cli::Output out;
  out.openLog(portDir, cli::BuildLog::Start::fresh);
  out.stage(0.0, "Compiler", 1, 8, "");
  const builder::Callbacks callbacks = out.callbacks();
  const builder::Recipe recipe;
  builder::Build build(portDir, portDir + "/disc.iso", recipe, callbacks);
  if (std::string why; !builder::installTools(build, {row}, why)) {
    if (!why.empty()) build.say(why);
    out.error("error: the build did not finish");
    return 1;
  }
  out.finish(1.0, "Ready", false);
  return 0;
}
