// The local clock and the date and time texts of the log. The texts are pure
// functions of the settings and a broken-down time, so they can be checked
// without a clock or a locale; the clock is a function object that callers
// may replace.
#pragma once

#include <functional>
#include <string>

#include "platform/format_settings.h"

namespace korvelin {

struct TLocalTime {
  int year = 1970;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int day_of_week = 4;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

using TClock = std::function<TLocalTime()>;

// The current local time, to the millisecond (rounded on POSIX; GetLocalTime
// on Windows, which gives milliseconds itself).
TLocalTime Now();

// The date in the short date picture of `s`.
std::string FormatShortDate(const TFormatSettings& s, const TLocalTime& t);
// Formats `t` with an arbitrary date picture (same language as the short date).
std::string FormatDatePicture(const std::string& picture, const TFormatSettings& s,
                              const TLocalTime& t);
// The time of day in the long time form built from the clock flags of `s`.
std::string FormatLongTime(const TFormatSettings& s, const TLocalTime& t);
// The fixed picture "(hh:mm:ss AM/PM)": 12-hour clock, two-digit fields, the
// user's time separator, and always "AM" or "PM".
std::string FormatRunTime(const TFormatSettings& s, const TLocalTime& t);

}  // namespace korvelin
