/*
 * Builds the texts a job's run archive needs, from values alone: archive names from a run's start
 * in UTC and back, the archives to drop or show, the summary file's key=value text and its parser,
 * and the JSON, history-table, metrics and live progress lines. A run's log and its summary share
 * a stem, so a folder's names are first reduced to sorted, unique stems before any are chosen. A
 * report from the log reader feeds SummaryOf. SummaryText writes the result and ParseSummary reads
 * it back for SummaryJson and HistoryLine.
 */
#include "job/job_history.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace korvelin::job {
namespace {

constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kSummarySuffix = ".summary";

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts the leap day last, so the day of the year below needs no
  // leap test; January and February belong to the year before.
  y -= m <= 2;
  // Floor division for negative years, so each 400-year era starts at a multiple of 400 and yoe
  // stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: splits the count into 400-year eras, then the year of the era, the
// March-based day of that year and the month, moving January and February on to the next calendar
// year.
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

std::string UtcPicture(std::int64_t t, char time_separator) {
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: for t
  // = -1, days 0 and rest -1 become days -1 and rest 86399, the last second of the day before.
  std::int64_t days = t / 86400, rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y, m, d;
  CivilFromDays(days, y, m, d);
  char buffer[48];
  // The separator goes only between hours, minutes and seconds: ':' for display, '-' for file
  // names, the form ArchiveStart expects.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d%c%02d%c%02dZ", y, m, d,
                static_cast<int>(rest / 3600), time_separator, static_cast<int>(rest / 60 % 60),
                time_separator, static_cast<int>(rest % 60));
  return buffer;
}

