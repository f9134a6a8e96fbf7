// The program block Korvelin: one run from start to end. It sets up the log
// beside the program, reads the inputs, lists and runs the statements and
// writes the closing lines. Returns the exit code: 0 after a complete run
// (whether or not statements failed), 1 after a failure that ended it, which
// is reported on standard error (an input file's failure followed by a line
// "File: <path>" naming it). A program folder that holds neither input file
// is no job folder: the run ends there with that failure before it creates
// anything. A start while another run of the same job folder is going on
// (platform/job_lock.h) ends there too, before it touches the log, with a
// report that names the running process. A run that a signal stops while
// the statements run (SIGTERM, SIGINT, SIGHUP: platform/stop_signal.h)
// cancels the statement, ends its session, logs where it stopped as its
// last line and gives 128 + the signal's number. A log that cannot be written stops
// nothing; the first such failure is told once on standard error.
#pragma once

namespace korvelin {

int RunKorvelin();

}  // namespace korvelin
