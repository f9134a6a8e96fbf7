// Whether a korvelin run of a job folder is going on now, one file per
// platform: `korvelin-job log` tells a log still being written from one
// whose writer was killed. On Linux the processes are read from /proc; on
// Windows from a snapshot of the processes, each korvelin.exe asked for its
// image's path.
#pragma once

#include <string>

namespace korvelin::job {

// True when a process whose program file is named korvelin (or
// korvelin.exe) was started by a path in `folder`: the run's own job folder
// (on Windows: whose image lies in `folder`, the exe's own job folder).
bool KorvelinRunsIn(const std::string& folder);

}  // namespace korvelin::job
