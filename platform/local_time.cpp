#include "platform/local_time.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

std::string localTimeText(std::int64_t seconds, std::int64_t now) {
  std::tm moment{}, day{};
  if (!detail::localCalendar(seconds, moment) || !detail::localCalendar(now, day)) return {};
  char text[64];
  if (moment.tm_year == day.tm_year && moment.tm_yday == day.tm_yday)
    std::snprintf(text, sizeof text, "%02d:%02d", moment.tm_hour, moment.tm_min);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", moment.tm_year + 1900, moment.tm_mon + 1,
                  moment.tm_mday, moment.tm_hour, moment.tm_min);
  return text;
}

}  // namespace platform
