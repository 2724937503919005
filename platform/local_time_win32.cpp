#include <ctime>

#include "platform/local_time.h"

namespace platform {

namespace detail {

bool localCalendar(std::int64_t seconds, std::tm& out) {
  const auto at = static_cast<std::time_t>(seconds);
  return localtime_s(&out, &at) == 0;
}

}  // namespace detail

}  // namespace platform
