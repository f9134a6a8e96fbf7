/*
 * Tests for reading a run's log back, all built on one sample log, kLog, and on copies of it that
 * are cut, spliced or edited at offsets found by searching for marker text. Each case passes the
 * bytes to ReadLog or the incremental TLogReader and checks the report: its state, where it ends,
 * its counts, the statements it keeps, and the JSON written from it. Other tests check the stamp
 * parsers against several regional settings and the UTF-8 checks against bad byte sequences.
 * Default TFormatSettings stand for the C locale that kLog was written in.
 */
#include "job/job_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job/dribble_test.h"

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
  // "2:30:05 am" reads as 02:30:05, and "12/6/26" reads month first with a two-digit year, so it
  // gives 2026-12-06.
  EXPECT_EQ(IsoText(*r.loaded.when), "2026-12-06T02:30:05");
  ASSERT_TRUE(r.finished && r.finished->when);
  // The "pm" marker adds twelve hours, so "2:30:07 pm" gives 14:30:07.
  EXPECT_EQ(IsoText(*r.finished->when), "2026-12-06T14:30:07");
  EXPECT_EQ(r.listed, 3u);
  EXPECT_EQ(r.ran, 3u);
  EXPECT_EQ(r.failed, 1u);
  // Kept: the failed statement and the last one.
  ASSERT_EQ(r.statements.size(), 2u);
  // In the listing, statement 2 begins with a bare "\n" and then "  INSERT INTO nope\nVALUES
  // (1);". The blank line is skipped and the leading spaces are trimmed. The message keeps the
  // '\n' of its second line.
  const TLoggedStatement& s = r.statements[0];
  EXPECT_EQ(s.number, 2u);
  EXPECT_TRUE(s.failed);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.first_line, "INSERT INTO nope");
  EXPECT_EQ(s.start, "02:30:05 AM");
  EXPECT_EQ(s.finish, "02:30:06 AM");
  EXPECT_EQ(s.message, "no such table: nope\nat line 1");
  EXPECT_FALSE(r.statements[1].failed);
  EXPECT_EQ(r.statements[1].number, 3u);
  EXPECT_EQ(r.statements[1].first_line, "SELECT 1;");
}

// Each case is a log that stops at a known point, with the state, end and counts it must give.
// connection_read is compared only for texts taken as logs.
TEST(ReadLog, WhereALogStops) {
  const std::string loaded = "Korvelin Loaded... [12/6/26] [2:30:05 am]\r\n";
  const std::string connection =
      "\r\nReading Connection String:\r\n===========================\r\n"
      "\r\n---------------\r\nDriver=SQLite3\r\n------------\r\n";
  // kLog.substr(0, run + 2) keeps the line end before "Running SQL", so the cut falls at a line
  // end while the statements are still listed.
  const size_t run = kLog.find("\r\nRunning SQL");
  // Cutting at `third` leaves statements 1 and 2 whole (2 ran, 1 failed). Ten bytes more stop
  // inside the "--- Start #3" line, which is not counted until its line end.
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
  // The cases above also show these rules. A log must open with the loaded line, but a prefix of
  // that line ("Korv") already counts as an incomplete log. Dropping only the final '\n' of kLog
  // keeps it from being complete. A command count too large for any run is ignored, so the log
  // stays kBeforeRun.
  for (const TCase& c : cases) {
    TLogReport r = ReadLog(c.log, TFormatSettings{});
    EXPECT_EQ(r.state, c.state) << c.log;
    EXPECT_EQ(r.end, c.end) << c.log;
    EXPECT_EQ(r.ran, c.ran) << c.log;
    EXPECT_EQ(r.failed, c.failed) << c.log;
    if (c.state != TLogState::kNotALog) {
      EXPECT_EQ(r.connection_read, c.connection_read) << c.log;
    }
  }
}

