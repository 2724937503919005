/*
 * Turns durations into short texts through three functions that share no state. The two that take
 * a clock duration cut it to whole seconds, apart from the tenths shown under 10 s, while the
 * estimate is rounded; each picks its format by size.
 */
#include "cli/durations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cli {

std::string readableDuration(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const int whole = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[32];
  if (seconds < 10) {
    std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
  } else if (whole < 60) {
    std::snprintf(text, sizeof text, "%d s", whole);
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%dm %02ds", whole / 60, whole % 60);
  } else {
    // 3725 s gives 3725 / 3600 = 1 and 62 % 60 = 2, so "1h 02m"; the 5 s left over are dropped.
    std::snprintf(text, sizeof text, "%dh %02dm", whole / 3600, whole / 60 % 60);
  }
  return text;
}

std::string clockText(std::chrono::steady_clock::duration elapsed) {
  const int total = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%d:%02d:%02d", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%d:%02d", total / 60, total % 60);
  }
  return text;
}

std::string timeLeftText(double seconds) {
  // The negated test also turns NaN away, which a plain seconds <= 0 would let through.
  if (!(seconds > 0) || seconds > 24 * 3600.0) return std::string();
  char text[48];
  if (seconds <= 50) {
    std::snprintf(text, sizeof text, "~%d s left", static_cast<int>(std::ceil(seconds / 10)) * 10);
  } else if (seconds < 59.5 * 60) {
    // Below 59.5 minutes lround gives at most 59, so "60 min" never shows; at 3570 s the next
    // branch takes over with 5.95 tens, rounded to 6: "~1 h left".
    std::snprintf(text, sizeof text, "~%ld min left", std::max(1L, std::lround(seconds / 60)));
  } else {
    const long tens = std::lround(seconds / 600);  // of minutes
    if (tens % 6 == 0) {
      std::snprintf(text, sizeof text, "~%ld h left", tens / 6);
    } else {
      std::snprintf(text, sizeof text, "~%ld h %ld min left", tens / 6, tens % 6 * 10);
    }
  }
  return text;
}

}  // namespace cli
