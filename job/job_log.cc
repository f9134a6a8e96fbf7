/*
 * Reads a run's log from a byte source that may still be growing, and tells how far the run got
 * and whether the log is whole. TLineReader cuts the bytes into CR LF lines, carrying a line that
 * spans reads. TImpl walks those lines through the log's phases, from the loaded line through the
 * connection block, the listing, each statement's start, failure and finish, to the finished line,
 * recording failures, crash and stop lines. Read can be called again as the log grows; Report
 * applies the unended last line to a copy of the state and sorts the log into complete, incomplete
 * or damaged. A second cursor over the listing supplies statements' first lines, and the rest
 * writes reports as JSON and checks UTF-8.
 */
#include "job/job_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

namespace korvelin::job {
namespace {

constexpr std::string_view kLoaded = "Korvelin Loaded... [";
constexpr std::string_view kFinished = "Korvelin Finished... [";

bool Blank(char c) {
  // Every byte up to the space counts as blank, control characters included; the cast keeps bytes
  // of 0x80 and above, negative as char, from counting.
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the unsigned number at `text` (at most `max_digits` digits).
bool Number(std::string_view& text, size_t max_digits, int& value) {
  // Stops at max_digits even when more digits follow, leaving them in `text`; takes nothing and
  // returns false when the first byte is no digit.
  size_t n = 0;
  value = 0;
  while (n < text.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(text[n]))) {
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  text.remove_prefix(n);
  return n > 0;
}

bool Take(std::string_view& text, std::string_view what) {
  // An empty `what` always matches and takes nothing, so an empty separator in the settings needs
  // no text; a mismatch leaves `text` as it was.
  if (what.empty() || !text.starts_with(what)) return what.empty();
  text.remove_prefix(what.size());
  return true;
}

// The longest of `names` at the front of `text`, as its 0-based index.
template <size_t N>
bool Name(std::string_view& text, const std::array<std::string, N>& names, int& index) {
  // The longest match wins, so "June" is taken over "Jun" when both are listed; empty names never
  // match, and `index` is untouched when none does.
  size_t best = 0;
  for (size_t i = 0; i < N; ++i) {
    if (!names[i].empty() && names[i].size() > best && text.starts_with(names[i])) {
      best = names[i].size();
      index = static_cast<int>(i);
    }
  }
  text.remove_prefix(best);
  return best > 0;
}

size_t RunLength(const std::string& s, size_t pos) {
  // The run is case-blind, so "MMMM" or "Yy" count as one run of their letter.
  const int lower = std::tolower(static_cast<unsigned char>(s[pos]));
  size_t end = pos;
  while (end < s.size() && std::tolower(static_cast<unsigned char>(s[end])) == lower) ++end;
  return end - pos;
}

// "D] [T" of a loaded or finished line, the line's own text before it cut.
TLogStamp Stamp(std::string_view rest, const TFormatSettings& s) {
  TLogStamp stamp;
  if (!rest.ends_with("]")) return stamp;
  rest.remove_suffix(1);
  // The date is split off at the last "] [", so the time part never holds one; `date` and `time`
  // keep their raw text even when they do not parse.
  size_t split = rest.rfind("] [");
  if (split == std::string_view::npos) return stamp;
  stamp.date = rest.substr(0, split);
  stamp.time = rest.substr(split + 3);
  std::optional<TLocalTime> date = ParseShortDate(s, stamp.date);
  std::optional<TLocalTime> time = ParseLongTime(s, stamp.time);
  // The date's fields and the time's clock are joined; `when` stays empty unless both parsed.
  if (date && time) {
    stamp.when = *date;
    stamp.when->hour = time->hour;
    stamp.when->minute = time->minute;
    stamp.when->second = time->second;
  }
  return stamp;
}

// "(hh:mm:ss AM)" of a start or finish line, without its parentheses.
std::string RunStamp(std::string_view text) {
  text = Trim(text);
  // One pair of parentheses is taken off, only when both are there.
  if (text.starts_with("(") && text.ends_with(")")) text = text.substr(1, text.size() - 2);
  return std::string(text);
}

}  // namespace

// Walks the date format and consumes `text` to match it: quoted parts are literal, '/' stands for
// the date separator, runs of d, m and y are fields, and any other character must appear as it is.
std::optional<TLocalTime> ParseShortDate(const TFormatSettings& s, std::string_view text) {
  TLocalTime t;
  const std::string& p = s.ShortDateFormat;
  bool year = false, month = false, day = false;
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    const int lower = std::tolower(static_cast<unsigned char>(c));
    if (c == '"' || c == '\'') {
      size_t close = p.find(c, i + 1);
      // An unclosed quote runs to the end of the format.
      if (close == std::string::npos) close = p.size();
      if (!Take(text, std::string_view(p).substr(i + 1, close - i - 1))) return std::nullopt;
      i = close + 1;
      continue;
    }
    if (c == '/') {
      if (!Take(text, s.DateSeparator)) return std::nullopt;
      ++i;
      continue;
    }
    if (lower != 'd' && lower != 'm' && lower != 'y') {
      if (text.empty() || text.front() != c) return std::nullopt;
      text.remove_prefix(1);
      ++i;
      continue;
    }
    const size_t n = RunLength(p, i);
    i += n;
    int value = 0;
    bool ok = false;
    if (lower == 'y') {
      // One or two y's read two digits and add 2000; more read up to four digits as they stand.
      ok = Number(text, n <= 2 ? 2 : 4, value);
      t.year = n <= 2 ? 2000 + value : value;
      year = true;
    } else if (n <= 2) {
      // One or two letters read up to two digits, so "d" takes "5" and "05" alike.
      ok = Number(text, 2, value);
      (lower == 'd' ? t.day : t.month) = value;
      (lower == 'd' ? day : month) = true;
    } else if (lower == 'm') {
      // Three m's read a short month name and four or more a long one; the name's index plus 1 is
      // the month.
      ok = Name(text, n == 3 ? s.ShortMonthNames : s.LongMonthNames, value);
      t.month = value + 1;
      month = true;
    } else {
      // Three or more d's read a day name, which sets only the day of the week, so a day number is
      // still needed.
      ok = Name(text, n == 3 ? s.ShortDayNames : s.LongDayNames, value);
      t.day_of_week = value;
    }
    if (!ok) return std::nullopt;
  }
  // The whole text must be used, with year, month and day each given; day 31 is not checked
  // against the month.
  if (!text.empty() || !year || !month || !day) return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return std::nullopt;
  return t;
}

std::optional<TLocalTime> ParseLongTime(const TFormatSettings& s, std::string_view text) {
  TLocalTime t;
  std::optional<bool> pm;
  // Looks for the AM or PM string with one blank, before the clock when `first` is set and after
  // it otherwise; AM is tried first.
  auto marker = [&](bool first) {
    for (bool is_pm : {false, true}) {
      const std::string& m = is_pm ? s.TimePMString : s.TimeAMString;
      std::string with_blank = first ? m + " " : " " + m;
      if (first ? text.starts_with(with_blank) : text.ends_with(with_blank)) {
        first ? text.remove_prefix(with_blank.size()) : text.remove_suffix(with_blank.size());
        pm = is_pm;
        return true;
      }
    }
    return false;
  };
  // A twelve-hour clock requires a marker; otherwise none is looked for and `pm` stays empty.
  if (s.TwelveHourClock && !marker(s.TimeMarkerFirst)) return std::nullopt;
  // Hours, minutes and seconds each need one or two digits split by the time separator, with
  // nothing left over.
  if (!Number(text, 2, t.hour) || !Take(text, s.TimeSeparator) || !Number(text, 2, t.minute) ||
      !Take(text, s.TimeSeparator) || !Number(text, 2, t.second) || !text.empty()) {
    return std::nullopt;
  }
  if (pm) {
    if (t.hour < 1 || t.hour > 12) return std::nullopt;
    // 12 AM becomes 0 and 12 PM stays 12; 1 PM gives 1 % 12 + 12 = 13.
    t.hour = t.hour % 12 + (*pm ? 12 : 0);
  }
  // Second 60 is let through for a leap second.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

std::string IsoText(const TLocalTime& t, bool with_time) {
  char buffer[32];
  if (with_time) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.year, t.month, t.day);
  }
  return buffer;
}

