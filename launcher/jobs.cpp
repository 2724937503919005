/*
 * Runs one job at a time on a worker thread and turns what the builder library reports into the
 * JSON the page shows. start() replaces job_ and spawns the thread; run() calls the builder
 * operation with the callbacks of callbacksFor(), which fill the Job, and state() reads it back.
 * starting_ serialises starting and joining, mutex_ guards the job's visible fields and version_,
 * and a job's logMutex guards its log. starting_ is taken before mutex_, while mutex_ and logMutex
 * are not held together. A finished job stays in job_ until the next one replaces it, so its
 * result can still be read.
 */
#include "launcher/jobs.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "builder/build_record.h"
#include "builder/files.h"
#include "builder/identify.h"
#include "builder/launcher_support.h"
#include "builder/layout.h"
#include "builder/operations.h"
#include "builder/port_lock.h"
#include "builder/recipe.h"
#include "builder/stop_token.h"
#include "builder/update.h"
#include "builder/vu.h"
#include "cli/ninja_progress.h"
#include "launcher/shortcut.h"
#include "platform/process.h"
#include "platform/text.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// What a page shows of the output: the latest lines, and no more kept.
constexpr std::size_t keptLines = 200;
constexpr std::size_t shownLines = 60;
// The compile's time left comes from this recent a pace: a whole-run pace
// misleads when the machine gets busier or idler midway.
constexpr auto paceWindow = std::chrono::seconds(30);

const char* kindName(JobKind kind) {
  switch (kind) {
    case JobKind::prepare:
      return "build";
    case JobKind::optimize:
      return "optimize";
    case JobKind::play:
      return "play";
    case JobKind::package:
      return "package";
    case JobKind::discTool:
      return "disc check";
    case JobKind::update:
      return "update";
  }
  return "";
}

const char* resultName(builder::Result result) {
  switch (result) {
    case builder::Result::done:
      return "done";
    case builder::Result::failed:
      return "failed";
    case builder::Result::stopped:
      return "stopped";
    case builder::Result::noImage:
      return "no image";
    case builder::Result::badManifest:
      return "bad manifest";
    case builder::Result::notBuilt:
      return "not built";
    case builder::Result::portBusy:
      return "port busy";
  }
  return "";
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Drops the seven characters of a leading "error: " and leaves the words alone anywhere else:
// "error: no space" becomes "no space".
std::string withoutErrorWord(const std::string& line) {
  return line.rfind("error: ", 0) == 0 ? line.substr(7) : line;
}

}  // namespace

// The worker and its callbacks hold a plain reference to this object, so it may be replaced or
// destroyed only after the worker has been joined.
struct JobBoard::Job {
  std::uint64_t id = 0;
  JobRequest request;
  builder::StopToken token;
  bool running = true;
  bool stopAsked = false;
  // Must stay declared before log, whose initialiser reads it: members are initialised in the
  // order of declaration.
  Clock::time_point began = Clock::now();
  Clock::time_point ended;
  std::vector<Stage> stages;
  std::deque<std::pair<std::string, std::string>> lines;  // kind, text
  std::string status;                                     // a download's bytes, rate and time left
  std::int64_t countDone = 0, countTotal = 0;
  bool countSeen = false;
  // Samples of (time, steps done) from the current Ninja run; jobState() works out the time left
  // from the oldest and the newest.
  std::deque<std::pair<Clock::time_point, std::int64_t>> pace;
  std::string result;  // "" while it runs
  std::string reason, hint;
  std::string where;      // package: the folder or archive written
  nlohmann::json counts;  // update: copied, unchanged, removed
  int gameStatus = 0;
  // Separate from mutex_, so writing to the log does not hold up a reader of the job's state.
  std::mutex logMutex;
  cli::BuildLog log{began};
};

JobBoard::JobBoard(std::string portDir) : portDir_(std::move(portDir)) {}

// The worker uses this object and its job, and destroying a std::thread that is still joinable
// ends the program, so the job is asked to stop and then waited for.
JobBoard::~JobBoard() {
  stop();
  wait();
}

// Takes starting_ but not mutex_: the worker needs mutex_ to record its end, and holding it across
// the join would deadlock. For the same reason this must not be called from the worker or its
// callbacks.
void JobBoard::wait() {
  std::lock_guard<std::mutex> one(starting_);
  joinWorker();
}

