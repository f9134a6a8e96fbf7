// Whether a korvelin run of a job folder is going on now, one file per
// platform: `korvelin-job log` tells a log still being written from one
// whose writer was killed. On Linux the processes are read from /proc; on
// Windows nothing is looked for, and a log without its closing line is
// reported as killed or stopped.
#pragma once

#include <string>

namespace korvelin::job {

// True when a process whose program file is named korvelin (or
// korvelin.exe) was started by a path in `folder`: the run's own job folder.
bool KorvelinRunsIn(const std::string& folder);

}  // namespace korvelin::job