namespace {

// The log's lines, pulled from a byte source: each ends at CR LF (the run
// drops every carriage return of its inputs, so a CR LF is always a line
// end the logger wrote). A line longer than kLineCap is given by its start
// alone: no line the reader compares is that long, and a statement's first
// line or a message is named by its start.
constexpr size_t kLineCap = 64u << 10;

// Keeps a fixed buffer refilled from the source: a line wholly inside it is given as a view into
// the buffer, and one that spans reads is built in carry_, whose first kLineCap bytes are kept
// while carry_size_ counts them all.
class TLineReader {
 public:
  // 1 MiB by default; the listing cursor asks for less.
  explicit TLineReader(TByteSource& source, size_t buffer_size = 1u << 20)
      : source_(source), buffer_(buffer_size) {}

  // The next whole line, valid until the next call; false when the source
  // has no more for now (what it gave of a line is in Partial()).
  bool Next(std::string_view& line) {
    // The carried line handed out last time must stay valid until this call, so it is cleared only
    // now.
    if (clear_carry_) {
      carry_.clear();
      carry_cr_ = false;
      clear_carry_ = false;
    }
    for (;;) {
      if (pos_ == end_ && !Fill()) return false;
      const char* from = buffer_.data() + pos_;
      const char* to = buffer_.data() + end_;
      // A CR ended the previous read and LF starts this one, so the carried text is the line once
      // that CR is taken off.
      if (carry_cr_ && *from == '\n') {
        // A CR LF across two reads.
        ++pos_;
        // When the line was cut at kLineCap the CR never entered carry_, so nothing is popped
        // then.
        if (!carry_.empty() && carry_.back() == '\r' && carry_size_ <= kLineCap) carry_.pop_back();
        line = carry_;
        clear_carry_ = true;
        return true;
      }
      const char* cr = from;
      // A CR not followed by LF belongs to the line; a CR in the buffer's last byte stops the
      // search, as its LF may come with the next read.
      for (;;) {
        cr = static_cast<const char*>(std::memchr(cr, '\r', static_cast<size_t>(to - cr)));
        if (cr == nullptr || cr + 1 == to || cr[1] == '\n') break;
        ++cr;
      }
      if (cr != nullptr && cr + 1 < to) {
        pos_ = static_cast<size_t>(cr + 2 - buffer_.data());
        if (carry_size_ == 0) {
          // With no carried part the line is a view into the buffer, valid until the next Fill,
          // cut to kLineCap.
          line = std::string_view(from, std::min(static_cast<size_t>(cr - from), kLineCap));
        } else {
          // The line's end is joined to its carried start; carry_ is cleared on the next call.
          Carry(from, cr);
          line = carry_;
          clear_carry_ = true;
        }
        carry_size_ = 0;
        return true;
      }
      // No line end in the buffer: what there is goes on the carried part.
      Carry(from, to);
      // A CR as the last byte may be the first half of a CR LF that the next read completes.
      carry_cr_ = to[-1] == '\r';
      pos_ = end_;
    }
  }

