// Reading a run's Korvelin.log back: what `korvelin-job log` reports about
// the last run. Pure: the log's bytes and the regional settings the run
// wrote its stamps with go in, a report comes out. Any bytes are read as far
// as they go (a run killed mid-line leaves a log cut anywhere); nothing here
// throws on what it reads, and the work is linear in the log's size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/format_settings.h"

namespace korvelin::job {

// One statement that the log shows started.
struct TLoggedStatement {
  size_t number = 0;       // 1-based, as the log counts
  std::string first_line;  // its first non-blank line in the listing, trimmed
  std::string start;       // the start stamp as written, "hh:mm:ss AM"
  std::string finish;      // the finish stamp; "" when the log ends before it
  bool finished = false;
  bool failed = false;
  std::string message;  // the Fatal Error text (line breaks as '\n')
};

// A date and time stamp of the loaded or finished line.
struct TLogStamp {
  std::string date, time;          // as written
  std::optional<TLocalTime> when;  // read with the run's settings; none when they do not fit
};

enum class TLogState {
  kNotALog,     // empty, or not a log this program writes
  kComplete,    // the closing line is there
  kIncomplete,  // the log ends before the closing line
};

// Where an incomplete log stops, as far as the bytes can tell.
enum class TLogEnd {
  kNone,       // complete, or not a log
  kMidLine,    // the last line has no line end: the writer was stopped while writing
  kBeforeRun,  // ends after a whole block before the statements: a failure report
  kInListing,  // ends at a line end while the statements were listed
  kInRun,      // ends at a line end while the statements ran
};

struct TLogReport {
  TLogState state = TLogState::kNotALog;
  TLogEnd end = TLogEnd::kNone;
  TLogStamp loaded;
  std::optional<TLogStamp> finished;
  bool connection_read = false;              // the connection string block is whole
  std::optional<size_t> listed;              // "Reading N SQL command(s)"
  std::vector<TLoggedStatement> statements;  // those that started, in order
  size_t failed = 0;                         // how many of them failed
};

TLogReport ReadLog(std::string_view bytes, const TFormatSettings& settings);

// Reads a date written with the short date picture of `s` (the day of week
// is not checked against the date). None when the text does not fit.
std::optional<TLocalTime> ParseShortDate(const TFormatSettings& s, std::string_view text);
// Reads a time written in the long time form of `s`.
std::optional<TLocalTime> ParseLongTime(const TFormatSettings& s, std::string_view text);

// "2026-12-16T02:30:05"; only the date when `with_time` is false.
std::string IsoText(const TLocalTime& t, bool with_time = true);

// The report as one JSON object (UTF-8 is assumed of the text; other bytes
// are written as \u00XX of their value so that the object always parses).
std::string LogReportJson(const TLogReport& r, bool still_running);

// Appends `text` to `out` as a JSON string literal, by the same rule.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace korvelin::job
