// The picture of how a job has been going that `korvelin-job report`
// writes: one self-contained HTML page (inline CSS and SVG, no script, no
// font, image or style from elsewhere) of the archived runs, the last run's
// statements as a timeline, and the statements whose time grew most.
// Pure: the runs' facts go in, the page comes out. The parts that gather
// the facts from the statements as a log reader gives them hold a bounded
// amount whatever the number of statements: the timeline at most a fixed
// number of bars (neighbours merged), the slowest ten, the first failures.
// Every text that comes from a log is HTML-escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "job/job_history.h"
#include "job/job_log.h"
#include "platform/format_settings.h"

namespace korvelin::job {

// `text` with &, <, >, " and ' written as references, and control
// characters (but tab and line feed) as blanks: fit for an element's text
// and an attribute's value.
std::string HtmlEscape(std::string_view text);

// One statement of a run with its times: seconds since the run's loaded
// line (since its first statement's start until SetLoaded), from stamps of
// one-second resolution, so that start == finish for most.
struct TStatementTime {
  size_t number = 0;
  std::string first_line;  // cut to kFirstLineCap bytes
  double start = 0, finish = 0;
  bool failed = false;
  std::string message;  // the failure's, cut
};
inline constexpr size_t kFirstLineCap = 160;

// A bar of the timeline: one statement, or neighbours merged when the run
// has more than the timeline shows.
struct TTimelineBar {
  size_t first = 0, last = 0;  // statement numbers
  double start = 0, finish = 0;
  size_t failed = 0;
  std::string first_line;  // the first statement's, when the bar is one
};

// What the report shows of the last run.
struct TLastRun {
  std::int64_t start = 0;  // the archive's start (UTC)
  std::string state;       // as the history names it
  std::optional<size_t> listed;
  size_t ran = 0, failed = 0;
  double seconds = 0;  // from the loaded line to the last stamp read
  std::vector<TTimelineBar> bars;
  std::vector<TStatementTime> slowest;   // the slowest first
  std::vector<TStatementTime> failures;  // the first ones, in order
  size_t failures_left_out = 0;
};

// A statement whose time grew over the archived runs: matched by its
// number and its first line's fingerprint.
struct TGrowth {
  size_t number = 0;
  std::string first_line;
  std::int64_t before = 0, after = 0;  // seconds: the first run that has it, the last run
  std::int64_t first_start = 0;        // that first run's start (UTC)
  size_t runs = 0;                     // runs in which it was matched, the last one among them
};

struct TReportData {
  std::string job;     // the job folder's name
  std::string folder;  // its path, as given
  std::int64_t made = 0;
  std::vector<TRunSummary> runs;  // oldest first
  size_t left_out = 0;            // older runs archived but not shown
  std::optional<TLastRun> last;
  std::string last_problem;  // why there is no last run's timeline, when there is none
  std::vector<TGrowth> grown;
  size_t compared = 0;  // the runs that the growth was looked for in
};

// The most runs a page shows: the newest.
inline constexpr size_t kReportRuns = 1000;

// The page, valid UTF-8: a byte of the texts that is not part of a UTF-8
// sequence becomes U+FFFD, and a note under the heading counts them.
std::string ReportHtml(const TReportData& d);

// Reads the statements of one run as a log reader gives them (each
// finished statement, then the one not finished, if any), with their
// one-second stamps read with the run's regional settings: what a summary
// keeps of their times and, when asked, the last run's timeline.
class TRunTimes {
 public:
  // `timeline`: keep the bars, the slowest and the failures too.
  TRunTimes(const TFormatSettings& settings, bool timeline, size_t max_bars = 1200);

  void Add(const TLoggedStatement& s);
  // The seconds from the loaded line to the first statement's start.
  void SetLoaded(const TLogStamp& loaded);

  std::uint64_t Listing() const { return listing_; }
  const std::vector<TTimedStatement>& Timed() const { return timed_; }
  // The first lines of the timed statements (kept with the timeline only).
  const std::unordered_map<size_t, std::string>& TimedFirstLines() const {
    return timed_first_lines_;
  }
  // The last run, its statements' part (the rest is the caller's).
  TLastRun Last() const;

 private:
  std::optional<double> Clock(const std::string& stamp);
  void Merge();

  TFormatSettings settings_;
  bool timeline_;
  size_t max_bars_;
  std::optional<int> first_stamp_;  // seconds of the day
  int last_stamp_ = 0;
  std::int64_t days_ = 0;
  double offset_ = 0, last_time_ = 0;
  std::uint64_t listing_ = kEmptyListingHash;
  std::vector<TTimedStatement> timed_;
  std::unordered_map<size_t, std::string> timed_first_lines_;
  std::vector<TTimelineBar> bars_;
  size_t per_bar_ = 1;  // statements a bar holds
  std::vector<TStatementTime> slowest_, failures_;
  size_t failures_left_out_ = 0;
};

// The seconds of the day of a statement's start or finish stamp as the run
// writes it; none when the text is not one.
std::optional<int> RunStampSeconds(const TFormatSettings& settings, std::string_view text);

// Finds the statements of the last run whose time grew most: give the last
// run's timed statements, then each earlier run, oldest first.
class TGrowthFinder {
 public:
  // `first_lines`: the first lines of the last run's timed statements, by
  // number (those the table names; others are named by number alone).
  TGrowthFinder(const TRunSummary& last, std::unordered_map<size_t, std::string> first_lines);
  // An earlier run: a statement with a time in it matches when its first
  // line's fingerprint is the last run's; one without took under a second,
  // which is known only where the run's listing fingerprint is the last
  // run's (the same statements, in the same order).
  void AddEarlier(const TRunSummary& run);
  std::vector<TGrowth> Top(size_t n) const;
  size_t Compared() const { return compared_; }

 private:
  struct TCandidate {
    TTimedStatement last;
    std::optional<std::int64_t> before;
    std::int64_t first_start = 0;
    size_t runs = 1;
  };
  std::optional<std::uint64_t> listing_;
  std::unordered_map<size_t, TCandidate> candidates_;
  std::unordered_map<size_t, std::string> first_lines_;
  size_t compared_ = 0;
};

}  // namespace korvelin::job