  // Goes on to just past the next `pattern`, found in the bytes as they
  // are (not line by line); the reader must stand at a line's
  // start. False when the source has no more for now.
  bool SkipPast(std::string_view pattern) {
    // Any partly read line is dropped, as the search goes by bytes and not by lines.
    carry_.clear();
    carry_size_ = 0;
    carry_cr_ = clear_carry_ = false;
    // Read in order, the next heading is a rule's line away.
    const std::string_view near(buffer_.data() + pos_, std::min(end_ - pos_, pattern.size() + 64));
    constexpr size_t kRule = std::string_view("------------\r\n").size();
    // The fast case: the pattern stands right after the 14-byte rule line at the reader's place;
    // failing that, the next few bytes and then the whole buffer are searched.
    if (near.size() >= kRule && near.substr(kRule).starts_with(pattern)) {
      pos_ += kRule + pattern.size();
      return true;
    }
    if (const size_t at = near.find(pattern); at != std::string_view::npos) {
      pos_ += at + pattern.size();
      return true;
    }
    const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
    for (;;) {
      const char* from = buffer_.data() + pos_;
      const size_t size = end_ - pos_;
      const char* at = std::search(from, from + size, searcher);
      if (at != from + size) {
        pos_ = static_cast<size_t>(at - buffer_.data()) + pattern.size();
        return true;
      }
      // The last bytes may begin the pattern: kept for the next read.
      const size_t keep = std::min(size, pattern.size() - 1);
      std::memmove(buffer_.data(), buffer_.data() + end_ - keep, keep);
      pos_ = 0;
      end_ = keep;
      const size_t got = source_.Read(buffer_.data() + keep, buffer_.size() - keep);
      consumed_ += got;
      end_ += got;
      if (got == 0) return false;
    }
  }

  // The bytes of the line that the source has not ended yet.
  std::string_view Partial() const { return clear_carry_ ? std::string_view() : carry_; }
  // True when the bytes read so far end exactly at a line end, with nothing of a next line read.
  bool EndsWithLineEnd() const { return Partial().empty() && carry_size_ == 0; }
  std::uint64_t Consumed() const { return consumed_; }

 private:
  void Carry(const char* from, const char* to) {
    const size_t n = static_cast<size_t>(to - from);
    // Only the first kLineCap bytes of a line are kept, but carry_size_ grows by every byte, so a
    // long line's full length is still known.
    const size_t room = carry_.size() < kLineCap ? kLineCap - carry_.size() : 0;
    carry_.append(from, std::min(n, room));
    carry_size_ += n;
  }
  bool Fill() {
    pos_ = 0;
    end_ = source_.Read(buffer_.data(), buffer_.size());
    consumed_ += end_;
    // A read of zero bytes means the source has no more for now.
    return end_ > 0;
  }

  TByteSource& source_;
  std::vector<char> buffer_;
  size_t pos_ = 0, end_ = 0;
  std::string carry_;      // the start of a line that spans reads
  size_t carry_size_ = 0;  // its whole length so far
  bool carry_cr_ = false;  // the last byte carried was a CR
  // Set when carry_ has been handed out as a line; the next Next clears it.
  bool clear_carry_ = false;
  std::uint64_t consumed_ = 0;
};

// The first lines of the statements of the listing, for growing numbers:
// a second reader of the log that goes on only as far as it is asked.
class TListingCursor {
 public:
  // 256 KiB, as this reader only seeks headings and reads one line after each.
  explicit TListingCursor(TByteSource& source) : lines_(source, 1u << 18) {}

  std::string FirstLine(size_t number) {
    // A repeated number gives the cached line; an earlier number gives empty text, since the
    // reader only moves forward.
    if (number == last_number_) return last_line_;
    if (number < last_number_) return "";
    // The pattern takes in the blank line's CR LF before the heading and the rule's after it, so a
    // statement's own text, which holds no CR, cannot match it.
    const std::string heading = "\r\nCommand #" + std::to_string(number) + ":\r\n------------\r\n";
    std::string_view line;
    // The number is recorded even when its heading is not found, so a later call for it returns
    // the empty text cached here.
    last_number_ = number;
    last_line_.clear();
    // The line after the heading is the statement's text, whose first non-blank line is kept.
    if (lines_.SkipPast(heading) && lines_.Next(line)) last_line_ = FirstLineOf(line);
    return last_line_;
  }

 private:
  // Within one CR LF line the statement's own lines are split by bare LFs; the first one not blank
  // after trimming is given.
  static std::string FirstLineOf(std::string_view statement) {
    while (!statement.empty()) {
      // A line ends at a line feed (the run keeps no carriage return).
      size_t end = statement.find('\n');
      std::string_view line = Trim(statement.substr(0, end));
      if (!line.empty()) return std::string(line);
      if (end == std::string_view::npos) break;
      statement.remove_prefix(end + 1);
    }
    return "";
  }

