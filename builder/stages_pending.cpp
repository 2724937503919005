// Stages whose work is still to come. Each says so and ends the build, so
// that no build can look as if it had worked.
#include "builder/pipeline.h"

namespace builder {

namespace {

bool pending(const Build& build, int stage) {
  build.say(std::string(stepName(stage)) + " is not built yet");
  return false;
}

}  // namespace

bool stageCheckDisc(Build& build) { return pending(build, 2); }
bool stageExtract(Build& build) { return pending(build, 3); }
bool stageRecompile(Build& build) { return pending(build, 4); }
bool stageInstall(Build& build) { return pending(build, 5); }
bool stageCompilePort(Build& build) { return pending(build, 6); }
bool stageLearn(Build& build) { return pending(build, 7); }

}  // namespace builder
