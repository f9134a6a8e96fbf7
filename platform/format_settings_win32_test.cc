#include <gtest/gtest.h>

#include "platform/date_time.h"
#include "platform/format_settings.h"

namespace korvelin {
namespace {

// The tests run with LC_ALL=C, for which Wine gives the settings of en-US.
TEST(ReadUserFormatSettings, TheUsersRegionalSettings) {
  TFormatSettings s = ReadUserFormatSettings();
  const TLocalTime t{
      .year = 2026, .month = 12, .day = 6, .day_of_week = 0, .hour = 14, .minute = 5, .second = 9};
  EXPECT_EQ(s.ShortDateFormat, "M/d/yyyy");
  EXPECT_EQ(FormatShortDate(s, t), "12/6/2026");
  EXPECT_EQ(FormatLongTime(s, t), "2:05:09 PM");
  EXPECT_EQ(FormatRunTime(s, t), "(02:05:09 PM)");
  EXPECT_EQ(FormatDatePicture("dddd mmmm", s, t), "Sunday December");
}

}  // namespace
}  // namespace korvelin
