/*
 * Lists disc images with their verdicts and finds the missing verdicts on a thread of its own.
 * discs() gathers the images, takes the known verdicts from identifier_ and queues the rest;
 * work() takes them one at a time, first having the port's disc tool made when there is none, and
 * a later discs() call shows the result. The queue, the folders and the flags are shared under
 * mutex_, which is let go during slow work.
 */
#include "launcher/discs.h"

#include <chrono>
#include <filesystem>

#include "builder/launcher_support.h"
#include "platform/text.h"

namespace launcher {

namespace {

using nlohmann::json;

const char* verdictName(builder::DiscVerdict verdict) {
  switch (verdict) {
    case builder::DiscVerdict::usable:
      return "usable";
    case builder::DiscVerdict::otherPressing:
      return "other pressing";
    case builder::DiscVerdict::notThisPort:
      return "not this port";
    case builder::DiscVerdict::unreadable:
      return "unreadable";
  }
  return "";
}

}  // namespace

// Started in the body, once the members work() uses are constructed.
DiscWatch::DiscWatch(JobBoard& jobs) : jobs_(jobs), identifier_(jobs.portDir()) {
  thread_ = std::thread([this] { work(); });
}

DiscWatch::~DiscWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    // reading_ points to a local of work(), which resets it under the same lock before that local
    // dies.
    if (reading_ != nullptr) reading_->stop(builder::StopCause::launcher);
  }
  wake_.notify_all();
  // Joined with mutex_ released: work() has to take it again to see quit_ and return.
  thread_.join();
}

void DiscWatch::opened(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& known : folders_)
    if (known == folder) return;
  folders_.push_back(folder);
}

void DiscWatch::retry() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears both reasons work() has for not trying the tool again. The discs need no new queueing,
  // as they stay in waiting_ while there is no tool.
  toolProblem_.clear();
  held_ = false;
  wake_.notify_all();
}

void DiscWatch::queue(const std::string& image) {
  // queued_ keeps an image until its check ends, also while it is read and no longer in waiting_,
  // so repeated discs() calls do not queue it twice.
  if (!queued_.insert(image).second) return;
  waiting_.push_back(image);
  wake_.notify_all();
}

json DiscWatch::discs() {
  std::vector<builder::Source> sources =
      builder::findSources(platform::toUtf8(platform::toPath(jobs_.portDir()).parent_path()));
  std::vector<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied, so that the folders are searched without holding up the worker.
    folders = folders_;
  }
  for (const std::string& folder : folders)
    for (const std::string& image : builder::discImagesIn(folder))
      sources.push_back({image, platform::toUtf8(platform::toPath(image).filename()), false});
  json list = json::array();
  std::set<std::string> listed;
  std::size_t checked = 0;
  for (const builder::Source& source : sources) {
    // A folder the player opened may be the one beside the port; the first entry for a path wins.
    if (!listed.insert(source.path).second) continue;
    json entry = {{"path", source.path}, {"label", source.label}, {"verdict", nullptr}};
    builder::DiscIdentity identity;
    // Called without mutex_, as identify() is in work(), so DiscIdentifier has to do its own
    // locking.
    if (identifier_.known(source.path, identity)) {
      ++checked;
      entry["verdict"] = {{"kind", verdictName(identity.verdict)},
                          {"game", identity.gameId},
                          {"title", identity.title},
                          {"line", builder::verdictLine(identity)}};
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      queue(source.path);
    }
    list.push_back(std::move(entry));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reason that applies wins; once the tool is there, unchecked discs alone give no
  // note.
  std::string note;
  if (!toolProblem_.empty())
    note = "The discs cannot be checked: " + toolProblem_;
  else if (makingTool_)
    note = "Making the port's disc tool first (once; this takes a few minutes)";
  else if (checked < list.size() && !builder::usableDiscTool(jobs_.portDir()))
    note = held_ || jobs_.running()
               ? "The discs are checked once the port's disc tool is made: a build makes it, "
                 "or press Check the discs when nothing runs"
               : "Getting ready to check the discs";
  return {{"discs", list},
          {"checked", checked},
          {"total", list.size()},
          {"note", note},
          {"canRetry", (held_ || !toolProblem_.empty()) && !builder::usableDiscTool(jobs_.portDir())}};
}

void DiscWatch::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Whatever waits on something else than a queued disc or the quit (a job,
  // the player's retry) looks again a second later.
  const auto pause = [this, &lock] { wake_.wait_for(lock, std::chrono::seconds(1)); };
  // Each pause is followed by a continue, so a spurious wakeup only means looking again.
  while (!quit_) {
    if (waiting_.empty()) {
      pause();
      continue;
    }
    if (!builder::usableDiscTool(jobs_.portDir())) {
      // A job of the player's makes the tool too (a build), or needs the port's lock.
      const JobBoard::Summary last = jobs_.summary();
      if (!toolProblem_.empty() || last.running) {
        pause();
        continue;
      }
      if (held_) {
        // Waits for another job to end done: held at job 7, a failed job 8 changes nothing, a done
        // job 8 lets the tool be tried.
        if (last.id == heldAt_ || last.result != "done") {
          pause();
          continue;
        }
        held_ = false;
      }
      JobRequest request;
      request.kind = JobKind::discTool;
      request.background = true;
      lock.unlock();
      const bool started = jobs_.start(request).empty();
      lock.lock();
      if (!started) {
        pause();
        continue;
      }
      // The wait below polls, because the end of a job does not signal wake_.
      makingTool_ = true;
      while (!quit_ && jobs_.running()) wake_.wait_for(lock, std::chrono::milliseconds(200));
      makingTool_ = false;
      // The latest job may by now be the player's, hence the test of its kind before its failure
      // is kept as the tool's.
      const JobBoard::Summary made = jobs_.summary();
      // Stopped, it was for a job of the player's (a build makes the tool
      // too); it is not started again behind the player's back.
      if (made.kind == JobKind::discTool && made.result == "failed") {
        toolProblem_ = made.reason;
      } else if (!builder::usableDiscTool(jobs_.portDir())) {
        held_ = true;
        heldAt_ = made.id;
      }
      continue;
    }
    const std::string image = waiting_.front();
    waiting_.pop_front();
    builder::StopToken token;
    reading_ = &token;
    lock.unlock();
    identifier_.identify(image, &token);
    lock.lock();
    reading_ = nullptr;
    // Erased only now; an image still without a verdict can then be queued by the next discs().
    queued_.erase(image);
  }
}

}  // namespace launcher
