// Reading a run's Korvelin.log back: what `korvelin-job log` reports about
// the last run. Pure: the log's bytes (from any byte source) and the
// regional settings the run wrote its stamps with go in, a report comes out.
// Any bytes are read as far as they go (a run killed mid-line leaves a log
// cut anywhere); nothing here throws on what it reads, the work is linear in
// the log's size, and the memory held does not grow with it (but for the
// failed statements, which the report names).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/format_settings.h"
#include "platform/text_file.h"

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
  kDamaged,     // lines of two runs: a second start wrote into the first one's log
};

// Where an incomplete log stops, as far as the bytes can tell.
enum class TLogEnd {
  kNone,       // complete, or not a log
  kMidLine,    // the last line has no line end: the writer was stopped while writing
  kBeforeRun,  // ends after a whole block before the statements: a failure report
               // (or a kill while the next input file was read)
  kInListing,  // ends at a line end while the statements were listed
  kInRun,      // ends at a line end while the statements ran
  kCrash,      // ends with the run's own line for a crash inside a driver call
  kStopped,    // ends with the run's own line for a signal that stopped it
};

struct TLogReport {
  TLogState state = TLogState::kNotALog;
  TLogEnd end = TLogEnd::kNone;
  TLogStamp loaded;
  std::optional<TLogStamp> finished;
  bool connection_read = false;  // the connection string block is whole
  std::optional<size_t> listed;  // "Reading N SQL command(s)"
  size_t ran = 0;                // statements that started
  size_t failed = 0;             // how many of them failed
  // The failed statements and the last one that started, in order: what the
  // report names. The others are counted, not kept.
  std::vector<TLoggedStatement> statements;
  std::string crash_signal;    // kCrash: the signal's name, "SIGSEGV"
  size_t crash_statement = 0;  // whose driver call crashed (an earlier one, given up, too)
  long crash_sender = 0;       // kCrash: the process that sent the signal; 0 for a crash
  // kStopped: the signal's name, the statement it cancelled (`stop_during`)
  // or came before, and how many statements the run left out.
  std::string stop_signal;
  size_t stop_statement = 0, not_run = 0;
  bool stop_during = false;
  // kDamaged: how many loaded and finished lines the log holds, and the
  // line (1-based) where it stops reading as one run.
  size_t loaded_lines = 0, finished_lines = 0, damaged_at = 0;
};

// Gets each statement as its finish line is read (the JSON listing of every
// statement is written as the log is read, not kept).
using TStatementSink = std::function<void(const TLoggedStatement&)>;

// Reads a log as it is read from `log`, a line at a time, keeping only what
// the report names; `listing`, when given, is a second reader of the same
// log from its start, read only as far as the statements whose first lines
// the report needs (none without it). Read() takes all the bytes there are
// now and may be called again when the log has grown; Report() tells what
// the bytes read so far show. Nothing throws but the sources' own errors.
class TLogReader {
 public:
  TLogReader(TByteSource& log, TByteSource* listing, const TFormatSettings& settings,
             TStatementSink each = {});
  ~TLogReader();
  TLogReader(const TLogReader&) = delete;
  TLogReader& operator=(const TLogReader&) = delete;

  // Reads on to the end of what there is; false when nothing new came.
  bool Read();
  // The report of the bytes read, the part of a line at their end included.
  TLogReport Report();
  // How many bytes were read.
  std::uint64_t Consumed() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

TLogReport ReadLog(std::string_view bytes, const TFormatSettings& settings);

// Reads a date written with the short date picture of `s` (the day of week
// is not checked against the date). None when the text does not fit.
std::optional<TLocalTime> ParseShortDate(const TFormatSettings& s, std::string_view text);
// Reads a time written in the long time form of `s`.
std::optional<TLocalTime> ParseLongTime(const TFormatSettings& s, std::string_view text);

// "2026-12-16T02:30:05"; only the date when `with_time` is false.
std::string IsoText(const TLocalTime& t, bool with_time = true);

// The report as one JSON object (UTF-8 is assumed of the text; a byte that
// is not part of a valid UTF-8 sequence is written as \ufffd, U+FFFD, so
// that the object always parses), with the statements it keeps.
std::string LogReportJson(const TLogReport& r, bool still_running);
// Its members but the statements, without the braces; and one statement's
// object: the parts of an object whose statements are written as read.
std::string LogReportJsonMembers(const TLogReport& r, bool still_running);
std::string StatementJson(const TLoggedStatement& s);
// The JSON string of `s`.
void JsonString(std::string& out, std::string_view s);

// The length of the whole, valid UTF-8 sequence (RFC 3629: no overlong
// form, no surrogate, nothing past U+10FFFF) that starts at `s[at]`; 0 when
// none does.
size_t Utf8SequenceAt(std::string_view s, size_t at);
bool IsUtf8(std::string_view s);
// Whether the log's texts in `s` (its first line, message, stamps) are all
// UTF-8: when not, the JSON of it holds U+FFFD in their place.
bool StatementIsUtf8(const TLoggedStatement& s);
// Replaces each byte of `text` that is not part of a valid UTF-8 sequence
// by U+FFFD; gives how many it replaced.
size_t ReplaceNotUtf8(std::string& text);

}  // namespace korvelin::job
