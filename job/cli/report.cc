// `korvelin-job report [-o FILE] DIR`: one self-contained HTML page of the
// runs archived in DIR/runs/ and the last run's statements, written to
// FILE (report.html in the current folder by default, - for standard
// output). Exit codes: 0 written, 2 nothing to report or a file could not
// be read or written, 4 usage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_folder.h"
#include "job/job_history.h"
#include "job/job_log.h"
#include "job/job_new_files.h"
#include "job/job_report.h"
#include "job/run_archive.h"
#include "job/running.h"
#include "platform/format_settings.h"
#include "platform/replaced_file.h"

namespace korvelin::job {

// `report`: the page of the archived runs. The newest log is read whole
// for its timeline; the other runs by their summaries, one at a time (a
// run without the statements' times in its summary by its log).
int Report(const TArgs& args) {
  std::string dir, output = "report.html";
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
      if (value.empty()) throw std::invalid_argument("-o needs a file (- for standard output)");
      output = value;
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (dir.empty()) throw std::invalid_argument(kNoFolder);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "korvelin-job: report: %s\n", message.c_str());
    return kExitUnreadable;
  };
  if (std::string why = FolderProblem(dir); !why.empty()) return fail(why);
  const std::string runs = JoinPath(dir, kRunsFolder);
  std::vector<std::string> stems = ArchivesNewestFirst(FolderEntries(runs));
  if (stems.empty()) {
    return fail("no archived run in " + runs + " (korvelin-job run archives each run there)");
  }
  TReportData d;
  // The page and what it holds stay bounded however many runs are kept.
  if (stems.size() > kReportRuns) {
    d.left_out = stems.size() - kReportRuns;
    stems.resize(kReportRuns);
  }
  std::reverse(stems.begin(), stems.end());
  d.job = FolderName(dir);
  const std::string full = FullFolderPath(dir);
  d.folder = PathText(full.empty() ? dir : full);
  d.made = static_cast<std::int64_t>(std::time(nullptr));

  // The last run, from its log: the timeline, and its statements' times.
  const std::string& newest = stems.back();
  const std::int64_t newest_start = ArchiveStart(newest + ".log").value_or(0);
  std::optional<TRunSummary> newest_summary = ReadSummaryFile(runs, newest);
  TRunTimes times(FormatSettings(), true);
  TLogReport r;
  std::optional<TRunSummary> last =
      SummaryFromLog(JoinPath(runs, (newest + ".log").c_str()), newest_start, &times, &r);
  if (last && r.state != TLogState::kNotALog) {
    TLastRun l = times.Last();
    l.start = newest_start;
    l.state = StateName(r.state);
    l.listed = r.listed;
    l.ran = r.ran;
    l.failed = r.failed;
    if (std::optional<double> logged = LoggedSeconds(r)) l.seconds = std::max(l.seconds, *logged);
    d.last = std::move(l);
  } else {
    d.last_problem = "The last run's log, " + PathText(JoinPath(runs, (newest + ".log").c_str())) +
                     (last ? ", is not a log of korvelin." : ", cannot be read.");
    last = newest_summary;
  }
  std::optional<TGrowthFinder> growth;
  if (last) growth.emplace(*last, times.TimedFirstLines());

  for (size_t i = 0; i < stems.size(); ++i) {
    const bool is_last = i + 1 == stems.size();
    std::optional<TRunSummary> s = is_last ? newest_summary : ReadSummaryFile(runs, stems[i]);
    if (!is_last && (!s || !s->listing)) {
      // No times in the summary (or none at all): the log tells them.
      TRunTimes earlier(FormatSettings(), false);
      std::optional<TRunSummary> read =
          SummaryFromLog(JoinPath(runs, (stems[i] + ".log").c_str()),
                         ArchiveStart(stems[i] + ".log").value_or(0), &earlier);
      if (s && read) {
        s->listing = read->listing;
        s->timed = std::move(read->timed);
      } else if (read) {
        s = std::move(read);
      }
    }
    if (!s && is_last) s = last;
    if (!s) continue;
    if (!is_last && growth) growth->AddEarlier(*s);
    // Only the facts the runs' chart shows are kept.
    s->timed.clear();
    s->timed.shrink_to_fit();
    d.runs.push_back(std::move(*s));
  }
  if (growth) {
    d.grown = growth->Top(10);
    d.compared = growth->Compared();
  }
  if (d.runs.empty()) return fail("no archived run in " + runs + " can be read");
  if (const std::string input = output == "-" ? "" : JobFileAt(output, dir); !input.empty()) {
    return fail(output + " is " + input + " itself (the same file): nothing written");
  }
  const std::string html = ReportHtml(d);
  if (output == "-") {
    const bool written = std::fwrite(html.data(), 1, html.size(), stdout) == html.size();
    if (std::fflush(stdout) != 0 || !written) return fail("standard output cannot be written");
    return kExitClean;
  }
  if (std::string why = WriteFileWhole(output, html); !why.empty()) {
    return fail(output + " cannot be written: " + why);
  }
  return kExitClean;
}

}  // namespace korvelin::job
