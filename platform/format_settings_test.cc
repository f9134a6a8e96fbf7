#include "platform/format_settings.h"

#include <gtest/gtest.h>

#include <clocale>

#include "platform/date_time.h"

namespace korvelin {
namespace {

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
    SCOPED_TRACE(c.info.d_fmt + " / " + c.info.t_fmt);
    EXPECT_EQ(s.ShortDateFormat, c.picture);
    EXPECT_EQ(s.DateSeparator, c.date_sep);
    EXPECT_EQ(s.TimeSeparator, c.time_sep);
    EXPECT_EQ(s.TwelveHourClock, c.twelve);
    EXPECT_EQ(s.TimeLeadingZero, c.zero);
    EXPECT_EQ(s.TimeMarkerFirst, c.marker_first);
  }
}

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

TEST(SettingsFromLocale, NamesComeFromTheLocaleAndFallBackToEnglish) {
  TLocaleTimeInfo info = Locale("%d %B", "%H:%M");
  info.mon[11] = "Dezember";
  TFormatSettings s = SettingsFromLocale(info);
  EXPECT_EQ(s.LongMonthNames[11], "Dezember");
  EXPECT_EQ(s.LongMonthNames[0], "January");
}

// The real locales, where the machine has them (scripts/test generates them).
TEST(ReadLocaleTimeInfo, RealLocales) {
  struct {
    const char* locale;
    const char* picture;
    const char* long_time_at_14_05_09;
  } cases[] = {
      {"C", "m/d/yy", "2:05:09 pm"},
      {"de_DE.UTF-8", "dd.mm.yyyy", "14:05:09"},
      {"en_US.UTF-8", "mm/dd/yyyy", "02:05:09 PM"},
      {"cs_CZ.UTF-8", "d.m.yyyy", "14:05:09"},
      {"ja_JP.UTF-8", "yyyy年mm月dd日", "14:05:09"},
      {"ko_KR.UTF-8", "yyyy년 mm월 dd일", "14:05:09"},
      {"zh_CN.UTF-8", "yyyy年mm月dd日", "14:05:09"},
      {"zh_TW.UTF-8", "yyyy年mm月dd日", "14:05:09"},
  };
  std::string saved = std::setlocale(LC_TIME, nullptr);
  for (const auto& c : cases) {
    if (std::setlocale(LC_TIME, c.locale) == nullptr) {
      ADD_FAILURE() << "locale " << c.locale << " is not installed";
      continue;
    }
    TFormatSettings s = SettingsFromLocale(ReadLocaleTimeInfo());
    TLocalTime t;
    t.hour = 14;
    t.minute = 5;
    t.second = 9;
    EXPECT_EQ(s.ShortDateFormat, c.picture) << c.locale;
    EXPECT_EQ(FormatLongTime(s, t), c.long_time_at_14_05_09) << c.locale;
  }
  std::setlocale(LC_TIME, saved.c_str());
}

}  // namespace
}  // namespace korvelin