// Every prefix shorter than kLog must read without ever being complete. Only the empty prefix is
// not a log.
TEST(ReadLog, ACutAtEveryByteIsReadAsFarAsItGoes) {
  size_t last_ran = 0;
  // 13 is the length of "Fatal Error: ". The offset just past it is the first cut at which
  // statement 2 reads as failed, even though its message is still empty.
  const size_t fatal = kLog.find("Fatal Error: ") + 13;
  for (size_t n = 0; n < kLog.size(); ++n) {
    TLogReport r = ReadLog(std::string_view(kLog).substr(0, n), TFormatSettings{});
    EXPECT_NE(r.state, TLogState::kComplete) << n;
    if (n > 0) {
      EXPECT_EQ(r.state, TLogState::kIncomplete) << n;
    }
    // Statements appear in order as the cut moves on, and never go away.
    EXPECT_GE(r.ran, last_ran) << n;
    last_ran = r.ran;
    for (const TLoggedStatement& s : r.statements) {
      // Statement 2 reads as failed once its Fatal Error line has begun.
      EXPECT_EQ(s.failed, s.number == 2 && n >= fatal) << n;
      if (s.finished) {
        EXPECT_FALSE(s.finish.empty()) << n;
      }
    }
    // However the bytes are cut, the JSON keeps its outer braces.
    const std::string json = LogReportJson(r, false);
    EXPECT_TRUE(json.starts_with("{") && json.ends_with("}")) << n;
  }
  EXPECT_EQ(last_ran, 3u);
}

// Each case gives a date and a time in one set of settings. The iso field is "" when either stamp
// must fail to parse.
TEST(ReadLog, StampsReadWithTheRunsRegionalSettings) {
  // German-style settings: day first with '.', a 24-hour clock and leading zeros. A trailing "x"
  // or an am/pm time does not fit them.
  TFormatSettings german;
  german.ShortDateFormat = "dd.mm.yyyy";
  german.DateSeparator = ".";
  german.TwelveHourClock = false;
  german.TimeLeadingZero = true;
  // Marker-first twelve-hour settings whose short date picture holds quoted literal text between
  // the fields.
  TFormatSettings japanese;
  japanese.ShortDateFormat = "yyyy'\xE5\xB9\xB4'mm'\xE6\x9C\x88'dd'\xE6\x97\xA5'";
  japanese.TwelveHourClock = true;
  japanese.TimeMarkerFirst = true;
  japanese.TimeAMString = "\xE5\x8D\x88\xE5\x89\x8D";
  japanese.TimePMString = "\xE5\x8D\x88\xE5\xBE\x8C";
  // Settings with full day and month names and a two-digit year. A shortened month name ("Decem")
  // does not fit. "12:00:00 am" is midnight, so it gives 00:00:00.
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
    // ParseShortDate yields the date and ParseLongTime the time of day, so the test copies the
    // time fields into the date before writing it as ISO.
    d->hour = t->hour;
    d->minute = t->minute;
    d->second = t->second;
    EXPECT_EQ(IsoText(*d), c.iso);
    // What the run's own formatting gives reads back the same.
    EXPECT_EQ(FormatShortDate(*c.s, *d), c.date);
    EXPECT_EQ(FormatLongTime(*c.s, *d), c.time);
  }
}