  TLineReader lines_;
  size_t last_number_ = 0;
  std::string last_line_;
};

// The parts of a log in the order they are written; Line moves through them forward only.
enum class TPhase { kHead, kConnection, kListingHead, kListing, kRunHead, kRun, kClosing, kDone };

// "Fatal Error: the ODBC driver crashed (SIGSEGV) during statement #12":
// the run's last line when a driver call crashed it; "Fatal Error: stopped
// by SIGABRT from process 77 during statement #12" when another process
// sent the signal (`sender` 77).
bool CrashLine(std::string_view line, std::string& signal, size_t& statement, long& sender) {
  constexpr std::string_view head = "Fatal Error: the ODBC driver crashed (";
  constexpr std::string_view middle = ") during statement #";
  constexpr std::string_view stopped = "Fatal Error: stopped by ";
  constexpr std::string_view from = " from process ";
  constexpr std::string_view stopped_middle = " during statement #";
  int n = 0, pid = 0;
  sender = 0;
  // The stopped form names the signal before " from process " and needs a sender above 0; the
  // crash form leaves `sender` at 0, which the JSON uses to tell the two apart.
  if (line.starts_with(stopped)) {
    line.remove_prefix(stopped.size());
    const size_t at = line.find(from);
    if (at == 0 || at == std::string_view::npos) return false;
    signal = line.substr(0, at);
    line.remove_prefix(at + from.size());
    // At most nine digits each, so every number fits an int.
    if (!Number(line, 9, pid) || pid <= 0 || !line.starts_with(stopped_middle)) return false;
    line.remove_prefix(stopped_middle.size());
    if (!Number(line, 9, n) || !line.empty()) return false;
    sender = pid;
    statement = static_cast<size_t>(n);
    return true;
  }
  if (!line.starts_with(head)) return false;
  line.remove_prefix(head.size());
  const size_t close = line.find(middle);
  // The signal text must be non-empty, and the statement number must end the line.
  if (close == 0 || close == std::string_view::npos) return false;
  std::string_view number = line.substr(close + middle.size());
  if (!Number(number, 9, n) || !number.empty()) return false;
  signal = line.substr(0, close);
  statement = static_cast<size_t>(n);
  return true;
}

// The run's last line when a signal stopped it:
// "Fatal Error: the run was stopped (SIGTERM) during statement #3, which was
// cancelled; 47 statement(s) not run", or "... before statement #4; 47
// statement(s) not run".
struct TStopLine {
  std::string signal;
  size_t statement = 0, not_run = 0;
  bool during = false;
};
// Both forms must match to the last character, the count of statements not run included.
bool StopLine(std::string_view line, TStopLine& out) {
  constexpr std::string_view head = "Fatal Error: the run was stopped (";
  if (!line.starts_with(head)) return false;
  line.remove_prefix(head.size());
  const size_t close = line.find(") ");
  if (close == 0 || close == std::string_view::npos) return false;
  out.signal = line.substr(0, close);
  line.remove_prefix(close + 2);
  // "during" or "before" decides what must follow the number: the cancel clause or a bare "; ".
  out.during = Take(line, "during statement #");
  if (!out.during && !Take(line, "before statement #")) return false;
  int number = 0, not_run = 0;
  if (!Number(line, 9, number) || !Take(line, out.during ? ", which was cancelled; " : "; ") ||
      !Number(line, 9, not_run) || line != " statement(s) not run") {
    return false;
  }
  out.statement = static_cast<size_t>(number);
  out.not_run = static_cast<size_t>(not_run);
  return true;
}

// "HEAD<number>" at the front of `line`, taken off it: the numbered lines of
// the listing and the run, compared without making their text.
bool Numbered(std::string_view& line, std::string_view head, size_t number) {
  // Up to 19 digits are read and must equal `number`; a leading zero is refused, so "Command #012"
  // does not match 12, while "Command #12:" leaves ":".
  if (!line.starts_with(head)) return false;
  std::string_view rest = line.substr(head.size());
  size_t value = 0, digits = 0;
  while (digits < rest.size() && digits < 19 && rest[digits] >= '0' && rest[digits] <= '9') {
    value = value * 10 + static_cast<size_t>(rest[digits] - '0');
    ++digits;
  }
  if (digits == 0 || value != number || (rest[0] == '0')) return false;
  line = rest.substr(digits);
  return true;
}

bool StampedLine(std::string_view line, std::string_view head) {
  // A loaded or finished line as counted for damage: its head at the start and a ']' at the end.
  return line.starts_with(head) && line.ends_with("]");
}

}  // namespace

struct TLogReader::TImpl {
  // What a line changes; copied to read the part of a line at the end.
  struct TState {
    TLogReport r;
    TPhase phase = TPhase::kHead;
    // The line expected next within the phase; what each value means differs by phase.
    int step = 0;
    size_t number = 1;    // the statement being listed or run
    bool broken = false;  // a line that no run writes there
    TLogEnd broken_end = TLogEnd::kNone;
    size_t lines = 0;      // whole lines read
    bool crashed = false;  // the last line read was the crash line
    bool stopped = false;  // the last line read was the stop line
    bool message_blank = false;
  };

  TImpl(TByteSource& log, TByteSource* listing, const TFormatSettings& s, TStatementSink each)
      : lines(log), settings(s), each(std::move(each)) {
    // A cursor is made only when a listing source is given; without one, statements' first lines
    // stay empty.
    if (listing != nullptr) cursor = std::make_unique<TListingCursor>(*listing);
  }

  std::string FirstLine(size_t number) { return cursor ? cursor->FirstLine(number) : ""; }

  void Break(TState& st, TLogEnd end) {
    st.broken = true;
    // damaged_at takes the number of the line that broke the pattern, counted from 1.
    st.broken_end = end;
    st.r.damaged_at = st.lines;
  }

  // The line where a statement's finish line and its rule are expected.
  void Finish(TState& st, std::string_view rest) {
    // The finish goes on the latest statement, the one its start line added.
    TLoggedStatement& s = st.r.statements.back();
    s.finish = RunStamp(rest);
    s.finished = true;
  }

