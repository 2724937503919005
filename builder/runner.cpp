// The tool runner: every program a build starts runs here, in a job of its
// own, with its output cut into lines for the caller as it arrives.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "builder/files.h"
#include "builder/operations.h"
#include "builder/runner.h"
#include "builder/stop_token.h"
#include "platform/process.h"

namespace builder {

namespace {

// The running children by process id, so that stop() can reach a run from
// any thread. A child is in the map from before its id is published until
// just before it is reaped, and stop() ends it while holding the lock, so a
// stop never reaches a child that is gone or an id that passed to another process.
// A child without a job is listed too: a stop then ends the child alone.
std::mutex jobMutex;
std::map<int, platform::Process*> jobsByPid;

class JobEntry {
 public:
  explicit JobEntry(platform::Process& child) : child_(child) {
    std::lock_guard<std::mutex> lock(jobMutex);
    jobsByPid[child_.id()] = &child_;
    listed_ = true;
  }
  ~JobEntry() { remove(); }
  JobEntry(const JobEntry&) = delete;
  JobEntry& operator=(const JobEntry&) = delete;

  void remove() {
    if (!listed_) return;
    std::lock_guard<std::mutex> lock(jobMutex);
    const auto entry = jobsByPid.find(child_.id());
    if (entry != jobsByPid.end() && entry->second == &child_) jobsByPid.erase(entry);
    listed_ = false;
  }

 private:
  platform::Process& child_;
  bool listed_ = false;
};

// Cuts output into lines at line feeds only (a carriage return alone is
// part of the line), trims each, and passes on the ones not left empty.
// A line longer than maxToolLine arrives in pieces of at most that size, so
// a tool that never prints a line feed cannot make the build grow without end.
class LineSplitter {
 public:
  explicit LineSplitter(const LineFunction& onLine) : onLine_(onLine) {}

  void feed(const char* data, std::size_t size) {
    const char* end = data + size;
    while (data < end) {
      const auto* feed =
          static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      if (feed == nullptr) {
        pending_.append(data, end);
        while (pending_.size() > maxToolLine) deliverPiece();
        return;
      }
      if (pending_.empty()) {
        deliver(data, feed);
      } else {
        pending_.append(data, feed);
        while (pending_.size() > maxToolLine) deliverPiece();
        deliver(pending_.data(), pending_.data() + pending_.size());
        pending_.clear();
      }
      data = feed + 1;
    }
  }

  // What follows the last line feed is a line too.
  void finish() {
    const std::string rest = std::move(pending_);
    pending_.clear();
    deliver(rest.data(), rest.data() + rest.size());
  }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  static bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // The first maxToolLine bytes of the pending text, or a little less so that
  // a UTF-8 character is not cut in two.
  void deliverPiece() {
    std::size_t size = maxToolLine;
    if (continuationByte(pending_[size]))
      for (std::size_t lead = size - 1; lead + 3 >= size; --lead)
        if (!continuationByte(pending_[lead])) {
          size = lead;
          break;
        }
    deliver(pending_.data(), pending_.data() + size);
    pending_.erase(0, size);
  }

  void deliver(const char* first, const char* last) {
    while (first < last && blank(*first)) ++first;
    while (last > first && blank(last[-1])) --last;
    if (first == last) return;
    // One string reused for every line: no allocation per line.
    line_.assign(first, last);
    onLine_(line_);
  }

