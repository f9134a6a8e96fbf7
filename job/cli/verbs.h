// korvelin-job's verbs, one file each in job/cli/: each reads its own
// arguments (those after the verb), does its work through the job library
// and returns its exit code (job/cli/options.h); a command line it cannot
// understand it throws as std::invalid_argument. The table that names them
// is the dispatch's, job/cli/main.cc.
#pragma once

#include "job/cli/options.h"

namespace korvelin::job {

int Check(const TArgs& args);
int Convert(const TArgs& args);
int Driver(const TArgs& args);
int Log(const TArgs& args);
int New(const TArgs& args);
int Report(const TArgs& args);
int RunJob(const TArgs& args);
int Try(const TArgs& args);

}  // namespace korvelin::job
