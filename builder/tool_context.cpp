/*
 * Starts the tools of one operation and gathers the environment they share. A start passes the
 * go-on check first, then hands the child-id slot and the stop token to runTool, so a tool already
 * running can still be stopped. useCompilerCache replaces the shared environment while
 * useCompileFarm appends to it, so the cache has to be set up first or the farm's entries are
 * lost.
 */
#include "builder/tool_context.h"

#include "builder/disk.h"

namespace builder {

// Keeps a reference to the callbacks, not a copy: they must outlive this context.
ToolContext::ToolContext(const Callbacks& theCallbacks, GoOn goOn)
    : callbacks(theCallbacks),
      childPid(theCallbacks.childPid ? *theCallbacks.childPid : ownChildPid_),
      goOn_(goOn) {}

void ToolContext::say(const std::string& text) const {
  if (callbacks.onLine) callbacks.onLine(text);
}

bool ToolContext::keepGoing() const {
  // The token comes first, so once it is stopped the caller's keepGoing is not asked again.
  if (callbacks.stopToken != nullptr && callbacks.stopToken->stopped()) return false;
  return !callbacks.keepGoing || callbacks.keepGoing();
}

LineFunction ToolContext::output() const {
  // The returned function holds `this` and must not outlive the context.
  return [this, out = toolLines(callbacks)](const std::string& line) {
    if (saysDiskFull(line)) sawFullDisk = true;
    if (out) out(line);
  };
}

namespace {

// Whether a tool may start: a stopped token refuses it in the runner too.
bool mayStart(const ToolContext& context, ToolContext::GoOn goOn) {
  return goOn == ToolContext::GoOn::tokenOnly || context.keepGoing();
}

}  // namespace

int ToolContext::run(const std::vector<std::string>& args, const std::string& folder,
                     const std::vector<std::string>& extraEnv, int timeoutSeconds) const {
  if (!mayStart(*this, goOn_)) return 1;
  return start(args, folder, extraEnv, timeoutSeconds);
}

int ToolContext::start(const std::vector<std::string>& args, const std::string& folder,
                       const std::vector<std::string>& extraEnv, int timeoutSeconds) const {
  // A copy, so one tool's extraEnv never reaches the next.
  std::vector<std::string> all = environment;
  all.insert(all.end(), extraEnv.begin(), extraEnv.end());
  return runTool(args, folder, all, output(), childPid, timeoutSeconds, callbacks.stopToken);
}

CompilerCache ToolContext::useCompilerCache(const PortLayout& layout, const std::string& compiler) {
  CompilerCache cache = readyCompilerCache(layout);
  // The probe's entries are its own, and its lines are the cache's to read.
  proveCompilerCache(cache, layout, compiler,
                     [this](const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const LineFunction& lines) {
                       if (!mayStart(*this, goOn_)) return 1;
                       // Bypasses output(), so a full disk reported by the probe leaves
                       // sawFullDisk unset.
                       return runTool(args, "", env, lines, childPid, 0, callbacks.stopToken);
                     });
  environment = cache.environment;
  return cache;
}

CompileFarm ToolContext::useCompileFarm(bool cacheInUse) {
  CompileFarm farm = findCompileFarm(cacheInUse, childPid, callbacks.stopToken);
  environment.insert(environment.end(), farm.environment.begin(), farm.environment.end());
  return farm;
}

}  // namespace builder
