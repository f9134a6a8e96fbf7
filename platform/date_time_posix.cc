#include <chrono>
#include <ctime>

#include "platform/date_time.h"

namespace korvelin {

TLocalTime Now() {
  // Round to the millisecond; a carry moves into the seconds before the
  // broken-down time is taken, so 59.9996 s becomes the next second.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ms_total = std::chrono::round<std::chrono::milliseconds>(since_epoch).count();
  time_t seconds = static_cast<time_t>(ms_total / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  TLocalTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.day_of_week = local.tm_wday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.millisecond = static_cast<int>(ms_total % 1000);
  return t;
}

}  // namespace korvelin