  void Line(TState& st, std::string_view line, bool partial) {
    // Only whole lines are counted, so line numbers match the log's.
    if (!partial) ++st.lines;
    // Only the head, the listing heading and the run read an unended line; elsewhere it waits for
    // its line end.
    if (partial && st.phase != TPhase::kHead && st.phase != TPhase::kRun &&
        st.phase != TPhase::kListingHead) {
      return;
    }
    // Loaded and finished lines are counted wherever they stand but in the
    // slots that hold the job's own text.
    const bool text_slot = (st.phase == TPhase::kConnection && st.step == 5) ||
                           (st.phase == TPhase::kListing && st.step == 3);
    // The first line is skipped as the head phase counts it as the one loaded line; a second
    // loaded or finished line anywhere else makes Report call the log damaged.
    if (!partial && !text_slot && st.lines > 1) {
      if (StampedLine(line, kLoaded)) ++st.r.loaded_lines;
      if (StampedLine(line, kFinished)) ++st.r.finished_lines;
    }
    if (st.broken || st.phase == TPhase::kDone) {
      // Any whole line after the finished line is where damage begins.
      if (!partial && st.phase == TPhase::kDone && st.r.damaged_at == 0) st.r.damaged_at = st.lines;
      // A crash or stop line counts only when no non-blank line follows it, a break
      // notwithstanding.
      if (!partial && st.broken && !Trim(line).empty()) st.crashed = st.stopped = false;
      return;
    }
    if (!partial && !Trim(line).empty()) st.crashed = st.stopped = false;
    switch (st.phase) {
      case TPhase::kHead:
        // The stamp comes from the text after the loaded prefix; a partial first line gives what
        // stamp it can and stays in this phase.
        st.r.loaded = Stamp(line.substr(std::min(line.size(), kLoaded.size())), settings);
        st.r.loaded_lines = 1;
        if (!partial) {
          st.phase = TPhase::kConnection;
          st.step = 0;
        }
        return;
      case TPhase::kConnection: {
        static constexpr std::string_view block[] = {"",
                                                     "Reading Connection String:",
                                                     "===========================",
                                                     "",
                                                     "---------------",
                                                     "",
                                                     "------------"};
        // Seven fixed lines, the sixth (step 5) being the connection string, taken as it is.
        if (st.step != 5 && line != block[st.step]) return Break(st, TLogEnd::kBeforeRun);
        if (++st.step == 7) {
          st.r.connection_read = true;
          st.phase = TPhase::kListingHead;
          st.step = 0;
        }
        return;
      }
      case TPhase::kListingHead:
        if (st.step == 0) {
          if (partial) return;
          if (!line.empty()) return Break(st, TLogEnd::kBeforeRun);
          st.step = 1;
        } else if (st.step == 1) {
          std::string_view rest = line;
          int count = 0;
          constexpr std::string_view tail = " SQL command(s):";
          // A partial line passes while it can still become the heading, such as "Reading 12 SQL
          // co"; a count cut short, such as "Reading 1" of "Reading 12", is taken as it stands on
          // the copy Report works on.
          if (!Take(rest, "Reading ") || !Number(rest, 9, count) ||
              !(partial ? tail.starts_with(rest) : rest == tail)) {
            if (!partial) Break(st, TLogEnd::kBeforeRun);
            return;
          }
          // A count cut short, or a heading without its rule yet.
          st.step = 2;
          st.number = static_cast<size_t>(count);
        } else if (!partial) {
          if (line != "==============================") return Break(st, TLogEnd::kInListing);
          st.r.listed = st.number;
          st.number = 1;
          st.step = 0;
          // With no statements listed there are no entries to read, so the run's heading comes
          // next.
          st.phase = *st.r.listed == 0 ? TPhase::kRunHead : TPhase::kListing;
        }
        return;
      case TPhase::kListing: {
        // Five lines per listed statement: blank, "Command #n:", rule, the statement's text in any
        // form, rule.
        const bool ok = st.step == 0   ? line.empty()
                        : st.step == 1 ? Numbered(line, "Command #", st.number) && line == ":"
                        : st.step == 3 ? true
                                       : line == "------------";
        if (!ok) return Break(st, TLogEnd::kInListing);
        if (++st.step == 5) {
          st.step = 0;
          // After the last listed entry the run's heading follows, and numbering starts again from
          // 1.
          if (++st.number > *st.r.listed) {
            st.phase = TPhase::kRunHead;
            st.number = 1;
          }
        }
        return;
      }
      case TPhase::kRunHead: {
        static constexpr std::string_view head[] = {
            "", "Running SQL command(s):", "=============================="};
        // A mismatch here still counts as an end within the listing.
        if (line != head[st.step]) return Break(st, TLogEnd::kInListing);
        if (++st.step == 3) {
          st.phase = *st.r.listed == 0 ? TPhase::kClosing : TPhase::kRun;
          st.step = 0;
        }
        return;
      }
      case TPhase::kRun:
        return RunLine(st, line, partial);
      case TPhase::kClosing:
        if (st.step == 0) {
          if (!line.empty()) return Break(st, TLogEnd::kInRun);
          st.step = 1;
        } else {
          // The closing is a blank line and then the finished line, whose stamp is read like the
          // loaded line's.
          if (!line.starts_with(kFinished)) return Break(st, TLogEnd::kInRun);
          st.r.finished = Stamp(line.substr(kFinished.size()), settings);
          st.r.finished_lines = 1;
          st.phase = TPhase::kDone;
        }
        return;
      case TPhase::kDone:
        return;
    }
  }

