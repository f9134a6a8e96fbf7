/*
 * Checks, on the locales installed on the machine, that each locale's facts map to the expected
 * short date picture and to the expected long time at 14:05:09. A locale that is missing counts as
 * a failure, not as a skip.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "platform/date_time.h"
#include "platform/format_settings.h"

namespace korvelin {
namespace {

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
  // LC_TIME belongs to the whole process, so it is saved and put back at the end. The copy is
  // needed because a later setlocale may overwrite the returned text.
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
    // The C row expects "2:05:09 pm": the defaults give a 12-hour clock with no leading zero and a
    // lower-case marker.
    EXPECT_EQ(FormatLongTime(s, t), c.long_time_at_14_05_09) << c.locale;
  }
  std::setlocale(LC_TIME, saved.c_str());
}

}  // namespace
}  // namespace korvelin
