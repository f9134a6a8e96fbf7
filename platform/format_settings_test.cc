/*
 * Tests the pure mappings on hand-built input, so no real locale is read. SettingsFromLocale is
 * checked field by field for the picture, both separators and the three clock flags.
 * SettingsFromWindowsLocale is checked through the formatting functions of date_time.h.
 */
#include "platform/format_settings.h"

#include <gtest/gtest.h>

#include "platform/date_time.h"

namespace korvelin {
namespace {

// Builds the facts of a non-C locale. t_fmt_ampm is always "%I:%M:%S %p", and the name arrays stay
// empty; the names test below relies on that emptiness for its English fallback.
TLocaleTimeInfo Locale(const char* d_fmt, const char* t_fmt, const char* am = "AM",
                       const char* pm = "PM") {
  TLocaleTimeInfo info;
  info.is_c_locale = false;
  info.d_fmt = d_fmt;
  info.t_fmt = t_fmt;
  info.t_fmt_ampm = "%I:%M:%S %p";
  info.am_str = am;
  info.pm_str = pm;
  return info;
}

TEST(SettingsFromLocale, MapsStrftimeOntoThePictureAndFlags) {
  // The rows show how literal text is handled. "%e %b %Y" has no punctuation between its fields,
  // so the date separator stays at the default "/". In "%d.%m/%y" the first mark, ".", becomes the
  // separator and the later "/" is quoted, giving dd.mm"/"yy. In "%A %d de %B" the d of "de" is
  // quoted because it would read as a day letter, while e stays bare, giving dddd dd "d"e mmmm.
  struct {
    TLocaleTimeInfo info;
    const char* picture;
    const char* date_sep;
    const char* time_sep;
    bool twelve, zero, marker_first;
  } cases[] = {
      {Locale("%m/%d/%Y", "%r"), "mm/dd/yyyy", "/", ":", true, true, false},           // en_US
      {Locale("%d.%m.%Y", "%T", "", ""), "dd.mm.yyyy", ".", ":", false, true, false},  // de_DE
      {Locale("%d/%m/%y", "%H:%M:%S"), "dd/mm/yy", "/", ":", false, true, false},      // en_GB
      {Locale("%Y-%m-%d", "%k.%M.%S"), "yyyy-mm-dd", "-", ".", false, false, false},
      {Locale("%F", "%p %l:%M:%S"), "yyyy-mm-dd", "-", ":", true, false, true},
      {Locale("%e %b %Y", "%H:%M"), "d mmm yyyy", "/", ":", false, true, false},  // space only
      {Locale("%A %d de %B", "%H:%M"), "dddd dd \"d\"e mmmm", "/", ":", false, true, false},
      {Locale("%d.%m/%y", "%H:%M"), "dd.mm\"/\"yy", ".", ":", false, true, false},
      // Words between the fields are no separators: a separator is
      // punctuation, and the default stands in for a word.
      {Locale("%Y년 %m월 %d일", "%p %I시 %M분 %S초"), "yyyy년 mm월 dd일", "/", ":", true, true,
       true},
      {Locale("%Y年%m月%d日", "%H時%M分%S秒"), "yyyy年mm月dd日", "/", ":", false, true, false},
      {Locale("%Y年%m月%d日", "%H时%M分%S秒"), "yyyy年mm月dd日", "/", ":", false, true, false},
      {Locale("%Y.%m.%d", "%H：%M：%S"), "yyyy.mm.dd", ".", "：", false, true, false},
      {Locale("%d.%m.%Y", "kl. %H.%M"), "dd.mm.yyyy", ".", ".", false, true, false},
      {Locale("%d.%m.%Y", "%OH:%OM:%OS"), "dd.mm.yyyy", ".", ":", false, true, false},
      // Padding flags: "-" and "_" drop the leading zero, "0" asks for it.
      {Locale("%-d.%-m.%Y", "%-H:%M:%S"), "d.m.yyyy", ".", ":", false, false, false},  // cs_CZ
      {Locale("%_d/%_m/%y", "%_H:%M"), "d/m/yy", "/", ":", false, false, false},
      {Locale("%0e.%0m.%Y", "%0k:%M"), "dd.mm.yyyy", ".", ":", false, true, false},
      {Locale("%-e.%m.%Y", "%-I:%M:%S %p"), "d.mm.yyyy", ".", ":", true, false, false},
      {Locale("%e.%m.%Y", "%0l:%M:%S %p"), "d.mm.yyyy", ".", ":", true, true, false},
  };
  for (const auto& c : cases) {
    TFormatSettings s = SettingsFromLocale(c.info);
    // The rows carry no names, so the trace names a failing row by its two formats.
    SCOPED_TRACE(c.info.d_fmt + " / " + c.info.t_fmt);
    EXPECT_EQ(s.ShortDateFormat, c.picture);
    EXPECT_EQ(s.DateSeparator, c.date_sep);
    EXPECT_EQ(s.TimeSeparator, c.time_sep);
    // Across the rows, time formats with %I, %l or %r expect a 12-hour clock, and those with %H,
    // %k or %T expect a 24-hour one.
    EXPECT_EQ(s.TwelveHourClock, c.twelve);
    // Across the rows, %H, %I, %T and %r expect a leading zero. %k, %l and the "-" and "_" flags
    // expect none, and the "0" flag turns %k and %l back to a leading zero.
    EXPECT_EQ(s.TimeLeadingZero, c.zero);
    // Only the rows whose time format puts %p ahead of the hour expect the marker first.
    EXPECT_EQ(s.TimeMarkerFirst, c.marker_first);
  }
}

// Although the formats are German, is_c_locale makes them ignored, so every default comes back,
// the lower-case markers included.
TEST(SettingsFromLocale, CLocaleGivesTheDefaults) {
  TLocaleTimeInfo info = Locale("%d.%m.%Y", "%H:%M:%S");
  info.is_c_locale = true;
  TFormatSettings s = SettingsFromLocale(info);
  EXPECT_EQ(s.ShortDateFormat, "m/d/yy");
  EXPECT_EQ(s.DateSeparator, "/");
  EXPECT_EQ(s.TimeSeparator, ":");
  EXPECT_TRUE(s.TwelveHourClock);
  EXPECT_FALSE(s.TimeLeadingZero);
  EXPECT_EQ(s.TimeAMString, "am");
  EXPECT_EQ(s.TimePMString, "pm");
}

// Locale leaves every name empty, so only the December name set here replaces the English one;
// January stays English.
TEST(SettingsFromLocale, NamesComeFromTheLocaleAndFallBackToEnglish) {
  TLocaleTimeInfo info = Locale("%d %B", "%H:%M");
  info.mon[11] = "Dezember";
  TFormatSettings s = SettingsFromLocale(info);
  EXPECT_EQ(s.LongMonthNames[11], "Dezember");
  EXPECT_EQ(s.LongMonthNames[0], "January");
}

TEST(SettingsFromWindowsLocale, TakesThePictureAsItIsAndReadsTheFlags) {
  TWindowsLocaleInfo german;
  german.short_date = "dd.MM.yyyy";
  german.date_separator = ".";
  german.time_separator = ":";
  german.twelve_hour = "1";
  german.leading_zero = "1";
  german.marker_first = "0";
  german.am = "";
  german.pm = "";
  german.mon[11] = "Dezember";
  german.day[3] = "Mittwoch";
  TFormatSettings s = SettingsFromWindowsLocale(german);
  const TLocalTime t{
      .year = 2026, .month = 12, .day = 6, .day_of_week = 3, .hour = 14, .minute = 5, .second = 9};
  // The Windows picture "dd.MM.yyyy" formats 6 December 2026 as "06.12.2026", because picture
  // letters are read in either case and MM therefore is the month.
  EXPECT_EQ(FormatShortDate(s, t), "06.12.2026");
  // twelve_hour "1" selects the 24-hour clock, so the time reads 14:05:09.
  EXPECT_EQ(FormatLongTime(s, t), "14:05:09");
  // day_of_week 3 picks day[3], "Mittwoch", from the Sunday-first array.
  EXPECT_EQ(FormatDatePicture("dddd, d. mmmm", s, t), "Mittwoch, 6. Dezember");
  EXPECT_EQ(s.ShortMonthNames[0], "Jan");  // unreadable names stay English

  TWindowsLocaleInfo korean;  // the designator ahead of the time
  korean.short_date = "yyyy-MM-dd";
  korean.twelve_hour = "0";
  korean.leading_zero = "0";
  korean.marker_first = "1";
  korean.am = "AM";
  korean.pm = "PM";
  // marker_first "1" puts PM ahead of the time, and leading_zero "0" gives the hour as 2 rather
  // than 02.
  EXPECT_EQ(FormatLongTime(SettingsFromWindowsLocale(korean), t), "PM 2:05:09");

  // Nothing readable: the defaults.
  s = SettingsFromWindowsLocale({});
  // An empty struct leaves every optional unset, so the defaults stand, and the time reads 12-hour
  // with a lower-case pm.
  EXPECT_EQ(s.ShortDateFormat, "m/d/yy");
  EXPECT_EQ(FormatLongTime(s, t), "2:05:09 pm");
}

}  // namespace
}  // namespace korvelin