  const LineFunction& onLine_;
  std::string pending_;
  std::string line_;
};

void readLines(platform::Process& child, const LineFunction& onLine) {
  std::vector<char> buffer(64 * 1024);
  if (!onLine) {
    while (child.read(buffer.data(), buffer.size()) > 0) {
    }
    return;
  }
  LineSplitter splitter(onLine);
  for (std::size_t got; (got = child.read(buffer.data(), buffer.size())) > 0;)
    splitter.feed(buffer.data(), got);
  splitter.finish();
}

// The reader thread, joined on every way out of runTool once the output is
// told to end.
class Reader {
 public:
  explicit Reader(platform::Process& child) : child_(child) {}
  ~Reader() { join(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool start(LineFunction onLine) {
    try {
      thread_ = std::thread([this, function = std::move(onLine)] { readLines(child_, function); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void join() {
    if (!thread_.joinable()) return;
    child_.endOutput();
    thread_.join();
  }

 private:
  platform::Process& child_;
  std::thread thread_;
};

}  // namespace

// A started tool under its caller's token, from before its id is published
// until just before it is reaped, so that stop() never reaches a child that is
// gone. A token stopped while the tool started refuses the entry.
class StopTokenEntry {
 public:
  StopTokenEntry(StopToken* token, platform::Process& child) : token_(token), child_(child) {
    if (token_ == nullptr) return;
    std::lock_guard<std::mutex> lock(token_->mutex_);
    if (token_->stopped_) {
      refused_ = true;
      return;
    }
    token_->running_.push_back(&child_);
    listed_ = true;
  }
  ~StopTokenEntry() { remove(); }
  StopTokenEntry(const StopTokenEntry&) = delete;
  StopTokenEntry& operator=(const StopTokenEntry&) = delete;

  bool refused() const { return refused_; }

  void remove() {
    if (!listed_) return;
    std::lock_guard<std::mutex> lock(token_->mutex_);
    std::vector<platform::Process*>& running = token_->running_;
    running.erase(std::find(running.begin(), running.end(), &child_));
    listed_ = false;
  }

 private:
  StopToken* const token_;
  platform::Process& child_;
  bool listed_ = false;
  bool refused_ = false;
};

int runTool(const std::vector<std::string>& args, const std::string& workDir,
            const std::vector<std::string>& extraEnv, LineFunction onLine, std::atomic<int>& childPid,
            int timeoutSeconds, StopToken* stopToken) {
  if (args.empty()) return -1;
  if (stopToken != nullptr && stopToken->stopped()) return 1;
  platform::StartOptions options;
  options.workDir = workDir;
  options.extraEnv = extraEnv;
  options.streams = platform::Streams::pipe;
  options.ownJob = true;
  platform::Process child(args, options);
  if (!child.started()) {
    if (!child.failureMessage().empty() && onLine) onLine(child.failureMessage());
    return child.failureCode();
  }
  StopTokenEntry stopEntry(stopToken, child);
  if (stopEntry.refused()) {
    // The stop came while the tool started: it ends before anyone sees it.
    child.terminate(1);
    child.wait(0);
    child.reap();
    return 1;
  }
  // Listed before the id is published, so that a stop() that sees the id
  // always finds the run.
  JobEntry entry(child);
  childPid.exchange(child.id());
  Reader reader(child);
  if (!reader.start(std::move(onLine))) {
    // Without a reader the child could block on a full pipe forever.
    child.terminate(1);
    child.wait(0);
    entry.remove();
    stopEntry.remove();
    child.reap();
    childPid.exchange(0);
    return -1;
  }

  const bool ended = child.wait(timeoutSeconds);
  if (!ended) {
    child.terminate(1);
    child.wait(0);
  }
  // Whatever the tool started and left running ends with it.
  child.endJob();
  reader.join();
  entry.remove();
  stopEntry.remove();
  const int exitCode = child.reap();
  childPid.exchange(0);
  return ended ? exitCode : -1;
}

int runCapturing(const std::vector<std::string>& args, const std::string& workDir, const LineFunction& onLine,
                 std::atomic<int>& childPid, std::string& captured, StopToken* stopToken) {
  captured.clear();
  const LineFunction capture = [&captured, &onLine](const std::string& line) {
    captured += line;
    captured += '\n';
    if (onLine) onLine(line);
  };
  return runTool(args, workDir, {}, capture, childPid, 0, stopToken);
}

LineFunction toolLines(const Callbacks& callbacks) {
  return callbacks.onToolLine ? callbacks.onToolLine : callbacks.onLine;
}

std::string failureLine(const std::string& what, int result) {
  std::string line = what + " failed";
  if (result == 127) {
    line += " - the program is not installed, or not on PATH";
  } else if (result > 0) {
    line += " (exit " + std::to_string(result) + ")";
  }
  return line + ". Everything it printed is in the log.";
}

std::string jobCount() {
  const unsigned threads = std::thread::hardware_concurrency();
  return std::to_string(threads == 0 ? 4U : threads);
}

void stop(std::atomic<int>& childPid) {
  const int pid = childPid.load();
  if (pid <= 0) return;
  std::lock_guard<std::mutex> lock(jobMutex);
  const auto entry = jobsByPid.find(pid);
  if (entry != jobsByPid.end()) entry->second->terminate(1);
}

}  // namespace builder