// The caller holds starting_, so two threads cannot join the same worker. Does nothing before the
// first job or after an earlier join.
void JobBoard::joinWorker() {
  if (worker_.joinable()) worker_.join();
}

bool JobBoard::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_ && job_->running;
}

// A copy taken under the lock, so it stays valid when the job is replaced. Before the first job it
// is a default Summary.
JobBoard::Summary JobBoard::summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job_) return {};
  return {job_->id, job_->request.kind, job_->running, job_->result, job_->reason};
}

std::uint64_t JobBoard::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

// The caller holds mutex_. Each visible change raises the number, so comparing two values of
// version() tells whether anything moved in between.
void JobBoard::changed() { ++version_; }

// Returns "" once the worker has been started, else the reason for the refusal. starting_ is held
// throughout, so two requests at once are handled one after the other and the second sees the
// first one's job.
std::string JobBoard::start(const JobRequest& request) {
  std::lock_guard<std::mutex> one(starting_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_ && job_->running) {
      // Only a job of the player's may displace a running one, and only a background one. With a
      // disc check running in the background, a build stops it and goes on, while another
      // background request is refused; with a build running, both are refused.
      if (!job_->request.background || request.background)
        return "a " + std::string(kindName(job_->request.kind)) + " is running; wait for it or press Stop";
      // It holds the port's lock until it has ended.
      job_->token.stop(builder::StopCause::launcher);
    }
  }
  // mutex_ has been released by now, since the ending worker takes it in run(). The join also
  // comes before job_ is replaced, because the worker still refers to the old Job. For a job that
  // ended by itself it only collects the finished thread.
  joinWorker();
  // Another vorl_build or launcher: the operation would refuse too, but the
  // page hears it now and nothing changes.
  if (const std::string busy = builder::PortLock::heldElsewhere(portDir_); !busy.empty()) return busy;
  std::lock_guard<std::mutex> lock(mutex_);
  job_ = std::make_unique<Job>();
  job_->id = nextId_++;
  job_->request = request;
  // A build's stages are known beforehand, so they are listed at once and beginStage() later finds
  // them by number. Other kinds gain their stages as they are reported.
  if (request.kind == JobKind::prepare) {
    for (const int stage : builder::plan(false)) {
      Stage entry;
      entry.stage = stage;
      entry.name = builder::stepName(stage);
      entry.note = builder::stepNote(stage);
      entry.place = builder::stagePlace(stage);
      job_->stages.push_back(entry);
    }
  }
  changed();
  Job& job = *job_;
  // The new thread may reach mutex_ before start() returns; it then waits until the lock here is
  // released. The request is captured by value because the caller's reference may be gone by then.
  worker_ = std::thread([this, &job, request] { run(job, request); });
  return {};
}

// Only asks: the job counts as running until its operation returns, and the page shows "stopping"
// meanwhile. False means there was nothing to stop.
bool JobBoard::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!job_ || !job_->running) return false;
  job_->stopAsked = true;
  job_->token.stop(builder::StopCause::launcher);
  changed();
  return true;
}

// The log gets every line, while the page's list drops its oldest beyond keptLines. Takes both
// locks in turn, so the caller must hold neither.
void JobBoard::addLine(Job& job, const std::string& kind, const std::string& text) {
  {
    std::lock_guard<std::mutex> log(job.logMutex);
    job.log.write(text);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  job.lines.emplace_back(kind, text);
  while (job.lines.size() > keptLines) job.lines.pop_front();
  changed();
}

void JobBoard::beginStage(Job& job, int stage, const std::string& name, const std::string& note, int place) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Nothing reports the end of a stage, so the start of the next one closes whichever is running
  // and fixes its duration.
  for (Stage& entry : job.stages) {
    if (entry.state != "running") continue;
    entry.state = "done";
    entry.seconds = secondsBetween(entry.began, now);
  }
  // Stage -1 stands for progress without a number and is never matched, so each such report adds
  // an entry of its own, even when the text repeats.
  auto found = std::find_if(job.stages.begin(), job.stages.end(),
                            [&](const Stage& entry) { return stage >= 0 && entry.stage == stage; });
  if (found == job.stages.end()) {
    Stage entry;
    entry.stage = stage;
    entry.name = name;
    entry.note = note;
    entry.place = place;
    job.stages.push_back(entry);
    // push_back may move the vector's storage, so the iterator is taken anew.
    found = job.stages.end() - 1;
  }
  found->state = "running";
  found->began = now;
  // The count, pace and download status belong to the stage before; kept, they would show its
  // progress under the new name.
  job.countSeen = false;
  job.pace.clear();
  job.status.clear();
  changed();
}

