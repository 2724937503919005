// The launcher's one job at a time (a build, an optimize, a play, a package,
// a port update, making the disc tool that identifies the player's discs):
// it runs the library's operation on a worker thread and keeps, for every
// page that asks, where it stands: its stages, the compile's count and pace,
// the last lines and its result. Closing a page leaves the job running; a
// failing or stopped job ends as a result, never as the launcher's end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "builder/operations.h"
#include "cli/build_log.h"

namespace launcher {

enum class JobKind { prepare, optimize, play, package, discTool, update };

struct JobRequest {
  JobKind kind = JobKind::prepare;
  std::string game;               // prepare
  std::string image;              // prepare; update: the archive or folder to update from
  std::vector<std::string> args;  // play
  std::string out;                // package; "" for the port's dist folder
  // Started by the launcher itself, not the player: a job the player starts
  // stops it and goes first.
  bool background = false;
};

class JobBoard {
 public:
  explicit JobBoard(std::string portDir);
  // Stops a running job and waits for it.
  ~JobBoard();
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // "" when the job started; else the sentence why not: a job of this
  // launcher runs, or another program holds the port. A background job
  // running is stopped, and waited for, when the request is not one.
  std::string start(const JobRequest& request);
  // False when no job runs. Stopping twice is stopping once.
  bool stop();
  bool running() const;
  // Waits for the running job, if any, to end.
  void wait();

  // The running or last job in brief: id 0 when there was none.
  struct Summary {
    std::uint64_t id = 0;
    JobKind kind = JobKind::prepare;
    bool running = false;
    std::string result, reason;
  };
  Summary summary() const;

  // The games, the running or last job, and whether another program holds the port.
  nlohmann::json state() const;
  // Grows at every change of the job, so that a page can wait for one.
  std::uint64_t version() const;

  const std::string& portDir() const { return portDir_; }

 private:
  struct Stage {
    int stage = -1;  // the library's number; -1 for a step outside the plan
    std::string name;
    std::string note;
    int place = 0;
    std::string state = "waiting";  // waiting, running, done, failed, stopped
    std::chrono::steady_clock::time_point began;
    double seconds = 0;
  };
  struct Job;

  void run(Job& job, JobRequest request);
  void joinWorker();  // with starting_ held
  builder::Callbacks callbacksFor(Job& job);
  void changed();  // with mutex_ held
  void addLine(Job& job, const std::string& kind, const std::string& text);
  void beginStage(Job& job, int stage, const std::string& name, const std::string& note, int place);
  void endStages(Job& job, const std::string& state);
  nlohmann::json gamesState() const;
  nlohmann::json jobState(const Job& job) const;

  const std::string portDir_;
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;  // guarded by mutex_
  std::unique_ptr<Job> job_;   // guarded by mutex_: the running or last job
  std::mutex starting_;        // one start() at a time: each may join worker_
  std::thread worker_;
  std::uint64_t nextId_ = 1;
};

}  // namespace launcher
