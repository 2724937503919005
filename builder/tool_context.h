// What every tool of one operation runs with: the environment every tool
// gets (the compiler cache's entries, the compile farm's behind them), the
// child-id slot, the go-on (the caller's keepGoing and stop token), where its
// lines go and the watch for a full disk. A build, optimize, the packer and
// the operations each make one from the caller's callbacks.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "builder/compile_farm.h"
#include "builder/compiler_cache.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/runner.h"

namespace builder {

class ToolContext {
 private:
  std::atomic<int> ownChildPid_{0};  // before `childPid`, which may refer to it

 public:
  // What stops a tool from starting.
  enum class GoOn {
    keepGoingAndToken,  // keepGoing() below
    tokenOnly,          // only the stop token: a caller's keepGoing leaves the tools to run
  };
  explicit ToolContext(const Callbacks& callbacks, GoOn goOn = GoOn::keepGoingAndToken);
  ToolContext(const ToolContext&) = delete;
  ToolContext& operator=(const ToolContext&) = delete;

  const Callbacks& callbacks;
  // Every tool publishes its id here: the caller's slot, or ours.
  std::atomic<int>& childPid;
  // Entries every tool gets before a tool's own; empty without a compiler cache.
  std::vector<std::string> environment;
  // A tool said that a disk is full (its lines pass here on the reader thread).
  mutable std::atomic<bool> sawFullDisk{false};

  // A message of the operation itself (onLine; nothing when it is empty).
  void say(const std::string& text) const;
  // False once the caller's stop token is stopped, else keepGoing's answer
  // (true when the caller gave none).
  bool keepGoing() const;
  // Where tool output goes: toolLines(callbacks), watched for a full disk.
  LineFunction output() const;
  // One tool in `folder` (empty = ours) with `environment`, then `extraEnv`,
  // its lines to output(); timeoutSeconds <= 0: no limit. Not started once
  // the go-on says stop: it then reads as a stopped tool (1).
  int run(const std::vector<std::string>& args, const std::string& folder,
          const std::vector<std::string>& extraEnv = {}, int timeoutSeconds = 0) const;
  // The same without the go-on asked first, for a caller that asked it itself.
  int start(const std::vector<std::string>& args, const std::string& folder,
            const std::vector<std::string>& extraEnv, int timeoutSeconds) const;

  // The compiler cache for the port's compiles, ready and proved with
  // `compiler`, its entries made those every tool gets (none without a program).
  CompilerCache useCompilerCache(const PortLayout& layout, const std::string& compiler);
  // The compile farm behind the cache, its entries after the cache's.
  CompileFarm useCompileFarm(bool cacheInUse);

 private:
  const GoOn goOn_;
};

}  // namespace builder
