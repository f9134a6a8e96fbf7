#include "job/job_log.h"

#include <gtest/gtest.h>

#include <string>

namespace korvelin::job {
namespace {

// A log as the run writes it, in the C locale: three statements, the second
// (two lines, the first blank) failed with a message of two lines.
const std::string kLog =
    "Korvelin Loaded... [12/6/26] [2:30:05 am]\r\n"
    "\r\nReading Connection String:\r\n===========================\r\n"
    "\r\n---------------\r\nDriver=SQLite3;Database=/x/t.db\r\n------------\r\n"
    "\r\nReading 3 SQL command(s):\r\n==============================\r\n"
    "\r\nCommand #1:\r\n------------\r\nCREATE TABLE t (a INT);\r\n------------\r\n"
    "\r\nCommand #2:\r\n------------\r\n\n  INSERT INTO nope\nVALUES (1);\r\n------------\r\n"
    "\r\nCommand #3:\r\n------------\r\nSELECT 1;\r\n------------\r\n"
    "\r\nRunning SQL command(s):\r\n==============================\r\n"
    "\r\n--- Start #1 (02:30:05 AM)\r\n\r\n--- Finish #1 (02:30:05 AM)\r\n------------------\r\n"
    "\r\n--- Start #2 (02:30:05 AM)\r\n\r\nFatal Error: no such table: nope\nat line 1\r\n"
    "\r\n--- Finish #2 (02:30:06 AM)\r\n------------------\r\n"
    "\r\n--- Start #3 (02:30:06 AM)\r\n\r\n--- Finish #3 (02:30:06 AM)\r\n------------------\r\n"
    "\r\nKorvelin Finished... [12/6/26] [2:30:07 pm]\r\n";

TEST(ReadLog, ACompleteRunWithAFailedStatement) {
  TLogReport r = ReadLog(kLog, TFormatSettings{});
  ASSERT_EQ(r.state, TLogState::kComplete);
  EXPECT_EQ(r.loaded.date, "12/6/26");
  EXPECT_EQ(r.loaded.time, "2:30:05 am");
  ASSERT_TRUE(r.loaded.when);
  EXPECT_EQ(IsoText(*r.loaded.when), "2026-12-06T02:30:05");
  ASSERT_TRUE(r.finished && r.finished->when);
  EXPECT_EQ(IsoText(*r.finished->when), "2026-12-06T14:30:07");
  EXPECT_EQ(r.listed, 3u);
  ASSERT_EQ(r.statements.size(), 3u);
  EXPECT_EQ(r.failed, 1u);
  const TLoggedStatement& s = r.statements[1];
  EXPECT_EQ(s.number, 2u);
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.first_line, "INSERT INTO nope");
  EXPECT_EQ(s.start, "02:30:05 AM");
  EXPECT_EQ(s.finish, "02:30:06 AM");
  EXPECT_EQ(s.message, "no such table: nope\nat line 1");
  EXPECT_FALSE(r.statements[0].failed);
  EXPECT_EQ(r.statements[2].first_line, "SELECT 1;");
}

TEST(ReadLog, WhereALogStops) {
  const std::string loaded = "Korvelin Loaded... [12/6/26] [2:30:05 am]\r\n";
  const std::string connection =
      "\r\nReading Connection String:\r\n===========================\r\n"
      "\r\n---------------\r\nDriver=SQLite3\r\n------------\r\n";
  const size_t run = kLog.find("\r\nRunning SQL");
  const size_t third = kLog.find("\r\n--- Start #3");
  struct TCase {
    std::string log;
    TLogState state;
    TLogEnd end;
    size_t ran, failed;
    bool connection_read = false;
  } cases[] = {
      {"", TLogState::kNotALog, TLogEnd::kNone, 0, 0},
      {"hello\r\n", TLogState::kNotALog, TLogEnd::kNone, 0, 0},
      {"\r\nKorvelin Loaded... [x] [y]\r\n", TLogState::kNotALog, TLogEnd::kNone, 0, 0},
      {"Korv", TLogState::kIncomplete, TLogEnd::kMidLine, 0, 0},
      // cnstring.txt missing: the failure report follows the loaded line.
      {loaded, TLogState::kIncomplete, TLogEnd::kBeforeRun, 0, 0},
      // cmds.txt missing: it follows the connection string.
      {loaded + connection, TLogState::kIncomplete, TLogEnd::kBeforeRun, 0, 0, true},
      {kLog.substr(0, run + 2), TLogState::kIncomplete, TLogEnd::kInListing, 0, 0, true},
      {kLog.substr(0, third), TLogState::kIncomplete, TLogEnd::kInRun, 2, 1, true},
      {kLog.substr(0, third + 10), TLogState::kIncomplete, TLogEnd::kMidLine, 2, 1, true},
      {kLog.substr(0, kLog.size() - 1), TLogState::kIncomplete, TLogEnd::kMidLine, 3, 1, true},
      {kLog, TLogState::kComplete, TLogEnd::kNone, 3, 1, true},
      // A count no run lists is not taken for one.
      {loaded + connection + "\r\nReading 99999999999999999999 SQL command(s):\r\n",
       TLogState::kIncomplete, TLogEnd::kBeforeRun, 0, 0, true},
  };
  for (const TCase& c : cases) {
    TLogReport r = ReadLog(c.log, TFormatSettings{});
    EXPECT_EQ(r.state, c.state) << c.log;
    EXPECT_EQ(r.end, c.end) << c.log;
    EXPECT_EQ(r.statements.size(), c.ran) << c.log;
    EXPECT_EQ(r.failed, c.failed) << c.log;
    if (c.state != TLogState::kNotALog) {
      EXPECT_EQ(r.connection_read, c.connection_read) << c.log;
    }
  }
}

TEST(ReadLog, ACutAtEveryByteIsReadAsFarAsItGoes) {
  size_t last_ran = 0;
  const size_t fatal = kLog.find("Fatal Error: ") + 13;
  for (size_t n = 0; n < kLog.size(); ++n) {
    TLogReport r = ReadLog(std::string_view(kLog).substr(0, n), TFormatSettings{});
    EXPECT_NE(r.state, TLogState::kComplete) << n;
    if (n > 0) {
      EXPECT_EQ(r.state, TLogState::kIncomplete) << n;
    }
    // Statements appear in order as the cut moves on, and never go away.
    EXPECT_GE(r.statements.size(), last_ran) << n;
    last_ran = r.statements.size();
    for (const TLoggedStatement& s : r.statements) {
      // Statement 2 reads as failed once its Fatal Error line has begun.
      EXPECT_EQ(s.failed, s.number == 2 && n >= fatal) << n;
      if (s.finished) {
        EXPECT_FALSE(s.finish.empty()) << n;
      }
    }
    const std::string json = LogReportJson(r, false);
    EXPECT_TRUE(json.starts_with("{") && json.ends_with("}")) << n;
  }
  EXPECT_EQ(last_ran, 3u);
}

TEST(ReadLog, StampsReadWithTheRunsRegionalSettings) {
  TFormatSettings german;
  german.ShortDateFormat = "dd.mm.yyyy";
  german.DateSeparator = ".";
  german.TwelveHourClock = false;
  german.TimeLeadingZero = true;
  TFormatSettings japanese;
  japanese.ShortDateFormat = "yyyy'\xE5\xB9\xB4'mm'\xE6\x9C\x88'dd'\xE6\x97\xA5'";
  japanese.TwelveHourClock = true;
  japanese.TimeMarkerFirst = true;
  japanese.TimeAMString = "\xE5\x8D\x88\xE5\x89\x8D";
  japanese.TimePMString = "\xE5\x8D\x88\xE5\xBE\x8C";
  TFormatSettings names;
  names.ShortDateFormat = "dddd, d mmmm yy";
  struct TCase {
    const TFormatSettings* s;
    std::string date, time, iso;  // iso "" when the stamp does not fit
  } cases[] = {
      {&german, "06.12.2026", "14:30:07", "2026-12-06T14:30:07"},
      {&german, "6.12.2026x", "14:30:07", ""},
      {&german, "06.12.2026", "2:30:07 pm", ""},
      {&japanese,
       "2026\xE5\xB9\xB4"
       "12\xE6\x9C\x88"
       "06\xE6\x97\xA5",
       "\xE5\x8D\x88\xE5\xBE\x8C 2:30:07", "2026-12-06T14:30:07"},
      {&names, "Sunday, 6 December 26", "12:00:00 am", "2026-12-06T00:00:00"},
      {&names, "Sunday, 6 Decem 26", "12:00:00 am", ""},
  };
  for (const TCase& c : cases) {
    std::optional<TLocalTime> d = ParseShortDate(*c.s, c.date);
    std::optional<TLocalTime> t = ParseLongTime(*c.s, c.time);
    if (c.iso.empty()) {
      EXPECT_FALSE(d && t) << c.date << " " << c.time;
      continue;
    }
    ASSERT_TRUE(d && t) << c.date << " " << c.time;
    d->hour = t->hour;
    d->minute = t->minute;
    d->second = t->second;
    EXPECT_EQ(IsoText(*d), c.iso);
    // What the run's own formatting gives reads back the same.
    EXPECT_EQ(FormatShortDate(*c.s, *d), c.date);
    EXPECT_EQ(FormatLongTime(*c.s, *d), c.time);
  }
}

TEST(ReadLog, JsonEscapesEveryByte) {
  std::string log = kLog;
  log.replace(log.find("no such table"), 2, "\"\\\x01\xff\xC3\xA9");
  const std::string json = LogReportJson(ReadLog(log, TFormatSettings{}), false);
  EXPECT_NE(
      json.find("\"message\":\"\\\"\\\\\\u0001\\u00ff\xC3\xA9 such table: nope\\nat line 1\""),
      std::string::npos)
      << json;
  EXPECT_NE(json.find("\"state\":\"complete\""), std::string::npos);
}

}  // namespace
}  // namespace korvelin::job