  void RunLine(TState& st, std::string_view line, bool partial) {
    TLogReport& r = st.r;
    std::string signal;
    size_t crash_number = 0;
    long sender = 0;
    // The crash handler's line, wherever in the statement's lines it came:
    // of the statement running, or of an earlier one given up whose call
    // crashed later on the thread it was left on.
    if (!partial && CrashLine(line, signal, crash_number, sender) && r.ran > 0 &&
        crash_number > 0 && crash_number <= r.statements.back().number) {
      TLoggedStatement& s = r.statements.back();
      // Only the running statement is marked failed; a crash in one given up earlier leaves the
      // failures as they are.
      if (crash_number == s.number && !s.failed) {
        s.failed = true;
        ++r.failed;
        s.message = line.substr(std::string_view("Fatal Error: ").size());
      }
      r.crash_signal = signal;
      r.crash_statement = crash_number;
      r.crash_sender = sender;
      st.crashed = true;
      // Step 4 reads what follows as message lines.
      st.step = 4;
      return;
    }
    TStopLine stop;
    // A "during" stop must name the running statement and stand where its failure or message
    // would; a "before" stop must name the statement whose start line is due.
    if (!partial && StopLine(line, stop) &&
        (stop.during ? r.ran > 0 && stop.statement == r.statements.back().number &&
                           (st.step == 3 || st.step == 4 || st.step == 5)
                     : stop.statement == st.number && st.step == 1)) {
      // The stop's line, where the statement's failure stands or before the
      // next statement's start.
      if (stop.during) {
        TLoggedStatement& s = r.statements.back();
        if (!s.failed) {
          s.failed = true;
          ++r.failed;
          s.first_line = FirstLine(s.number);
          s.message = line.substr(std::string_view("Fatal Error: ").size());
        }
      }
      r.stop_signal = stop.signal;
      r.stop_statement = stop.statement;
      r.not_run = stop.not_run;
      r.stop_during = stop.during;
      st.stopped = true;
      st.step = 4;
      return;
    }
    switch (st.step) {
      case 0:  // the blank line before the start line
        if (partial) return;
        if (!line.empty()) return Break(st, TLogEnd::kInRun);
        st.step = 1;
        return;
      case 1: {  // "--- Start #n (time)"
        std::string_view rest = line;
        // The start must carry the expected number and a blank; a partial line that does not match
        // yet waits without breaking.
        if (!Numbered(rest, "--- Start #", st.number) || !Take(rest, " ")) {
          if (!partial) Break(st, TLogEnd::kInRun);
          return;
        }
        // The previous statement is dropped unless it failed, so the list holds every failure plus
        // the latest statement.
        if (!r.statements.empty() && !r.statements.back().failed) r.statements.pop_back();
        TLoggedStatement& s = r.statements.emplace_back();
        s.number = st.number;
        s.start = RunStamp(rest);
        ++r.ran;
        // A partial start line adds the statement on the copy but keeps the step, as the rest of
        // its stamp may still come.
        if (!partial) st.step = 2;
        return;
      }
      case 2:  // the blank line before a failure or the finish
        if (partial) return;
        if (!line.empty()) return Break(st, TLogEnd::kInRun);
        st.step = 3;
        return;
      case 3: {
        TLoggedStatement& s = r.statements.back();
        // A failure's message starts on this line; a partial one is kept as far as it goes.
        if (line.starts_with("Fatal Error: ")) {
          s.failed = true;
          ++r.failed;
          s.first_line = FirstLine(s.number);
          s.message = line.substr(std::string_view("Fatal Error: ").size());
          if (!partial) st.step = 4;
          st.message_blank = false;
          return;
        }
        // Anything else must be the finish line, which only a whole line can be.
        if (partial) return;
        if (std::string_view rest = line;
            Numbered(rest, "--- Finish #", st.number) && Take(rest, " ")) {
          Finish(st, rest);
          st.step = 6;
          return;
        }
        return Break(st, TLogEnd::kInRun);
      }
      case 4:  // in a message of more than one line, or after it
      case 5: {
        TLoggedStatement& s = r.statements.back();
        if (partial) {
          // The message goes on in a line not ended yet.
          if (!line.empty() && !st.crashed)
            s.message += (st.step == 5 ? "\n\n" : "\n") + std::string(line);
          return;
        }
        if (std::string_view rest = line;
            st.step == 5 && Numbered(rest, "--- Finish #", st.number) && Take(rest, " ")) {
          Finish(st, rest);
          st.step = 6;
          return;
        }
        if (line.empty()) {
          // Blank lines wait until text follows: one blank between A and B gives "A\n\nB", two
          // blanks give three line breaks.
          if (st.step == 5) s.message += '\n';
          st.step = 5;
          return;
        }
        s.message += (st.step == 5 ? "\n\n" : "\n") + std::string(line);
        st.step = 4;
        return;
      }
      case 6:  // the finish rule
        if (partial) return;
        if (line != "------------------") return Break(st, TLogEnd::kInRun);
        // The rule closes the statement: the sink gets it with its first line filled in from the
        // listing, and the next number is expected.
        if (each) {
          TLoggedStatement& s = r.statements.back();
          if (s.first_line.empty()) s.first_line = FirstLine(s.number);
          each(s);
        }
        st.step = 0;
        // After the last listed statement comes the closing.
        if (++st.number > *r.listed) st.phase = TPhase::kClosing;
        return;
    }
  }

