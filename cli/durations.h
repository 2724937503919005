// Durations as a person reads them: a step's time, the clock of a status
// line, and an estimate of the time left.
#pragma once

#include <chrono>
#include <string>

namespace cli {

// "0.4 s", "42 s", "4m 12s", "1h 03m".
std::string readableDuration(std::chrono::steady_clock::duration elapsed);

// A running clock: "0:42", "1:02:03".
std::string clockText(std::chrono::steady_clock::duration elapsed);

// The time left, coarser the further off it is: under a minute in steps of
// 10 s, rounded up ("~10 s left" to "~50 s left"); then whole minutes,
// rounded ("~1 min left" to "~59 min left"); from an hour on, steps of 10
// minutes ("~1 h left", "~2 h 40 min left"). Nothing for no time left, and
// nothing beyond a day: a pace that far off says nothing worth showing.
std::string timeLeftText(double seconds);

}  // namespace cli
