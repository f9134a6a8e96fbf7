// The program block Korvelin: one run from start to end. It sets up the log
// beside the program, reads the inputs, lists and runs the statements and
// writes the closing lines. Returns the exit code: 0 after a complete run
// (whether or not statements failed), 1 after a failure that ended it, which
// is reported on standard error.
#pragma once

namespace korvelin {

int RunKorvelin();

}  // namespace korvelin
