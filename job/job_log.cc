#include "job/job_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace korvelin::job {
namespace {

constexpr std::string_view kEol = "\r\n";
constexpr std::string_view kLoaded = "Korvelin Loaded... [";
constexpr std::string_view kFinished = "Korvelin Finished... [";
constexpr std::string_view kConnectionBlock = "Reading Connection String:\r\n";
constexpr std::string_view kListing = "\r\nReading ";
constexpr std::string_view kListingTail = " SQL command(s):\r\n==============================\r\n";
constexpr std::string_view kStatementRule = "------------\r\n";
constexpr std::string_view kRunning =
    "\r\nRunning SQL command(s):\r\n==============================\r\n";
constexpr std::string_view kFatal = "\r\n\r\nFatal Error: ";
constexpr std::string_view kFinishRule = "------------------\r\n";

bool Blank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the unsigned number at `text` (at most `max_digits` digits).
bool Number(std::string_view& text, size_t max_digits, int& value) {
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
  if (what.empty() || !text.starts_with(what)) return what.empty();
  text.remove_prefix(what.size());
  return true;
}

// The longest of `names` at the front of `text`, as its 0-based index.
template <size_t N>
bool Name(std::string_view& text, const std::array<std::string, N>& names, int& index) {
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
  size_t split = rest.rfind("] [");
  if (split == std::string_view::npos) return stamp;
  stamp.date = rest.substr(0, split);
  stamp.time = rest.substr(split + 3);
  std::optional<TLocalTime> date = ParseShortDate(s, stamp.date);
  std::optional<TLocalTime> time = ParseLongTime(s, stamp.time);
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
  if (text.starts_with("(") && text.ends_with(")")) text = text.substr(1, text.size() - 2);
  return std::string(text);
}

std::string Lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string FirstLine(std::string_view statement) {
  while (!statement.empty()) {
    size_t end = statement.find_first_of("\r\n");
    std::string_view line = Trim(statement.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    statement.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace

std::optional<TLocalTime> ParseShortDate(const TFormatSettings& s, std::string_view text) {
  TLocalTime t;
  const std::string& p = s.ShortDateFormat;
  bool year = false, month = false, day = false;
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    const int lower = std::tolower(static_cast<unsigned char>(c));
    if (c == '"' || c == '\'') {
      size_t close = p.find(c, i + 1);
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
      ok = Number(text, n <= 2 ? 2 : 4, value);
      t.year = n <= 2 ? 2000 + value : value;
      year = true;
    } else if (n <= 2) {
      ok = Number(text, 2, value);
      (lower == 'd' ? t.day : t.month) = value;
      (lower == 'd' ? day : month) = true;
    } else if (lower == 'm') {
      ok = Name(text, n == 3 ? s.ShortMonthNames : s.LongMonthNames, value);
      t.month = value + 1;
      month = true;
    } else {
      ok = Name(text, n == 3 ? s.ShortDayNames : s.LongDayNames, value);
      t.day_of_week = value;
    }
    if (!ok) return std::nullopt;
  }
  if (!text.empty() || !year || !month || !day) return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return std::nullopt;
  return t;
}

std::optional<TLocalTime> ParseLongTime(const TFormatSettings& s, std::string_view text) {
  TLocalTime t;
  std::optional<bool> pm;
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
  if (s.TwelveHourClock && !marker(s.TimeMarkerFirst)) return std::nullopt;
  if (!Number(text, 2, t.hour) || !Take(text, s.TimeSeparator) || !Number(text, 2, t.minute) ||
      !Take(text, s.TimeSeparator) || !Number(text, 2, t.second) || !text.empty()) {
    return std::nullopt;
  }
  if (pm) {
    if (t.hour < 1 || t.hour > 12) return std::nullopt;
    t.hour = t.hour % 12 + (*pm ? 12 : 0);
  }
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

TLogReport ReadLog(std::string_view b, const TFormatSettings& settings) {
  TLogReport r;
  // The log starts with the loaded line: its writing creates the file anew.
  const std::string_view head = kLoaded;
  if (b.empty()) return r;
  if (!b.starts_with(head)) {
    if (head.starts_with(b)) {
      r.state = TLogState::kIncomplete;
      r.end = TLogEnd::kMidLine;
    }
    return r;
  }
  r.state = TLogState::kIncomplete;
  size_t pos = 0;
  size_t eol = b.find(kEol, pos);
  if (eol == std::string_view::npos) {
    r.end = TLogEnd::kMidLine;
    r.loaded = Stamp(b.substr(pos + kLoaded.size()), settings);
    return r;
  }
  r.loaded = Stamp(b.substr(pos + kLoaded.size(), eol - pos - kLoaded.size()), settings);
  pos = eol + kEol.size();

  // How an incomplete log ends: mid-line, or at a line end in `at`.
  auto ends = [&](TLogEnd at) {
    r.end = b.ends_with(kEol) ? at : TLogEnd::kMidLine;
    return r;
  };

  // The connection string block: six lines and the masked string.
  if (!b.substr(pos).starts_with(std::string(kEol) + std::string(kConnectionBlock))) {
    return ends(TLogEnd::kBeforeRun);
  }
  size_t listing = b.find(kListing, pos + kEol.size() + kConnectionBlock.size());
  // The block's closing rule: the string was read, and cmds.txt was next.
  r.connection_read = b.find("\r\n------------\r\n", pos + kEol.size() + kConnectionBlock.size()) !=
                      std::string_view::npos;
  if (listing == std::string_view::npos) return ends(TLogEnd::kBeforeRun);
  pos = listing + kListing.size();
  std::string_view rest = b.substr(pos);
  int count = 0;
  if (!Number(rest, 9, count) || !rest.starts_with(kListingTail)) {
    // A count cut short, or a statement text that reads like the heading.
    return ends(rest.empty() || std::string_view(kListingTail).starts_with(rest)
                    ? TLogEnd::kInListing
                    : TLogEnd::kBeforeRun);
  }
  r.listed = static_cast<size_t>(count);
  pos = b.size() - rest.size() + kListingTail.size();

  // The listing: each statement between its two rules, found by the heading
  // of the one after it (a statement may hold lines of any kind).
  std::vector<std::string> first_lines;
  // A count that the bytes cannot hold is not reserved for.
  const size_t room = std::min(*r.listed, b.size() / 32);
  first_lines.reserve(room);
  r.statements.reserve(room);
  for (size_t i = 1; i <= *r.listed; ++i) {
    const std::string heading = "\r\nCommand #" + std::to_string(i) + ":\r\n------------\r\n";
    if (!b.substr(pos).starts_with(heading)) return ends(TLogEnd::kInListing);
    pos += heading.size();
    const std::string next =
        i < *r.listed ? "\r\n------------\r\n\r\nCommand #" + std::to_string(i + 1) + ":\r\n"
                      : "\r\n------------\r\n" + std::string(kRunning);
    size_t end = b.find(next, pos);
    if (end == std::string_view::npos) {
      first_lines.push_back(FirstLine(b.substr(pos)));
      return ends(TLogEnd::kInListing);
    }
    first_lines.push_back(FirstLine(b.substr(pos, end - pos)));
    pos = end + kEol.size() + kStatementRule.size();
  }
  if (!b.substr(pos).starts_with(kRunning)) return ends(TLogEnd::kInListing);
  pos += kRunning.size();

  // The run: start, a failure perhaps, finish and its rule.
  for (size_t i = 1; i <= *r.listed; ++i) {
    const std::string number = std::to_string(i);
    const std::string start = "\r\n--- Start #" + number + " ";
    if (!b.substr(pos).starts_with(start)) return ends(TLogEnd::kInRun);
    TLoggedStatement& st = r.statements.emplace_back();
    st.number = i;
    st.first_line = first_lines[i - 1];
    pos += start.size();
    eol = b.find(kEol, pos);
    st.start = RunStamp(b.substr(pos, eol == std::string_view::npos ? b.size() - pos : eol - pos));
    if (eol == std::string_view::npos) return ends(TLogEnd::kInRun);
    pos = eol;
    const std::string finish = "\r\n\r\n--- Finish #" + number + " ";
    size_t end = b.find(finish, pos);
    if (b.substr(pos).starts_with(kFatal)) {
      st.failed = true;
      ++r.failed;
      const size_t from = pos + kFatal.size();
      std::string_view message =
          b.substr(from, end == std::string_view::npos ? b.size() - from : end - from);
      while (end == std::string_view::npos && message.ends_with(kEol)) message.remove_suffix(2);
      st.message = Lines(message);
    } else if (end != pos) {
      return ends(TLogEnd::kInRun);
    }
    if (end == std::string_view::npos) return ends(TLogEnd::kInRun);
    pos = end + finish.size();
    eol = b.find(kEol, pos);
    st.finish = RunStamp(b.substr(pos, eol == std::string_view::npos ? b.size() - pos : eol - pos));
    if (eol == std::string_view::npos) {
      st.finish.clear();
      return ends(TLogEnd::kInRun);
    }
    st.finished = true;
    pos = eol + kEol.size();
    if (!b.substr(pos).starts_with(kFinishRule)) return ends(TLogEnd::kInRun);
    pos += kFinishRule.size();
  }

  const std::string closing = std::string(kEol) + std::string(kFinished);
  if (!b.substr(pos).starts_with(closing)) return ends(TLogEnd::kInRun);
  pos += closing.size();
  eol = b.find(kEol, pos);
  if (eol == std::string_view::npos) return ends(TLogEnd::kInRun);
  r.finished = Stamp(b.substr(pos, eol - pos), settings);
  r.state = TLogState::kComplete;
  r.end = TLogEnd::kNone;
  return r;
}

namespace {

void JsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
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
    } else {
      // A whole UTF-8 sequence is copied; any other byte is read as Latin-1.
      size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
      bool ok = n > 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k)
        ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (ok) {
        out.append(s.substr(i, n));
        i += n - 1;
      } else {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      }
    }
  }
  out += '"';
}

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
  if (still_running) return "still running";
  switch (e) {
    case TLogEnd::kMidLine:
      return "killed";
    case TLogEnd::kBeforeRun:
      return "stopped by a failure report";
    case TLogEnd::kInListing:
    case TLogEnd::kInRun:
      return "killed";
    case TLogEnd::kNone:
      break;
  }
  return "";
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  JsonString(out, text);
}

std::string LogReportJson(const TLogReport& r, bool still_running) {
  std::string out = "{\"state\":";
  switch (r.state) {
    case TLogState::kNotALog:
      return out + "\"not a log\"}";
    case TLogState::kComplete:
      out += "\"complete\"";
      break;
    case TLogState::kIncomplete:
      out += "\"incomplete\",\"ends\":";
      JsonString(out, EndName(r.end, still_running));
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
  out += ",\"ran\":" + std::to_string(r.statements.size());
  out += ",\"failed\":" + std::to_string(r.failed);
  out += ",\"statements\":[";
  for (size_t i = 0; i < r.statements.size(); ++i) {
    const TLoggedStatement& s = r.statements[i];
    if (i > 0) out += ',';
    out += "{\"number\":" + std::to_string(s.number) + ",\"first_line\":";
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
  }
  out += "]}";
  return out;
}

}  // namespace korvelin::job
