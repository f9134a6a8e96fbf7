// What korvelin-job's verbs share on their command line: the exit codes
// (a command line that cannot be understood exits 4 for every verb), the
// option values ("--name VALUE" or "--name=VALUE"), "--" ending the
// options, the job folder argument and the words said of a folder that is
// none. A verb throws std::invalid_argument for a command line it cannot
// understand; the dispatch (job/cli/main.cc) says it and exits 4.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sql/sql_reader.h"

namespace korvelin::job {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFindings = 1;
inline constexpr int kExitUnreadable = 2;
// log's codes: the run is complete and clean, statements failed, the run is
// incomplete, there is no log of this program.
inline constexpr int kLogComplete = 0;
inline constexpr int kLogFailed = 1;
inline constexpr int kLogIncomplete = 2;
inline constexpr int kLogNone = 3;
// The run was stopped by a signal (SIGTERM, SIGINT, SIGHUP).
inline constexpr int kLogStopped = 5;
// run: the run ended as its log says, but a file of run's own (the archive,
// its summary, the metrics) could not be written, or the metrics could not
// be pushed.
inline constexpr int kRunUnrecorded = 6;
// A command line that cannot be understood, the same for every verb and
// above every verb's own codes, so a script can tell it from a finding.
inline constexpr int kExitUsage = 4;

using TArgs = std::vector<std::string>;

// The user's character set, taken before the start switches the process
// to UTF-8 for the drivers.
extern std::string user_charset;

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const TArgs& args, size_t& i, const char* name, std::string& value);

// Takes an argument that is not an option the verb knows: the job folder,
// once. `operand`: it came after "--", and is a folder whatever it begins
// with.
void FolderArgument(const std::string& arg, std::string& dir, bool operand = false);

// "--" ends the options, as getopt has it: every argument after it is an
// operand, one that begins with '-' too. True for the "--" itself and for
// each argument after it, which `operand` takes.
bool AfterOptions(const std::string& arg, bool& ended,
                  const std::function<void(const std::string&)>& operand);

// The job folder after "--" (see AfterOptions).
std::function<void(const std::string&)> FolderOperand(std::string& dir);

// Said when a verb that needs its job folder is given none.
inline constexpr const char* kNoFolder = "no job folder given";

sql::TDialect ParseDialect(const std::string& name);

// What is wrong with a job folder named on the command line, in words a
// user recognises ("no such folder"), before its files are looked for; ""
// when it is a folder (or none was named: the working one).
std::string FolderProblem(const std::string& dir);

// The file of the job in `dir` (its log, its two files, an archived run)
// that `output` is, by any name: "" when none. A verb's output never takes
// the place of what it reads.
std::string JobFileAt(const std::string& output, const std::string& dir);

// The last part of a folder's full path: the job's name in metrics.
std::string FolderName(const std::string& dir);

}  // namespace korvelin::job