  // Where a log stops that has no closing line.
  static TLogEnd EndHere(const TState& st) {
    // A broken log ends where its break was found; otherwise the phase reached tells where the log
    // stopped.
    if (st.broken) return st.broken_end;
    switch (st.phase) {
      case TPhase::kHead:
        return TLogEnd::kMidLine;
      case TPhase::kConnection:
        return TLogEnd::kBeforeRun;
      case TPhase::kListingHead:
        // Past the count line the listing has begun.
        return st.step < 2 ? TLogEnd::kBeforeRun : TLogEnd::kInListing;
      case TPhase::kListing:
      case TPhase::kRunHead:
        return TLogEnd::kInListing;
      case TPhase::kRun:
      case TPhase::kClosing:
      case TPhase::kDone:
        return TLogEnd::kInRun;
    }
    return TLogEnd::kInRun;
  }

  void ReadLines() {
    std::string_view line;
    while (lines.Next(line)) {
      // Only the first whole line decides: a log must open with the loaded line, and if it does
      // not, every later line is ignored.
      if (!started) {
        started = true;
        if (!line.starts_with(kLoaded)) not_a_log = true;
      }
      if (not_a_log) continue;
      Line(state, line, false);
    }
  }

  TLogReport Report() {
    TLogReport out;
    const std::string_view partial = lines.Partial();
    if (!started) {
      // Nothing or a part of the first line: a log only while it could
      // still become one.
      if (!partial.empty() && (partial.starts_with(kLoaded) || kLoaded.starts_with(partial))) {
        out.state = TLogState::kIncomplete;
        out.end = TLogEnd::kMidLine;
        // The stamp is read only once the whole loaded prefix is there.
        if (partial.starts_with(kLoaded))
          out.loaded = Stamp(partial.substr(kLoaded.size()), settings);
      }
      return out;
    }
    if (not_a_log) return out;
    // Works on a copy, so the unended line is read again from the live state once its end arrives.
    TState st = state;
    if (!partial.empty()) Line(st, partial, true);
    out = std::move(st.r);
    // The last statement may not have reached its rule, where the sink's first line is filled in,
    // so it is fetched here.
    if (out.ran > 0 && out.statements.back().first_line.empty()) {
      out.statements.back().first_line = FirstLine(out.statements.back().number);
    }
    const bool trailing = !lines.EndsWithLineEnd();
    // Damaged: more than one loaded or finished line, anything after the finished line, or a break
    // followed by more whole lines; a break in the very last line leaves the log incomplete,
    // ending where the break was.
    if (out.loaded_lines > 1 || out.finished_lines > 1 ||
        (st.phase == TPhase::kDone && (out.damaged_at > 0 || trailing)) ||
        (st.broken && st.lines > out.damaged_at)) {
      out.state = TLogState::kDamaged;
      // Damage found only in trailing bytes after the finished line is placed at the line after
      // the last whole one.
      if (out.damaged_at == 0) out.damaged_at = st.lines + 1;
      return out;
    }
    out.damaged_at = 0;
    if (st.phase == TPhase::kDone) {
      out.state = TLogState::kComplete;
      return out;
    }
    // An incomplete log gives no finished stamp.
    out.finished.reset();
    out.state = TLogState::kIncomplete;
    // A crash or stop is the end only when it was the last non-blank line and no bytes follow it.
    out.end = st.crashed && !trailing   ? TLogEnd::kCrash
              : st.stopped && !trailing ? TLogEnd::kStopped
              : trailing                ? TLogEnd::kMidLine
                                        : EndHere(st);
    // Crash and stop details are kept only for the end they explain.
    if (out.end != TLogEnd::kCrash) {
      out.crash_signal.clear();
      out.crash_statement = 0;
      out.crash_sender = 0;
    }
    if (out.end != TLogEnd::kStopped) {
      out.stop_signal.clear();
      out.stop_statement = out.not_run = 0;
      out.stop_during = false;
    }
    return out;
  }

  TLineReader lines;
  TFormatSettings settings;
  TStatementSink each;
  std::unique_ptr<TListingCursor> cursor;
  TState state;
  bool started = false, not_a_log = false;
};

TLogReader::TLogReader(TByteSource& log, TByteSource* listing, const TFormatSettings& settings,
                       TStatementSink each)
    : impl_(std::make_unique<TImpl>(log, listing, settings, std::move(each))) {}

TLogReader::~TLogReader() = default;

bool TLogReader::Read() {
  const std::uint64_t before = impl_->lines.Consumed();
  impl_->ReadLines();
  // True when this call took bytes from the log, so a caller watching a growing file can tell
  // whether anything came.
  return impl_->lines.Consumed() != before;
}

TLogReport TLogReader::Report() {
  return impl_->Report();
}

std::uint64_t TLogReader::Consumed() const {
  return impl_->lines.Consumed();
}

TLogReport ReadLog(std::string_view bytes, const TFormatSettings& settings) {
  // Two sources over the same bytes, so the listing cursor reads ahead apart from the line reader.
  TMemorySource log(bytes), listing(bytes);
  TLogReader reader(log, &listing, settings);
  reader.Read();
  return reader.Report();
}

void JsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain characters are copied in runs.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' &&
           s[plain] != '\\') {
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      // i goes to the run's last byte, as the loop adds one.
      i = plain - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buffer[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t n = Utf8SequenceAt(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\ufffd";
    }
  }
  out += '"';
}

