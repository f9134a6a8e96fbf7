// `korvelin-job run [--quiet] [--json] [--keep N] [--metrics FILE]
// [--push URL] [--job-name NAME] [--log-to-stdout] DIR`: the job's program
// started in DIR as cron would start it, waited for (a progress line on a
// terminal, or each log line on standard output), its log archived in
// DIR/runs/ with a summary (the newest N kept), then reported as `log`
// reports it; the metrics written to FILE or pushed to a Pushgateway.
// Exit codes: those of log; 2 also when a run of the job is going on,
// 3 also when the job folder cannot be written (nothing started), 4 usage,
// 6 the run went well but its archive, summary or metrics were not kept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "job/cli/log.h"
#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_folder.h"
#include "job/job_history.h"
#include "job/job_new_files.h"
#include "job/log_echo.h"
#include "job/log_texts.h"
#include "job/metrics_push.h"
#include "job/progress_line.h"
#include "job/run_archive.h"
#include "job/run_guard.h"
#include "job/running.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/job_lock.h"
#include "platform/replaced_file.h"
#include "run/input_files.h"

namespace korvelin::job {

int RunJob(const TArgs& args) {
  TLogOptions o;
  size_t keep = 30;
  std::string dir, metrics;
  bool options_done = false;
  std::optional<TPushAddress> push;
  std::optional<std::string> job_name;
  bool log_to_stdout = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (args[i] == "--json") {
      o.json = true;
    } else if (args[i] == "--log-to-stdout") {
      log_to_stdout = true;
    } else if (OptionValue(args, i, "--push", value)) {
      std::string why;
      push = ParsePushAddress(value, why);
      if (!push) throw std::invalid_argument("--push: " + why);
    } else if (OptionValue(args, i, "--job-name", value)) {
      job_name = value;
    } else if (args[i] == "--quiet" || args[i] == "-q") {
      o.quiet = true;
    } else if (OptionValue(args, i, "--keep", value)) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || n > 1000000) {
        throw std::invalid_argument("--keep needs a number of runs (0 to 1000000)");
      }
      keep = static_cast<size_t>(n);
    } else if (OptionValue(args, i, "--metrics", value)) {
      if (value.empty()) throw std::invalid_argument("--metrics needs a file");
      metrics = value;
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (dir.empty()) throw std::invalid_argument(kNoFolder);
  if (log_to_stdout && o.json) {
    throw std::invalid_argument("--log-to-stdout and --json would both write standard output");
  }
  if (job_name) {
    if (std::string why = JobNameProblem(*job_name); !why.empty()) {
      throw std::invalid_argument("--job-name: " + why);
    }
  }
  auto fail = [](int code, const std::string& message) {
    std::fprintf(stderr, "korvelin-job: run: %s\n", message.c_str());
    return code;
  };
  if (std::string why = FolderProblem(dir); !why.empty()) return fail(kLogNone, why);
  if (const std::string input = metrics.empty() ? "" : JobFileAt(metrics, dir); !input.empty()) {
    return fail(kLogNone, "--metrics " + metrics + " is " + input +
                              " itself (the same file): nothing started");
  }
  if (!job_name) {
    job_name = FolderName(dir);
    if (std::string why = JobNameProblem(*job_name); !why.empty() && (push || !metrics.empty())) {
      return fail(kExitUsage, "the job folder's name cannot name the job in its metrics (" + why +
                                  "): give one with --job-name");
    }
  }
  // By its full path, in the job folder as the cron line and the unit
  // start it: relative paths of cnstring.txt are read against it.
  const std::string folder = FullFolderPath(dir);
  const std::string program = JoinPath(folder.empty() ? dir : folder, kInstalledProgram);
  const std::string log = JoinPath(dir, "Korvelin.log");
  const std::string runs = JoinPath(dir, kRunsFolder);
  if (!PathExists(program)) {
    return fail(kLogNone, "no " + std::string(kInstalledProgram) + " in " + dir +
                              ": not a job folder (korvelin-job new makes one)");
  }
  const auto unwritable = [&](const std::string& path, const std::string& why) {
    return fail(kLogNone, "the job folder " + dir + " cannot be written (" + path + ": " + why +
                              "): nothing started");
  };
  if (std::string why = MakeFolders(runs); !why.empty()) return unwritable(runs, why);
  // One `run` of a job at a time, and none while a run that another process
  // started is going on: nothing is started, nothing archived.
  std::string why;
  std::unique_ptr<TFileLock> lock = TFileLock::Try(JoinPath(runs, kRunLockFile), why);
  if (!lock && !why.empty()) return unwritable(JoinPath(runs, kRunLockFile), why);
  if (!lock) {
    return fail(kLogIncomplete, "another korvelin-job run of " + dir + " is going on (" +
                                    JoinPath(runs, kRunLockFile) +
                                    " is held by another process): nothing started");
  }
  if (JobRunGoingOn(dir)) {
    return fail(kLogIncomplete, "a run of the job in " + dir + " is going on now: nothing started");
  }

  const TFileStamp before = StampOf(log);
  const auto start_clock = TSteady::now();
  const std::int64_t start = static_cast<std::int64_t>(std::time(nullptr));
  TProgramEnd ended;
  {
    std::optional<TStartedProgram> started;
    try {
      started.emplace(program, folder.empty() ? dir : folder);
    } catch (const Exception& e) {
      return fail(kLogNone, e.Message());
    }
    // The log's lines on standard output show the progress themselves.
    TProgress progress(log, start_clock, !o.quiet && !log_to_stdout && StandardErrorIsTerminal());
    std::optional<TLogEcho> echo;
    if (log_to_stdout) echo.emplace(log, stdout);
    bool written = false;
    while (!started->Wait(kRedrawMilliseconds, ended)) {
      // The log is read once the run has made it anew.
      written = written || !(StampOf(log) == before);
      if (written) progress.Update();
      if (written && echo) echo->Poll();
    }
    if (echo && !(StampOf(log) == before)) echo->Finish();
  }
  const double seconds = SecondsSince(start_clock);
  const std::int64_t end = start + static_cast<std::int64_t>(seconds + 0.5);

  const TFileStamp after = StampOf(log);
  if (after == before) {
    // The program ended without touching the log: refused by a run of the
    // job going on, or not korvelin at all. Nothing is archived.
    return fail(
        after.exists ? kLogIncomplete : kLogNone,
        program + " ended" + EndedText(&ended) + " without writing " + log + ": nothing archived");
  }
  // A file that cannot be written is named, and the exit code says so.
  bool recorded = true;
  const auto unrecorded = [&recorded](const std::string& path, const std::string& why) {
    std::fprintf(stderr, "korvelin-job: run: %s cannot be written: %s\n", path.c_str(),
                 why.c_str());
    recorded = false;
  };
  std::string report_from = log;
  const std::string stem = ArchiveStem(start);
  if (keep > 0) {
    const std::string archive = JoinPath(runs, (stem + ".log").c_str());
    if (std::string why = Archive(log, archive); !why.empty()) {
      unrecorded(archive, why);
    } else {
      report_from = archive;
    }
  }
  TLogReport r;
  // The statements' times, for the report's comparison of runs, gathered
  // as the log is read for the report.
  TRunTimes times(FormatSettings(), false);
  const int code = ReportLog(report_from, log, dir, o, &ended, &r, &times);
  if (keep > 0 && report_from != log) {
    TRunSummary summary = SummaryOf(r, start, seconds, code);
    if (r.state != TLogState::kNotALog) {
      summary.listing = times.Listing();
      summary.timed = times.Timed();
    }
    const std::string path = JoinPath(runs, (stem + ".summary").c_str());
    if (std::string why = WriteFileWhole(path, SummaryText(summary)); !why.empty()) {
      unrecorded(path, why);
    }
  }
  RemoveArchivesPast(runs, keep);
  TRunMetrics m;
  m.job_name = *job_name;
  m.start = start;
  m.end = end;
  m.seconds = seconds;
  m.listed = r.listed;
  m.ran = r.ran;
  m.failed = r.failed;
  m.complete = r.state == TLogState::kComplete;
  m.exit_code = code;
  if (!metrics.empty()) {
    if (std::string why = WriteFileWhole(metrics, MetricsText(m)); !why.empty()) {
      unrecorded(metrics, why);
    }
  }
  // Last, once the run is archived: a Pushgateway that is down changes
  // nothing of it, and a clean run whose metrics did not arrive is not
  // reported as clean.
  if (push) {
    if (std::string why = PushMetrics(*push, *job_name, MetricsText(m)); !why.empty()) {
      std::fprintf(stderr, "korvelin-job: run: the metrics were not pushed to %s: %s\n",
                   push->Url().c_str(), why.c_str());
      recorded = false;
    }
  }
  return code == kLogComplete && !recorded ? kRunUnrecorded : code;
}

}  // namespace korvelin::job
