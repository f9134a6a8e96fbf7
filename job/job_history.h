// The archive of a job's finished runs that `korvelin-job run` keeps in
// DIR/runs/, and what is told from it: the archived logs' names (the run's
// start in UTC), which of them go when only the newest N are kept, the
// one-line summary kept beside each log so that `log --history` need not
// read the logs again, the live progress line, and the last run's facts
// in the Prometheus text format. Pure: no file is touched here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/job_log.h"

namespace korvelin::job {

inline constexpr const char* kRunsFolder = "runs";
// `run`'s own lock in the runs folder: one `run` of a job at a time.
inline constexpr const char* kRunLockFile = ".run.lock";

// "2026-12-17T02-30-05Z.log" for a start of `unix_seconds` (UTC); the
// summary beside it is "2026-12-17T02-30-05Z.summary".
std::string ArchiveStem(std::int64_t unix_seconds);
// The start of an archive's file name; none for any other name.
std::optional<std::int64_t> ArchiveStart(std::string_view name);
// "2026-12-17T02:30:05Z".
std::string UtcText(std::int64_t unix_seconds);

// The stems of the archives among `names` (logs and summaries, any order)
// that go when the newest `keep` are kept: the oldest, oldest first.
std::vector<std::string> ArchivesToRemove(const std::vector<std::string>& names, size_t keep);
// The archives' stems among `names`, newest first.
std::vector<std::string> ArchivesNewestFirst(const std::vector<std::string>& names);

// A statement of a run that took a second or more by its stamps, kept in
// the summary so that the report can compare runs without their logs.
struct TTimedStatement {
  size_t number = 0;
  std::int64_t seconds = 0;
  std::uint64_t first_line_hash = 0;  // FirstLineHash of its first line
};

// A 64-bit fingerprint (FNV-1a) of a statement's first line; and the
// fingerprint of a list of them, each added in turn to `listing`.
std::uint64_t FirstLineHash(std::string_view first_line);
void AddToListingHash(std::uint64_t& listing, std::uint64_t first_line_hash);
inline constexpr std::uint64_t kEmptyListingHash = 14695981039346656037ull;

// One archived run, as the history lists it.
struct TRunSummary {
  std::int64_t start = 0;         // Unix time, UTC
  std::optional<double> seconds;  // how long it took; none when not known
  std::string state;              // complete, incomplete, damaged, not a log
  std::optional<size_t> listed;
  size_t ran = 0, failed = 0;
  std::optional<int> exit_code;  // what `run` exited with, when it made the summary
  // The statements' times (none in a summary of an older `run`): the
  // fingerprint of the first lines of the statements that finished, in
  // order, and those of them that took a second or more, in order.
  std::optional<std::uint64_t> listing;
  std::vector<TTimedStatement> timed;
};

// Seconds from `a` to `b`, both local times of one day's clock (no time
// zone change between them is seen).
double SecondsBetween(const TLocalTime& a, const TLocalTime& b);
// How long a run took by its loaded and finished stamps; none when one of
// them is missing or does not read.
std::optional<double> LoggedSeconds(const TLogReport& r);

// The summary of a run from its report; `seconds` as measured by `run`.
TRunSummary SummaryOf(const TLogReport& r, std::int64_t start, std::optional<double> seconds,
                      std::optional<int> exit_code);
std::string StateName(TLogState s);
// The summary file's text ("key=value" lines, the timed statements last as
// "statement=NUMBER SECONDS HASH") and back; none when the text is not one.
// Keys it does not know are passed over (a newer `run` may add some).
std::string SummaryText(const TRunSummary& s);
std::optional<TRunSummary> ParseSummary(std::string_view text);
std::string SummaryJson(const TRunSummary& s);
// One line of `log --history`: start, duration, statements, failed,
// incomplete.
std::string HistoryLine(const TRunSummary& s);
std::string HistoryHeading();

// The last run's facts for node_exporter's textfile collector and a
// Pushgateway, each with the job's name (metrics_push.h says what it may
// be) as the label `job_name`.
struct TRunMetrics {
  std::string job_name;
  std::int64_t start = 0, end = 0;  // Unix time
  double seconds = 0;
  std::optional<size_t> listed;
  size_t ran = 0, failed = 0;
  bool complete = false;
  int exit_code = 0;  // `run`'s own, as `log` gives it
};
std::string MetricsText(const TRunMetrics& m);

// The live line: statements done of the total, failures so far, the one
// running now and for how long, the time since the start; cut to `width`
// columns (UTF-8 sequences kept whole).
std::string ProgressLine(const TLogReport& r, double running_seconds, double elapsed_seconds,
                         size_t width);

}  // namespace korvelin::job