// A log or summary name yields its stem only when that stem plus ".log" parses as an archive name,
// so other files in the folder are passed over.
std::optional<std::string_view> StemOf(std::string_view name) {
  for (std::string_view suffix : {kLogSuffix, kSummarySuffix}) {
    if (name.ends_with(suffix)) {
      std::string_view stem = name.substr(0, name.size() - suffix.size());
      if (ArchiveStart(std::string(stem) + std::string(kLogSuffix))) return stem;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Stems(const std::vector<std::string>& names) {
  std::vector<std::string> stems;
  for (const std::string& n : names) {
    if (std::optional<std::string_view> s = StemOf(n)) stems.emplace_back(*s);
  }
  // The names are their start in UTC with fixed-width fields: their order
  // is the order in time.
  std::sort(stems.begin(), stems.end());
  // A run with both its log and its summary gives its stem twice; only one is kept.
  stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
  return stems;
}

std::string Seconds(double s) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", s);
  return buffer;
}

std::string Duration(double s) {
  // Rounds to whole seconds and lets hours grow without limit: 3725.4 gives 3725, printed
  // "1:02:05".
  const auto total = static_cast<long long>(s + 0.5);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                total % 60);
  return buffer;
}

// Escapes a label value for the metrics text: backslash, double quote and line feed get a
// backslash, and every other byte is copied.
std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Cuts `text` to `width` columns, a UTF-8 sequence taken as one.
std::string Cut(const std::string& text, size_t width) {
  size_t columns = 0, i = 0;
  while (i < text.size()) {
    // A byte that is not 10xxxxxx starts a character, and the cut falls at the start of the
    // character past `width`, so continuation bytes stay with their lead: width 2 keeps "h", 0xc3
    // and 0xa9 of "h\xc3\xa9llo".
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (columns == width) break;
      ++columns;
    }
    ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::string UtcText(std::int64_t unix_seconds) {
  return UtcPicture(unix_seconds, ':');
}

std::string ArchiveStem(std::int64_t unix_seconds) {
  return UtcPicture(unix_seconds, '-');
}

std::optional<std::int64_t> ArchiveStart(std::string_view name) {
  // 2026-12-17T02-30-05Z.log
  constexpr std::string_view picture = "dddd-dd-ddTdd-dd-ddZ.log";
  // Fixed width: every digit slot must hold a digit and every other byte must equal the picture's,
  // so no other form is taken.
  if (name.size() != picture.size()) return std::nullopt;
  int fields[6] = {};
  int field = 0;
  for (size_t i = 0; i < picture.size(); ++i) {
    if (picture[i] == 'd') {
      if (name[i] < '0' || name[i] > '9') return std::nullopt;
      fields[field] = fields[field] * 10 + (name[i] - '0');
    } else {
      if (name[i] != picture[i]) return std::nullopt;
      // A separator between two digit slots ends a field, so the six runs of digits fill year,
      // month, day, hour, minute and second in turn; the 'Z' before ".log" ends none.
      if (i + 1 < picture.size() && picture[i + 1] == 'd' && i > 0 && picture[i - 1] == 'd') {
        ++field;
      }
    }
  }
  // Day 31 is let through for every month, and second 60 for a leap second; an overlong day runs
  // on into the next month through the day count.
  if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > 31 || fields[3] > 23 ||
      fields[4] > 59 || fields[5] > 60) {
    return std::nullopt;
  }
  return DaysFromCivil(fields[0], static_cast<unsigned>(fields[1]),
                       static_cast<unsigned>(fields[2])) *
             86400 +
         fields[3] * 3600 + fields[4] * 60 + fields[5];
}

std::vector<std::string> ArchivesToRemove(const std::vector<std::string>& names, size_t keep) {
  std::vector<std::string> stems = Stems(names);
  // Nothing goes when at most `keep` archives exist; with 5 stems and keep 2, the first 3, the
  // oldest, are returned.
  if (stems.size() <= keep) return {};
  stems.resize(stems.size() - keep);
  return stems;
}

std::vector<std::string> ArchivesNewestFirst(const std::vector<std::string>& names) {
  std::vector<std::string> stems = Stems(names);
  std::reverse(stems.begin(), stems.end());
  return stems;
}

double SecondsBetween(const TLocalTime& a, const TLocalTime& b) {
  auto seconds = [](const TLocalTime& t) {
    // Both times go through one day count, so the difference holds across months and years; the
    // clock fields are used as they are, with no zone or daylight offset.
    return static_cast<double>(
        DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
            86400 +
        t.hour * 3600 + t.minute * 60 + t.second);
  };
  return seconds(b) - seconds(a);
}

std::optional<double> LoggedSeconds(const TLogReport& r) {
  // A stamp's `when` is set only when both its date and its time parsed, so one unreadable stamp
  // gives no duration.
  if (!r.loaded.when || !r.finished || !r.finished->when) return std::nullopt;
  return SecondsBetween(*r.loaded.when, *r.finished->when);
}

std::string StateName(TLogState s) {
  switch (s) {
    case TLogState::kNotALog:
      return "not a log";
    case TLogState::kComplete:
      return "complete";
    case TLogState::kIncomplete:
      return "incomplete";
    case TLogState::kDamaged:
      return "damaged";
  }
  return "";
}

TRunSummary SummaryOf(const TLogReport& r, std::int64_t start, std::optional<double> seconds,
                      std::optional<int> exit_code) {
  TRunSummary s;
  s.start = start;
  s.seconds = seconds;
  s.state = StateName(r.state);
  s.listed = r.listed;
  s.ran = r.ran;
  s.failed = r.failed;
  s.exit_code = exit_code;
  return s;
}

std::uint64_t FirstLineHash(std::string_view first_line) {
  // FNV-1a: each byte is xored in and then multiplied by the FNV 64-bit prime, starting from
  // kEmptyListingHash, so an empty line hashes to that value.
  std::uint64_t h = kEmptyListingHash;
  for (char c : first_line) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

void AddToListingHash(std::uint64_t& listing, std::uint64_t first_line_hash) {
  // Folds in the line's hash byte by byte, lowest byte first: the listing hash is FNV-1a over the
  // little-endian bytes of the lines' hashes in the order they are added, so that order changes
  // the result.
  for (int i = 0; i < 8; ++i) {
    listing ^= (first_line_hash >> (8 * i)) & 0xff;
    listing *= 1099511628211ull;
  }
}

std::string SummaryText(const TRunSummary& s) {
  std::string out = "start=" + std::to_string(s.start) + "\n";
  // Optional fields are written only when set; the timed statements come last, one line each, in
  // the form the parser's statement branch reads.
  if (s.seconds) out += "seconds=" + Seconds(*s.seconds) + "\n";
  out += "state=" + s.state + "\n";
  if (s.listed) out += "listed=" + std::to_string(*s.listed) + "\n";
  out += "ran=" + std::to_string(s.ran) + "\nfailed=" + std::to_string(s.failed) + "\n";
  if (s.exit_code) out += "exit_code=" + std::to_string(*s.exit_code) + "\n";
  char buffer[80];
  if (s.listing) {
    // Sixteen zero-padded hex digits, read back with base 16.
    std::snprintf(buffer, sizeof buffer, "listing=%016" PRIx64 "\n", *s.listing);
    out += buffer;
  }
  for (const TTimedStatement& t : s.timed) {
    std::snprintf(buffer, sizeof buffer, "statement=%zu %" PRId64 " %016" PRIx64 "\n", t.number,
                  t.seconds, t.first_line_hash);
    out += buffer;
  }
  return out;
}

std::optional<TRunSummary> ParseSummary(std::string_view text) {
  TRunSummary s;
  bool start = false;
  while (!text.empty()) {
    // A last line without a line feed is taken whole; a final line feed just ends the loop, but a
    // blank line elsewhere has no '=' and rejects the text.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
    char* stop = nullptr;
    // The state is kept as any text; only its emptiness is checked at the end.
    if (key == "state") {
      s.state = value;
      continue;
    }
    if (key == "statement") {
      // "NUMBER SECONDS HASH"
      TTimedStatement& t = s.timed.emplace_back();
      const char* at = value.c_str();
      t.number = static_cast<size_t>(std::strtoull(at, &stop, 10));
      // Each of the three fields must be non-empty and followed by exactly one blank, the hash by
      // the end of the value.
      if (stop == at || *stop != ' ') return std::nullopt;
      at = stop + 1;
      t.seconds = std::strtoll(at, &stop, 10);
      if (stop == at || *stop != ' ') return std::nullopt;
      at = stop + 1;
      t.first_line_hash = std::strtoull(at, &stop, 16);
      if (stop == at || *stop != '\0') return std::nullopt;
      continue;
    }
    if (key == "listing") {
      s.listing = std::strtoull(value.c_str(), &stop, 16);
    } else if (key == "seconds") {
      s.seconds = std::strtod(value.c_str(), &stop);
    } else {
      const long long n = std::strtoll(value.c_str(), &stop, 10);
      if (key == "start") {
        s.start = n;
        start = true;
      } else if (key == "listed") {
        s.listed = static_cast<size_t>(n);
      } else if (key == "ran") {
        s.ran = static_cast<size_t>(n);
      } else if (key == "failed") {
        s.failed = static_cast<size_t>(n);
      } else if (key == "exit_code") {
        s.exit_code = static_cast<int>(n);
      } else {
        // Unknown keys skip the check below, so their values may hold anything.
        continue;
      }
    }
    // A known numeric key must have a value read whole: "ran=7x" or "ran=" rejects the summary.
    if (value.empty() || stop == nullptr || *stop != '\0') return std::nullopt;
  }
  if (!start || s.state.empty()) return std::nullopt;
  return s;
}

std::string SummaryJson(const TRunSummary& s) {
  std::string out = "{\"start\":";
  JsonString(out, UtcText(s.start));
  out += ",\"seconds\":" + (s.seconds ? Seconds(*s.seconds) : std::string("null"));
  out += ",\"state\":";
  JsonString(out, s.state);
  out += ",\"listed\":" + (s.listed ? std::to_string(*s.listed) : std::string("null"));
  out += ",\"ran\":" + std::to_string(s.ran) + ",\"failed\":" + std::to_string(s.failed);
  // Any state but "complete" counts as incomplete, a damaged log included.
  out += std::string(",\"incomplete\":") + (s.state == "complete" ? "false" : "true");
  out += ",\"exit_code\":" + (s.exit_code ? std::to_string(*s.exit_code) : std::string("null"));
  return out + "}";
}

std::string HistoryHeading() {
  return "start                 duration  statements    failed  incomplete";
}

std::string HistoryLine(const TRunSummary& s) {
  char buffer[160];
  const std::string statements =
      std::to_string(s.ran) + (s.listed ? "/" + std::to_string(*s.listed) : std::string());
  std::snprintf(buffer, sizeof buffer, "%-20s  %8s  %10s  %8zu  %s", UtcText(s.start).c_str(),
                s.seconds ? Duration(*s.seconds).c_str() : "?", statements.c_str(), s.failed,
                s.state == "complete" ? "no" : ("yes (" + s.state + ")").c_str());
  return buffer;
}

std::string MetricsText(const TRunMetrics& m) {
  const std::string label = "{job_name=\"" + LabelValue(m.job_name) + "\"} ";
  std::string out;
  // Each metric is a HELP line, a TYPE line marking it a gauge, and the sample carrying the
  // job_name label.
  auto metric = [&](const char* name, const char* help, const std::string& value) {
    out += std::string("# HELP korvelin_job_last_run_") + name + " " + help + "\n";
    out += std::string("# TYPE korvelin_job_last_run_") + name + " gauge\n";
    out += std::string("korvelin_job_last_run_") + name + label + value + "\n";
  };
  metric("start_timestamp_seconds", "Start of the job's last run, in seconds since the epoch.",
         std::to_string(m.start));
  metric("end_timestamp_seconds", "End of the job's last run, in seconds since the epoch.",
         std::to_string(m.end));
  metric("duration_seconds", "How long the job's last run took.", Seconds(m.seconds));
  // Without a listed count, the statements started stand in for the total.
  metric("statements", "Statements the last run listed.", std::to_string(m.listed.value_or(m.ran)));
  metric("statements_ran", "Statements the last run started.", std::to_string(m.ran));
  metric("statements_failed", "Statements of the last run that failed.", std::to_string(m.failed));
  metric("complete", "1 when the last run's log is complete, 0 when not.", m.complete ? "1" : "0");
  metric("exit_code",
         "The exit code of korvelin-job run: 0 clean, 1 failed statements, 2 incomplete, 3 no log.",
         std::to_string(m.exit_code));
  return out;
}

std::string ProgressLine(const TLogReport& r, double running_seconds, double elapsed_seconds,
                         size_t width) {
  // The last statement counts as running when it has no finish line; ran counts it as started, so
  // it is left out of the done count: ran 3, last unfinished, listed 10 reads "2 of 10 done".
  const bool running = r.ran > 0 && !r.statements.back().finished;
  std::string line = "korvelin: " + std::to_string(running ? r.ran - 1 : r.ran);
  line += r.listed ? " of " + std::to_string(*r.listed) : std::string();
  line += " done, " + std::to_string(r.failed) + " failed, " + Duration(elapsed_seconds);
  if (running) {
    const TLoggedStatement& s = r.statements.back();
    line += "; #" + std::to_string(s.number) + " running " + Duration(running_seconds) + ": " +
            s.first_line;
  }
  // The cut comes last, so a long first line of the running statement is what gets shortened.
  return Cut(line, width);
}

}  // namespace korvelin::job