// The caller holds mutex_. Only the running stage is changed, so stages that were planned but not
// reached keep the state they had.
void JobBoard::endStages(Job& job, const std::string& state) {
  const Clock::time_point now = Clock::now();
  for (Stage& entry : job.stages) {
    if (entry.state != "running") continue;
    entry.state = state;
    entry.seconds = secondsBetween(entry.began, now);
  }
}

// The callbacks refer to the job and this board, so they must not outlive either; run() keeps them
// as a local for the length of the operation.
builder::Callbacks JobBoard::callbacksFor(Job& job) {
  builder::Callbacks callbacks;
  callbacks.stopToken = &job.token;
  // An operation may announce its log more than once. Only the first call opens it, so a later
  // "fresh" cannot start the file over in the middle of a job.
  callbacks.onLogStart = [this, &job](bool fresh) {
    std::lock_guard<std::mutex> log(job.logMutex);
    if (!job.log.isOpen())
      job.log.open(portDir_, fresh ? cli::BuildLog::Start::fresh : cli::BuildLog::Start::append);
  };
  callbacks.onLine = [this, &job](const std::string& text) { addLine(job, "line", text); };
  callbacks.onWarning = [this, &job](const std::string& text) { addLine(job, "warning", text); };
  callbacks.onError = [this, &job](const std::string& text) { addLine(job, "error", text); };
  callbacks.onGameLine = [this, &job](const std::string& text) { addLine(job, "game", text); };
  callbacks.onToolLine = [this, &job](const std::string& text) {
    std::int64_t done = 0, total = 0;
    std::size_t length = 0;
    // Lines with a Ninja count go to the log and the counter but not to the page's list, where
    // hundreds of them would push out the messages worth reading.
    if (!cli::ninjaCount(text, done, total, length)) return addLine(job, "tool", text);
    {
      std::lock_guard<std::mutex> log(job.logMutex);
      job.log.write(text);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    // A new Ninja run: its count starts again or names another total.
    if (!job.countSeen || total != job.countTotal || done < job.countDone) job.pace.clear();
    job.countSeen = true;
    job.countDone = done;
    job.countTotal = total;
    // Samples older than paceWindow are dropped, but two are kept whatever their age, so steps
    // that take longer than the window still give a pace.
    job.pace.emplace_back(now, done);
    while (job.pace.size() > 2 && now - job.pace.front().first > paceWindow) job.pace.pop_front();
    changed();
  };
  callbacks.onStatus = [this, &job](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.status = text;
    changed();
  };
  callbacks.onStage = [this, &job](const builder::StageStart& start) {
    beginStage(job, start.stage, start.name, builder::stepNote(start.stage), start.place);
  };
  // The fraction is not used; the text alone becomes a stage.
  callbacks.onProgress = [this, &job](double, const std::string& text) { beginStage(job, -1, text, "", 0); };
  callbacks.onFinish = [this, &job](const std::string& text, bool) { addLine(job, "line", text); };
  callbacks.onStopped = [this, &job](const std::string& text, const std::string& next) {
    addLine(job, "error", text);
    addLine(job, "line", next);
    // Locked only after both addLine calls, which take mutex_ themselves. A hint set here has
    // precedence over those run() derives from the outcome.
    std::lock_guard<std::mutex> lock(mutex_);
    job.hint = next;
  };
  return callbacks;
}

// The worker's whole life. The operation runs without mutex_, so the page can read the state and
// ask for a stop meanwhile; the outcome is then recorded under one lock, so no reader sees a job
// that has ended without its result.
void JobBoard::run(Job& job, JobRequest request) {
  const builder::Callbacks callbacks = callbacksFor(job);
  builder::Outcome outcome;
  std::string where;
  // Whatever the library throws ends this job, not the launcher.
  try {
    switch (request.kind) {
      case JobKind::prepare:
        outcome = builder::prepare(portDir_, request.image, request.game, callbacks);
        break;
      case JobKind::optimize:
        outcome = builder::optimizeGame(portDir_, callbacks);
        break;
      case JobKind::play:
        outcome = builder::play(portDir_, request.args, callbacks);
        break;
      case JobKind::package:
        where = request.out.empty() ? builder::PortLayout(portDir_).packageDir : request.out;
        // The operation gets request.out as it came, even when empty; where holds the folder to
        // show and reaches the job only on success.
        outcome = builder::packageGame(portDir_, request.out, callbacks);
        break;
      case JobKind::update: {
        builder::PortUpdate counts;
        outcome = builder::updatePort(portDir_, request.image, counts, callbacks);
        // Ends with this case's block, before mutex_ is taken again below; a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        job.counts = {
            {"copied", counts.copied}, {"unchanged", counts.unchanged}, {"removed", counts.removed}};
        break;
      }
      case JobKind::discTool:
        // makeDiscTool reports only success or failure, so the token tells a requested stop from a
        // real failure.
        if (std::string problem; !builder::makeDiscTool(portDir_, callbacks, problem))
          outcome = {job.token.stopped() ? builder::Result::stopped : builder::Result::failed,
                     "error: " + problem, 0};
        else
          outcome = {builder::Result::done, "", 0};
        break;
    }
  } catch (const std::exception& e) {
    outcome = {builder::Result::failed, std::string("error: ") + e.what(), 0};
  } catch (...) {
    outcome = {builder::Result::failed, "error: the job ended unexpectedly", 0};
  }
  {
    std::lock_guard<std::mutex> log(job.logMutex);
    job.log.flush();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  job.running = false;
  job.ended = Clock::now();
  job.result = resultName(outcome.result);
  job.gameStatus = outcome.gameStatus;
  if (outcome.result == builder::Result::done) {
    endStages(job, "done");
    if (request.kind == JobKind::package) job.where = where;
  } else {
    // Every result besides done and stopped marks the stage "failed"; job.result keeps the finer
    // name, such as "no image".
    endStages(job, outcome.result == builder::Result::stopped ? "stopped" : "failed");
    // The message's first line is the reason and the rest the hint: "error: disk full", a newline
    // and "Free some space" give "disk full" and "Free some space". Without a newline the whole
    // message is the reason.
    const std::string first = outcome.message.substr(0, outcome.message.find('\n'));
    job.reason = withoutErrorWord(first);
    const std::size_t more = outcome.message.find('\n');
    if (job.hint.empty() && more != std::string::npos)
      job.hint = withoutErrorWord(outcome.message.substr(more + 1));
    if (outcome.result == builder::Result::stopped && request.kind == JobKind::prepare && job.hint.empty())
      job.hint = "The next build takes the compiled objects from the compiler cache.";
    // A tool's failure reads as its exit status; the tool's own last line says why.
    if (outcome.result == builder::Result::failed && job.hint.empty()) {
      // Searches from the newest line back, among the kept lines only, and skips the launcher's
      // own messages.
      for (auto line = job.lines.rbegin(); line != job.lines.rend(); ++line) {
        if (line->first != "tool" && line->first != "game") continue;
        job.hint = line->second;
        break;
      }
    }
  }
  changed();
}

// The caller holds mutex_. For a finished job the clock stands at its end, so the seconds shown no
// longer grow.
json JobBoard::jobState(const Job& job) const {
  const Clock::time_point now = job.running ? Clock::now() : job.ended;
  json stages = json::array();
  for (const Stage& entry : job.stages) {
    const double seconds = entry.state == "running" ? secondsBetween(entry.began, now) : entry.seconds;
    stages.push_back({{"stage", entry.stage},
                      {"name", entry.name},
                      {"note", entry.note},
                      {"place", entry.place},
                      {"state", entry.state},
                      {"seconds", seconds}});
  }
  json lines = json::array();
  // Index of the first line shown: with 75 lines kept it is 15, and with 60 or fewer it is 0.
  const std::size_t first = job.lines.size() > shownLines ? job.lines.size() - shownLines : 0;
  for (std::size_t i = first; i < job.lines.size(); ++i)
    lines.push_back({{"kind", job.lines[i].first}, {"text", job.lines[i].second}});
  json count = nullptr;
  if (job.countSeen) {
    json left = nullptr;
    // Steps left times seconds per step over the window. From 100 steps done to 160 in 20 seconds,
    // with 400 in total, leaves 240 * 20 / 60 = 80 seconds. With one sample or no step gained the
    // value stays null, which also avoids dividing by zero.
    if (job.pace.size() >= 2) {
      const auto& [fromTime, fromDone] = job.pace.front();
      const auto& [toTime, toDone] = job.pace.back();
      const double span = secondsBetween(fromTime, toTime);
      if (toDone > fromDone && span > 0)
        left = static_cast<double>(job.countTotal - job.countDone) * span /
               static_cast<double>(toDone - fromDone);
    }
    count = {{"done", job.countDone}, {"total", job.countTotal}, {"secondsLeft", left}};
  }
  json state = {{"id", job.id},
                {"kind", kindName(job.request.kind)},
                {"background", job.request.background},
                {"game", job.request.game},
                {"image", job.request.image},
                {"running", job.running},
                {"stopping", job.running && job.stopAsked},
                {"seconds", secondsBetween(job.began, now)},
                {"stages", stages},
                {"count", count},
                {"status", job.status},
                {"lines", lines},
                {"result", job.result},
                {"reason", job.reason},
                {"hint", job.hint},
                {"where", job.where},
                {"counts", job.counts},
                {"gameStatus", job.gameStatus},
                // The game ended by a fault of its own: what the system named it.
                {"crash", job.request.kind == JobKind::play && job.result == "done"
                              ? platform::crashName(job.gameStatus)
                              : std::string()}};
  if (job.request.kind == JobKind::prepare)
    state["planMinutes"] = builder::planMinutes(false, builder::PortLayout(portDir_).builtGameDir);
  return state;
}

// The caller holds mutex_, since job_ is read here. At most one game counts as built: the one the
// build record names or, when it names none, the one rebuildGameId() gives.
json JobBoard::gamesState() const {
  const builder::BuildRecord record = builder::readBuildRecord(portDir_);
  const std::string built = record.gameId.empty() ? builder::rebuildGameId(portDir_) : record.gameId;
  const bool runnerThere = builder::usableRunner(builder::PortLayout(portDir_).runner);
  json games = json::array();
  for (const std::string& id : builder::gameIds(portDir_)) {
    const builder::Recipe recipe = builder::readRecipe(portDir_, id);
    std::string state = "not built";
    std::size_t waiting = 0;
    // The order decides which state wins. A running build hides what an earlier one left, a game
    // without a usable runner stays "not built", and pending recordings are mentioned only when
    // the game is up to date.
    if (job_ && job_->running && job_->request.kind == JobKind::prepare && job_->request.game == id) {
      state = "building";
    } else if (id == built && runnerThere) {
      if (!builder::gameUpToDate(portDir_)) {
        state = "out of date";
      } else if (builder::vuRecordingsPending(portDir_)) {
        state = "optimize pending";
        waiting = builder::vuRecordingsWaiting(portDir_);
      } else {
        state = "ready";
      }
    }
    const std::string title = recipe.title.empty() ? id : recipe.title;
    const std::string shortcut =
        platform::shortcutFile(gameShortcut(portDir_, id, recipe.title, vorlBuildBeside()));
    games.push_back({{"id", id},
                     {"title", title},
                     {"state", state},
                     {"shortcut", !shortcut.empty() && builder::somethingAt(shortcut)},
                     {"recordings", waiting},
                     {"image", id == built ? record.image : std::string()}});
  }
  return games;
}

// One lock covers the version, the games and the job, so the version returned belongs to the job
// state beside it.
json JobBoard::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  json state = {{"port", portDir_},
                {"version", version_},
                {"games", gamesState()},
                {"job", job_ ? jobState(*job_) : json(nullptr)},
                {"packageDir", builder::PortLayout(portDir_).packageDir}};
  // Another program's hold on the port, unless it is this launcher's own job.
  state["busy"] = job_ && job_->running ? std::string() : builder::PortLock::heldElsewhere(portDir_);
  return state;
}

}  // namespace launcher
