// The discs the page lists, each with its verdict: the images beside the port
// and in every folder the player opened, the drives, checked one by one on a
// thread of their own. The port's disc tool is made first, once, as a
// background job that any job the player starts goes before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "builder/identify.h"
#include "builder/operations.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"
#include "launcher/jobs.h"

namespace launcher {

class DiscWatch {
 public:
  explicit DiscWatch(JobBoard& jobs);
  // Stops the check that runs and waits for it.
  ~DiscWatch();
  DiscWatch(const DiscWatch&) = delete;
  DiscWatch& operator=(const DiscWatch&) = delete;

  // {"discs": [{path, label, verdict}], "checked": n, "total": m, "note": ...}:
  // the verdict null until known. Whatever is not known is queued.
  nlohmann::json discs();
  // A folder the player opened: its images join the list.
  void opened(const std::string& folder);
  // The player asks for the disc tool again, after it failed or a job of
  // theirs went before it.
  void retry();

 private:
  void work();
  void queue(const std::string& image);  // with mutex_ held

  JobBoard& jobs_;
  builder::DiscIdentifier identifier_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;                 // guarded by mutex_
  std::vector<std::string> folders_;  // guarded by mutex_
  std::deque<std::string> waiting_;   // guarded by mutex_
  std::set<std::string> queued_;      // guarded by mutex_
  std::string toolProblem_;           // guarded by mutex_
  // Guarded by mutex_: a job of the player's went before the disc tool, which
  // waits for one of theirs to end done (a build that compiled clean may have
  // taken the tool with it).
  bool held_ = false;
  std::uint64_t heldAt_ = 0;               // the id of the job then
  bool makingTool_ = false;                // guarded by mutex_
  builder::StopToken* reading_ = nullptr;  // guarded by mutex_: the check that runs
  std::thread thread_;
};

}  // namespace launcher
