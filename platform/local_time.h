// Moments as the clock on the wall shows them, in the system's time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// A moment (seconds since 1970 UTC): "14:05" on the local day of `now`,
// "2024-05-01 14:05" on another.
std::string localTimeText(std::int64_t seconds, std::int64_t now);

namespace detail {
// The back end's local calendar time of a moment; false when it has none.
bool localCalendar(std::int64_t seconds, std::tm& out);
}  // namespace detail

}  // namespace platform
