/*
 * Parses the count at the head of a tool line and derives a pace from successive counts.
 * EdgeCount::follow passes each line to ninjaCount and keeps a baseline, from which secondsLeft
 * measures the pace.
 */
#include "cli/ninja_progress.h"

namespace cli {

namespace {

// The time left shows once the pace rests on this much of the run.
constexpr std::int64_t estimateAfterEdges = 5;
constexpr double estimateAfterSeconds = 5;

}  // namespace

// On false, done and total may already be overwritten; length is set only on success.
bool ninjaCount(std::string_view line, std::int64_t& done, std::int64_t& total, std::size_t& length) {
  // An eighth digit stays unread, so the test for '/' or ']' after the number fails.
  constexpr std::size_t maxDigits = 7;  // up to 9,999,999 edges
  std::size_t at = 0;
  const auto number = [&](std::int64_t& value) {
    const std::size_t first = at;
    value = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - first < maxDigits)
      value = value * 10 + (line[at++] - '0');
    return at > first;
  };
  if (line.empty() || line[at++] != '[' || !number(done) || at >= line.size() || line[at++] != '/' ||
      !number(total) || at >= line.size() || line[at++] != ']')
    return false;
  if (at < line.size() && line[at++] != ' ') return false;
  if (total < 1 || done > total) return false;
  length = at;
  return true;
}

bool EdgeCount::follow(std::string_view line, const std::function<Clock::time_point()>& now) {
  std::int64_t done = 0, total = 0;
  std::size_t length = 0;
  if (!ninjaCount(line, done, total, length)) return false;
  if (!counting_ || total != total_ || done < done_) {
    counting_ = true;
    total_ = total;
    atStart_ = done;
    start_ = now();
  }
  done_ = done;
  return true;
}

double EdgeCount::secondsLeft(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // A run first seen at [10/110] that stands at [30/110] 20 s later finished 20 edges at 1 s each,
  // so the 80 left take 80 s.
  const std::int64_t finished = done_ - atStart_;
  if (finished < estimateAfterEdges || elapsed < estimateAfterSeconds) return 0;
  return elapsed / static_cast<double>(finished) * static_cast<double>(total_ - done_);
}

}  // namespace cli
