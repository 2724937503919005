// Ninja's progress as its status lines tell it: the count at a line's start,
// and the pace of one run of it, from which the time left follows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace cli {

// Ninja's count at the start of a tool line, as its default NINJA_STATUS
// ("[%f/%t] ") writes it: "[123/4567] Building CXX object ...", 123 edges
// finished of 4567. `length` is what the count takes with its blank. A line
// that merely looks like one is none: n beyond m, m of 0, more digits than a
// build has edges, anything but digits, no blank after the bracket.
bool ninjaCount(std::string_view line, std::int64_t& done, std::int64_t& total, std::size_t& length);

// One Ninja run's count: edges finished of all, and when its first "[n/m]"
// line came with how many were finished then.
class EdgeCount {
 public:
  using Clock = std::chrono::steady_clock;

  // Follows the count in a tool line; false when the line holds none. The
  // first count, and one that goes back or changes its total, starts a new
  // run, timed from `now()`.
  bool follow(std::string_view line, const std::function<Clock::time_point()>& now);
  // No run is counted until the next count.
  void forget() { counting_ = false; }

  bool counting() const { return counting_; }
  bool finished() const { return done_ == total_; }
  std::int64_t done() const { return done_; }
  std::int64_t total() const { return total_; }

  // The seconds left at the run's pace so far; 0 until that pace rests on
  // enough of the run to tell.
  double secondsLeft(Clock::time_point now) const;

 private:
  bool counting_ = false;
  std::int64_t done_ = 0, total_ = 0, atStart_ = 0;
  Clock::time_point start_;
};

}  // namespace cli
