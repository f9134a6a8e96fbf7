// Whether a run of a job folder is going on now, as `korvelin-job run` asks
// before it starts one: the one place that knows how a run shows itself.
// Today that is a korvelin process started in the folder (running.h); a run
// that holds a lock of its own in the folder is asked here instead.
#pragma once

#include <string>

#include "job/running.h"

namespace korvelin::job {

inline bool JobRunGoingOn(const std::string& folder) {
  return KorvelinRunsIn(folder);
}

}  // namespace korvelin::job
