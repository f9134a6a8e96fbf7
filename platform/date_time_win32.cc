/*
 * Copies the fields of GetLocalTime one for one; its day of week already counts from Sunday as 0.
 */
#include <windows.h>

#include "platform/date_time.h"

namespace korvelin {

TLocalTime Now() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  TLocalTime t;
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.day_of_week = local.wDayOfWeek;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.millisecond = local.wMilliseconds;
  return t;
}

}  // namespace korvelin