// The length of the valid UTF-8 sequence at `at`, or 0; a sequence cut off by the end of `s` is
// invalid, since bytes past the end read as 0.
size_t Utf8SequenceAt(std::string_view s, size_t at) {
  const auto byte = [&](size_t k) {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
  };
  const unsigned c = byte(0);
  if (at >= s.size()) return 0;
  if (c < 0x80) return 1;
  // The first continuation byte's range depends on the lead byte.
  size_t n = 0;
  unsigned low = 0x80, high = 0xbf;
  // Leads C0 and C1 would be overlong and are refused; E0 and F0 narrow the second byte against
  // overlongs, ED against surrogates, F4 to stay at or below U+10FFFF, and leads above F4 are
  // refused.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool StatementIsUtf8(const TLoggedStatement& s) {
  return IsUtf8(s.first_line) && IsUtf8(s.message) && IsUtf8(s.start) && IsUtf8(s.finish);
}

size_t ReplaceNotUtf8(std::string& text) {
  // Valid text is left untouched and gives 0.
  if (IsUtf8(text)) return 0;
  std::string out;
  out.reserve(text.size() + 16);
  size_t replaced = 0;
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = Utf8SequenceAt(text, i); n > 0) {
      out.append(text, i, n);
      i += n;
    } else {
      // Each byte that begins no valid sequence becomes the three bytes of U+FFFD and counts once.
      out += "\xef\xbf\xbd";
      ++replaced;
      ++i;
    }
  }
  text = std::move(out);
  return replaced;
}

namespace {

void JsonStamp(std::string& out, const TLogStamp& s) {
  out += "{\"date\":";
  JsonString(out, s.date);
  out += ",\"time\":";
  JsonString(out, s.time);
  out += ",\"iso\":";
  if (s.when) {
    JsonString(out, IsoText(*s.when));
  } else {
    out += "null";
  }
  out += '}';
}

const char* EndName(TLogEnd e, bool still_running) {
  // A run still going overrides the end; the three ends in the middle of writing all read as
  // killed.
  if (still_running) return "still running";
  switch (e) {
    case TLogEnd::kMidLine:
    case TLogEnd::kInListing:
    case TLogEnd::kInRun:
      return "killed";
    case TLogEnd::kBeforeRun:
      return "stopped by a failure report";
    case TLogEnd::kCrash:
      return "crashed";
    case TLogEnd::kStopped:
      return "stopped";
    case TLogEnd::kNone:
      break;
  }
  return "";
}

}  // namespace

std::string StatementJson(const TLoggedStatement& s) {
  std::string out = "{\"number\":" + std::to_string(s.number) + ",\"first_line\":";
  JsonString(out, s.first_line);
  out += ",\"start\":";
  JsonString(out, s.start);
  out += ",\"finish\":";
  if (s.finished) {
    JsonString(out, s.finish);
  } else {
    out += "null";
  }
  out += std::string(",\"failed\":") + (s.failed ? "true" : "false") + ",\"message\":";
  if (s.failed) {
    JsonString(out, s.message);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::string LogReportJsonMembers(const TLogReport& r, bool still_running) {
  std::string out = "\"state\":";
  switch (r.state) {
    case TLogState::kNotALog:
      // A text that is not a log gets only its state.
      return out + "\"not a log\"";
    case TLogState::kComplete:
      out += "\"complete\"";
      break;
    case TLogState::kIncomplete:
      out += "\"incomplete\",\"ends\":";
      // A signal that another process sent stopped the run: no crash.
      JsonString(out, r.end == TLogEnd::kCrash && r.crash_sender != 0 && !still_running
                          ? "stopped"
                          : EndName(r.end, still_running));
      // The crash object keeps the sender, so a stop by another process still names its signal and
      // that process.
      if (r.end == TLogEnd::kCrash && !still_running) {
        out += ",\"crash\":{\"signal\":";
        JsonString(out, r.crash_signal);
        out += ",\"statement\":" + std::to_string(r.crash_statement);
        if (r.crash_sender != 0) out += ",\"from_process\":" + std::to_string(r.crash_sender);
        out += "}";
      }
      if (r.end == TLogEnd::kStopped && !still_running) {
        out += ",\"stop\":{\"signal\":";
        JsonString(out, r.stop_signal);
        out += ",\"statement\":" + std::to_string(r.stop_statement) +
               ",\"during\":" + (r.stop_during ? "true" : "false") +
               ",\"not_run\":" + std::to_string(r.not_run) + "}";
      }
      break;
    case TLogState::kDamaged:
      // A damaged log gives where its damage begins and its loaded and finished line counts, more
      // than one of either being a cause.
      out += "\"damaged\",\"damaged_at_line\":" + std::to_string(r.damaged_at) +
             ",\"loaded_lines\":" + std::to_string(r.loaded_lines) +
             ",\"finished_lines\":" + std::to_string(r.finished_lines);
      break;
  }
  out += ",\"loaded\":";
  JsonStamp(out, r.loaded);
  out += ",\"finished\":";
  if (r.finished) {
    JsonStamp(out, *r.finished);
  } else {
    out += "null";
  }
  out += ",\"listed\":";
  out += r.listed ? std::to_string(*r.listed) : "null";
  out += ",\"ran\":" + std::to_string(r.ran);
  out += ",\"failed\":" + std::to_string(r.failed);
  return out;
}

std::string LogReportJson(const TLogReport& r, bool still_running) {
  std::string out = "{" + LogReportJsonMembers(r, still_running);
  // A text that is not a log gets no statements member.
  if (r.state == TLogState::kNotALog) return out + "}";
  out += ",\"statements\":[";
  for (size_t i = 0; i < r.statements.size(); ++i) {
    if (i > 0) out += ',';
    out += StatementJson(r.statements[i]);
  }
  return out + "]}";
}

}  // namespace korvelin::job
