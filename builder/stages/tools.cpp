// The tools stage: the port's own recompiler, disc tool and VU1 compiler,
// configured and built with the fetched toolchain.

#include "builder/files.h"
#include "builder/pipeline.h"

namespace builder {

bool stageTools(Build& build, std::string& why) {
  makeFolders(build.layout.buildDir);
  // The cache's log then tells of this stage's compile alone, should a stop come.
  removeFile(build.layout.compilerCacheLog);
  const int configured = build.runInFolder(build.configureCommand({}), "");
  if (configured != 0) {
    return build.toolFailure(configured == 127 ? "cmake" : "configuring the build", configured, why);
  }
  std::vector<std::string> command{build.cmake,  "--build", build.layout.buildDir,
                                   "--target",   "elfmill", "vorl_iso",
                                   "vu1_recomp", "-j",      build.jobs};
  // After a stop or a kill an object may be half written yet look newer than
  // its sources (where an earlier clean removed it), so the first compile of
  // such a build cleans too.
  if (build.interrupted) command.emplace_back("--clean-first");
  const int built = build.compileInFolder(command);
  if (built != 0) {
    return build.toolFailure("building the tools", built, why);
  }
  for (const std::string& tool : {build.layout.recompiler, build.layout.discTool, build.layout.vuCompiler}) {
    if (!somethingAt(tool)) {
      why = "missing " + tool + " - the tools step should have built it";
      return false;
    }
  }
  return true;
}

}  // namespace builder
