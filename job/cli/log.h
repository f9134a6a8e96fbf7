// How `log` tells a log, which `run` tells too once its run has ended.
#pragma once

#include <string>

#include "job/job_history.h"
#include "job/job_log.h"
#include "job/job_report.h"
#include "job/running.h"

namespace korvelin::job {

struct TLogOptions {
  bool json = false, quiet = false;
};

// Reads the log at `path` whole and tells it under the name `name`, as
// `log` does (`run` too, once its run has ended: `ended` says how the
// program ended, `report` and `times` get what the log held); returns
// log's exit code.
int ReportLog(const std::string& path, const std::string& name, const std::string& dir,
              const TLogOptions& o, const TProgramEnd* ended, TLogReport* report = nullptr,
              TRunTimes* times = nullptr);

}  // namespace korvelin::job
