// The files `run` keeps of each run in the job folder's runs/ (see
// job/job_history.h for their names and texts): the log copied to its
// archive, the summary read back from its file or, where there is none,
// from the archived log itself. Used by run, log --history and report.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

#include "job/job_history.h"
#include "job/job_log.h"
#include "job/job_report.h"

namespace korvelin::job {

// Copies the log to the archive, which takes its name only once complete;
// "" or why it failed, said once.
std::string Archive(const std::string& log, const std::string& archive);

// Removes the archives in the folder `runs` (their logs and summaries)
// past the newest `keep`.
void RemoveArchivesPast(const std::string& runs, size_t keep);

// The summary of the archived log at `path`, read from the log itself (a
// run archived without a summary, or by a `run` that kept no times in it);
// `times`, when given, gets its statements. None when it cannot be read.
std::optional<TRunSummary> SummaryFromLog(const std::string& path, std::int64_t start,
                                          TRunTimes* times, TLogReport* report = nullptr);

// The summary file of the archive `stem` in the folder `runs`; none when it
// cannot be read.
std::optional<TRunSummary> ReadSummaryFile(const std::string& runs, const std::string& stem);

}  // namespace korvelin::job
