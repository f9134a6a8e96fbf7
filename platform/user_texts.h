// What the run tells a person beside its log, in this platform's terms: a
// path shown as text, the system's own message for an error number, how a
// job folder is set up here, and a line on standard error or output that
// can never stop or hold up the program.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// `path` (see program_path.h) as the program's text, for a message.
std::string PathText(const std::string& path);

// The system's message for a platform error number (errno, or GetLastError
// on Windows), without a trailing full stop or line end.
std::string SystemErrorText(int platform_error);

// One sentence on how a job is set up, for a program started outside one.
std::string JobSetupHint();

// Writes `text` (lines ended by "\n"; CR LF on Windows) to standard error.
// Without a standard error, or when it is closed or its reader has gone,
// the text is lost and the program goes on.
void WriteStandardError(std::string_view text);

// The same to standard output. On Windows, where a program of the GUI
// subsystem was given none, the console of the process that started it, if
// it has one; with neither the text is lost.
void WriteStandardOutput(std::string_view text);

}  // namespace korvelin
