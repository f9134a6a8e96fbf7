/*
 * Checks the date and time texts against fixed settings and times. Each parameterized case runs
 * all three formatters on one settings/time pair, a table drives the full date picture language
 * through German-like names, and one test only bounds the live clock.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Leaves the milliseconds at 0, which none of the formatters read.
TLocalTime At(int year, int month, int day, int dow, int h, int m, int s) {
  TLocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.day_of_week = dow;
  t.hour = h;
  t.minute = m;
  t.second = s;
  return t;
}

TFormatSettings UsLike() {
  TFormatSettings s;
  s.ShortDateFormat = "M/d/yyyy";
  s.TimeLeadingZero = true;
  s.TimeAMString = "AM";
  s.TimePMString = "PM";
  return s;
}

// The picture's "/" becomes the "-" separator, and the hour keeps the default no-leading-zero
// form, giving "오후 2:05:09".
TFormatSettings MarkerFirst() {
  TFormatSettings s;
  s.ShortDateFormat = "yyyy/mm/dd";
  s.DateSeparator = "-";
  s.TimeMarkerFirst = true;
  s.TimeAMString = "오전";
  s.TimePMString = "오후";
  return s;
}

// Only December's and Wednesday's long names are replaced, so "ddd" and "mmm" still show the
// default short names.
TFormatSettings GermanLike() {
  TFormatSettings s;
  s.ShortDateFormat = "dd.MM.yyyy";
  s.DateSeparator = ".";
  s.TwelveHourClock = false;
  s.TimeLeadingZero = true;
  s.LongMonthNames[11] = "Dezember";
  s.LongDayNames[3] = "Mittwoch";
  return s;
}

TFormatSettings TwentyFourNoZero() {
  TFormatSettings s;
  s.TwelveHourClock = false;
  s.TimeSeparator = ".";
  return s;
}

struct Case {
  const char* name;
  TFormatSettings settings;
  TLocalTime time;
  const char* date;
  const char* long_time;
  const char* run_time;
};

class DateTimeTexts : public ::testing::TestWithParam<Case> {};

// The run time is expected in English "AM"/"PM" and 12-hour form for every settings object, since
// FormatRunTime reads only the separator.
TEST_P(DateTimeTexts, FormatAsTheSettingsSay) {
  const Case& c = GetParam();
  EXPECT_EQ(FormatShortDate(c.settings, c.time), c.date);
  EXPECT_EQ(FormatLongTime(c.settings, c.time), c.long_time);
  EXPECT_EQ(FormatRunTime(c.settings, c.time), c.run_time);
}

// The day-of-week numbers are those of the real dates, counted from Sunday: 3 for this Wednesday,
// 5 for the Friday and 6 for the Saturday below. The times cover 14:05, hour 0 and hour 12, where
// TwelveHour must give 12 both times and 12:00 must count as PM.
const TLocalTime kAfternoon = At(2026, 12, 16, 3, 14, 5, 9);
const TLocalTime kHalfPastMidnight = At(2026, 1, 2, 5, 0, 30, 0);
const TLocalTime kNoon = At(2009, 3, 7, 6, 12, 0, 0);

// The last argument turns each case's name into its test name, so a failure names the settings and
// time that broke. gtest wants these names to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, DateTimeTexts,
    ::testing::Values(
        Case{"defaults_afternoon", TFormatSettings{}, kAfternoon, "12/16/26", "2:05:09 pm",
             "(02:05:09 PM)"},
        Case{"defaults_midnight", TFormatSettings{}, kHalfPastMidnight, "1/2/26", "12:30:00 am",
             "(12:30:00 AM)"},
        Case{"defaults_noon", TFormatSettings{}, kNoon, "3/7/09", "12:00:00 pm", "(12:00:00 PM)"},
        Case{"us_leading_zero", UsLike(), kAfternoon, "12/16/2026", "02:05:09 PM", "(02:05:09 PM)"},
        Case{"us_midnight", UsLike(), kHalfPastMidnight, "1/2/2026", "12:30:00 AM",
             "(12:30:00 AM)"},
        Case{"marker_first", MarkerFirst(), kAfternoon, "2026-12-16", "오후 2:05:09",
             "(02:05:09 PM)"},
        Case{"german", GermanLike(), kAfternoon, "16.12.2026", "14:05:09", "(02:05:09 PM)"},
        Case{"german_midnight", GermanLike(), kHalfPastMidnight, "02.01.2026", "00:30:00",
             "(12:30:00 AM)"},
        Case{"twenty_four_no_zero", TwentyFourNoZero(), kHalfPastMidnight, "1/2/26", "0.30.00",
             "(12.30.00 AM)"}),
    [](const auto& info) { return std::string(info.param.name); });

// "y/yyy" gives "26.2026": a single "y" is the two-digit year, "/" prints the German "."
// separator, and three letters already give four digits. "ddddd" shows that five or more letters
// still mean the long name.
TEST(DatePicture, CoversTheWholePictureLanguage) {
  TFormatSettings s = GermanLike();
  struct {
    const char* picture;
    const char* expected;
  } cases[] = {
      {"dddd, d. mmmm yyyy", "Mittwoch, 16. Dezember 2026"},
      {"ddd dd mmm yy", "Wed 16 Dec 26"},
      {"DDDD D MMMM YYYY", "Mittwoch 16 Dezember 2026"},  // letters in either case
      {"y/yyy", "26.2026"},                               // "/" is the date separator
      {"'day' d \"of\" m", "day 16 of 12"},               // quoted text is copied
      {"d 'unterminated", "16 unterminated"},
      {"x-d_q", "x-16_q"},  // other characters are copied
      {"ddddd", "Mittwoch"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDatePicture(c.picture, s, kAfternoon), c.expected) << c.picture;
  }
}

// The bounds only check that the fields are filled plausibly. The millisecond range covers the
// POSIX rounding, whose carry must never leave 1000.
TEST(Now, IsAPlausibleLocalTime) {
  TLocalTime t = Now();
  EXPECT_GE(t.year, 2024);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
}

}  // namespace
}  // namespace korvelin