// Every byte gives valid JSON: what is not UTF-8 (a stray byte, a cut
// sequence, an overlong form, a surrogate, past U+10FFFF) becomes U+FFFD,
// one for each byte, and whole sequences are kept.
TEST(ReadLog, JsonEscapesEveryByte) {
  // In each case the bytes replace "no" at the start of statement 2's message. The JSON must show
  // them escaped, with the rest of the message unchanged. `replaced` counts one U+FFFD for each
  // bad byte.
  struct {
    const char* name;
    std::string bytes, json;
    size_t replaced;
  } cases[] = {
      {"quote, backslash, control", "\"\\\x01", "\\\"\\\\\\u0001", 0},
      {"UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       0},
      {"a stray byte",
       "a\xff"
       "b",
       "a\\ufffdb", 1},
      {"a Latin-1 letter", "caf\xe9!", "caf\\ufffd!", 1},
      {"a cut sequence", "\xE2\x82", "\\ufffd\\ufffd", 2},
      {"an overlong form", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd", 3},
      {"a surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", 4},
      {"a lead byte of none", "\xF5\x80\x80", "\\ufffd\\ufffd\\ufffd", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = kLog;
    // Only two bytes are replaced, so the message reads `bytes` followed by " such table: nope".
    log.replace(log.find("no such table"), 2, c.bytes);
    const TLogReport r = ReadLog(log, TFormatSettings{});
    const std::string json = LogReportJson(r, false);
    EXPECT_NE(json.find("\"message\":\"" + c.json + " such table: nope\\nat line 1\""),
              std::string::npos)
        << json;
    EXPECT_TRUE(IsUtf8(json));
    ASSERT_FALSE(r.statements.empty());
    // The rest of the statement is ASCII, so whether it is UTF-8 depends only on the inserted
    // bytes.
    EXPECT_EQ(StatementIsUtf8(r.statements.front()), IsUtf8(c.bytes));
    std::string text = c.bytes;
    EXPECT_EQ(ReplaceNotUtf8(text), c.replaced);
    EXPECT_TRUE(IsUtf8(text));
  }
}

// A second start truncates the first run's log and writes its own, while
// the first run goes on appending: the log holds lines of two runs.
TEST(ReadLog, TwoRunsInOneLogAreDamaged) {
  // These pieces build logs with lines from two runs: an extra closing line, a second loaded line,
  // and a finish line for #3 placed where no #3 has started.
  const std::string finished = "\r\nKorvelin Finished... [12/6/26] [2:30:08 pm]\r\n";
  const std::string loaded = "Korvelin Loaded... [12/6/26] [2:30:06 am]\r\n";
  const size_t run = kLog.find("\r\nRunning SQL");
  const size_t third = kLog.find("\r\n--- Start #3");
  const std::string other_finish = "\r\n--- Finish #3 (02:30:06 AM)\r\n------------------\r\n";
  struct TCase {
    std::string log;
    size_t loaded_lines, finished_lines;
  } cases[] = {
      {kLog + finished, 1, 2},
      {kLog.substr(0, run) + "\r\n" + loaded + kLog.substr(run), 2, 1},
      {kLog.substr(0, run) + other_finish + kLog.substr(run), 1, 1},
      {kLog.substr(0, third) + other_finish + kLog.substr(third) + finished, 1, 2},
      {kLog + "x", 1, 1},
  };
  for (const TCase& c : cases) {
    TLogReport r = ReadLog(c.log, TFormatSettings{});
    EXPECT_EQ(r.state, TLogState::kDamaged) << c.log;
    EXPECT_EQ(r.loaded_lines, c.loaded_lines) << c.log;
    EXPECT_EQ(r.finished_lines, c.finished_lines) << c.log;
    EXPECT_GT(r.damaged_at, 0u);
    EXPECT_NE(LogReportJson(r, false).find("\"state\":\"damaged\""), std::string::npos);
  }
  // A statement whose text reads like a stamped line is the job's own text.
  std::string listed = kLog;
  // Statement 3's listed text is made to look like a closing line. Because it sits inside the
  // listing, it must be read as the job's text, not as a stamp.
  listed.replace(listed.find("SELECT 1;"), 9, "Korvelin Finished... [x;] [y]");
  EXPECT_EQ(ReadLog(listed, TFormatSettings{}).state, TLogState::kComplete);
}

TEST(ReadLog, ACrashInADriverCallEndsTheRun) {
  // The log up to and including statement 3's start line. Each tail then adds a line that may or
  // may not be read as a driver crash.
  const std::string start =
      kLog.substr(0, kLog.find("\r\n--- Start #3")) + "\r\n--- Start #3 (02:30:06 AM)\r\n";
  struct TCase {
    std::string tail;
    TLogEnd end;
    std::string signal;
    size_t statement = 3;  // whose call crashed
    // Only the "from process N" form of the line carries a sender. For a crash the sender is 0.
    long sender = 0;
  } cases[] = {
      {"\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #3\r\n",
       TLogEnd::kCrash, "SIGSEGV"},
      {"Fatal Error: the ODBC driver crashed (SIGBUS) during statement #3\r\n\r\n", TLogEnd::kCrash,
       "SIGBUS"},
      {"\r\nFatal Error: the ODBC driver crashed (EXCEPTION_ACCESS_VIOLATION) during statement "
       "#3\r\n",
       TLogEnd::kCrash, "EXCEPTION_ACCESS_VIOLATION"},
      // An earlier statement's call, given up, that crashed on its thread.
      {"\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #2\r\n",
       TLogEnd::kCrash, "SIGSEGV", 2},
      // A signal that another process sent.
      {"\r\nFatal Error: stopped by SIGABRT from process 4242 during statement #3\r\n",
       TLogEnd::kCrash, "SIGABRT", 3, 4242},
      // A later statement's number, an ordinary failure, a line cut short.
      {"\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #4\r\n",
       TLogEnd::kInRun, ""},
      {"\r\nFatal Error: stopped by SIGABRT from process x during statement #3\r\n",
       TLogEnd::kInRun, ""},
      {"\r\nFatal Error: no such table\r\n", TLogEnd::kInRun, ""},
      {"\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #3", TLogEnd::kMidLine,
       ""},
  };
  // The tails rejected as crashes name a statement number past the last one started, give a sender
  // that is not a number, are an ordinary error, or lack a line end. These fall back to kInRun or
  // kMidLine.
  for (const TCase& c : cases) {
    TLogReport r = ReadLog(start + c.tail, TFormatSettings{});
    EXPECT_EQ(r.state, TLogState::kIncomplete) << c.tail;
    EXPECT_EQ(r.end, c.end) << c.tail;
    EXPECT_EQ(r.crash_signal, c.signal) << c.tail;
    EXPECT_EQ(r.ran, 3u);
    if (c.end == TLogEnd::kCrash) {
      EXPECT_EQ(r.crash_statement, c.statement) << c.tail;
      EXPECT_EQ(r.crash_sender, c.sender) << c.tail;
      // The statement running is failed by its own call's crash only.
      EXPECT_EQ(r.failed, c.statement == 3 ? 2u : 1u) << c.tail;
      EXPECT_EQ(r.statements.back().failed, c.statement == 3) << c.tail;
      EXPECT_EQ(r.statements.back().first_line, "SELECT 1;");
    }
  }
}

// A stop during statement 3 counts #3 as started and failed (ran 3, failed 2). A stop before #3
// leaves ran at 2 and reports 1 statement not run.
TEST(ReadLog, ARunStoppedByASignalSaysWhereAndWhatWasLeftOut) {
  const std::string in_3 =
      kLog.substr(0, kLog.find("\r\n--- Start #3")) + "\r\n--- Start #3 (02:30:06 AM)\r\n";
  const std::string after_2 = kLog.substr(0, kLog.find("\r\n--- Start #3"));
  struct TCase {
    std::string log;
    TLogEnd end;
    size_t statement, not_run, ran, failed;
    bool during;
  } cases[] = {
      {in_3 + "\r\nFatal Error: the run was stopped (SIGTERM) during statement #3, which was "
              "cancelled; 0 statement(s) not run\r\n",
       TLogEnd::kStopped, 3, 0, 3, 2, true},
      {after_2 + "\r\nFatal Error: the run was stopped (SIGINT) before statement #3; 1 "
                 "statement(s) not run\r\n",
       TLogEnd::kStopped, 3, 1, 2, 1, false},
      // Another statement's number, a line cut short.
      {in_3 + "\r\nFatal Error: the run was stopped (SIGTERM) during statement #2, which was "
              "cancelled; 0 statement(s) not run\r\n",
       TLogEnd::kInRun, 0, 0, 3, 2, false},
      {in_3 + "\r\nFatal Error: the run was stopped (SIGTERM) during statement #3, which was",
       TLogEnd::kMidLine, 0, 0, 3, 2, false},
  };
  // A stop line that names a statement other than the one running, or that is cut short, sets no
  // stop fields, so they all stay 0 and false.
  for (const TCase& c : cases) {
    TLogReport r = ReadLog(c.log, TFormatSettings{});
    EXPECT_EQ(r.state, TLogState::kIncomplete) << c.log;
    EXPECT_EQ(r.end, c.end) << c.log;
    EXPECT_EQ(r.ran, c.ran) << c.log;
    EXPECT_EQ(r.failed, c.failed) << c.log;
    EXPECT_EQ(r.stop_statement, c.statement) << c.log;
    EXPECT_EQ(r.not_run, c.not_run) << c.log;
    EXPECT_EQ(r.stop_during, c.during) << c.log;
    if (c.end == TLogEnd::kStopped) {
      EXPECT_EQ(r.stop_signal, c.during ? "SIGTERM" : "SIGINT");
      // The JSON writes "ends" just before the "stop" object.
      EXPECT_NE(LogReportJson(r, false).find("\"ends\":\"stopped\",\"stop\":{\"signal\":"),
                std::string::npos)
          << LogReportJson(r, false);
    }
  }
}

// 200000 'x' bytes go in front of "INSERT INTO nope", so statement 2's first non-blank line
// becomes very long.
TEST(ReadLog, ReadInPiecesAsInOneAndALongStatementByItsStart) {
  std::string long_log = kLog;
  long_log.insert(long_log.find("INSERT INTO nope"), std::string(200000, 'x'));
  for (const std::string& log : {kLog, long_log, kLog + kLog}) {
    const TLogReport whole = ReadLog(log, TFormatSettings{});
    // Two separate sources over the same bytes: one is read as the log, the other as the listing
    // used for first lines.
    TDribble source(log), listing(log);
    std::vector<size_t> each;
    TLogReader reader(source, &listing, TFormatSettings{},
                      [&](const TLoggedStatement& s) { each.push_back(s.number); });
    // Read() returns false once a call brings nothing new, so this loop drains both sources.
    while (reader.Read()) {
    }
    const TLogReport pieces = reader.Report();
    EXPECT_EQ(pieces.state, whole.state);
    EXPECT_EQ(pieces.ran, whole.ran);
    EXPECT_EQ(pieces.failed, whole.failed);
    ASSERT_EQ(pieces.statements.size(), whole.statements.size());
    for (size_t i = 0; i < whole.statements.size(); ++i) {
      EXPECT_EQ(pieces.statements[i].first_line, whole.statements[i].first_line);
      EXPECT_EQ(pieces.statements[i].message, whole.statements[i].message);
    }
    // The sink receives each finished statement once, in order, even for kLog + kLog.
    EXPECT_EQ(each, (std::vector<size_t>{1, 2, 3}));
  }
  const TLogReport r = ReadLog(long_log, TFormatSettings{});
  ASSERT_EQ(r.state, TLogState::kComplete);
  // 64u << 10 is 65536 bytes. The long first line is kept but cut to at most that size, not
  // dropped: it stays over 60000 bytes and starts with the inserted x's.
  EXPECT_LE(r.statements[0].first_line.size(), 64u << 10);
  EXPECT_GT(r.statements[0].first_line.size(), 60000u);
  EXPECT_TRUE(r.statements[0].first_line.starts_with("xxx"));
}

}  // namespace
}  // namespace korvelin::job
