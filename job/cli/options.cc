#include "job/cli/options.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "job/job_folder.h"
#include "job/job_history.h"
#include "job/job_new_files.h"
#include "job/machine.h"
#include "job/running.h"
#include "platform/program_path.h"
#include "platform/replaced_file.h"
#include "run/input_files.h"

namespace korvelin::job {

std::string user_charset;

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const TArgs& args, size_t& i, const char* name, std::string& value) {
  const std::string& a = args[i];
  const size_t n = std::strlen(name);
  if (a == name) {
    if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
    value = args[++i];
    return true;
  }
  if (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=') {
    value = a.substr(n + 1);
    return true;
  }
  return false;
}

// Takes an argument that is not an option the verb knows: the job folder,
// once. `operand`: it came after "--", and is a folder whatever it begins
// with.
void FolderArgument(const std::string& arg, std::string& dir, bool operand) {
  if (!operand && arg.size() > 1 && arg[0] == '-') {
    throw std::invalid_argument("unknown option '" + arg + "'");
  }
  if (!dir.empty()) {
    throw std::invalid_argument("one job folder only: '" + arg + "' is a second one");
  }
  dir = arg;
}

// "--" ends the options, as getopt has it: every argument after it is an
// operand, one that begins with '-' too. True for the "--" itself and for
// each argument after it, which `operand` takes.
bool AfterOptions(const std::string& arg, bool& ended,
                  const std::function<void(const std::string&)>& operand) {
  if (ended) {
    operand(arg);
    return true;
  }
  ended = arg == "--";
  return ended;
}

// The job folder after "--" (see AfterOptions).
std::function<void(const std::string&)> FolderOperand(std::string& dir) {
  return [&dir](const std::string& arg) { FolderArgument(arg, dir, true); };
}

sql::TDialect ParseDialect(const std::string& name) {
  std::optional<sql::TDialect> d = sql::DialectFromName(name);
  if (!d) throw std::invalid_argument("unknown dialect '" + name + "'");
  return *d;
}

// What is wrong with a job folder named on the command line, in words a
// user recognises ("no such folder"), before its files are looked for; ""
// when it is a folder (or none was named: the working one).
std::string FolderProblem(const std::string& dir) {
  if (dir.empty() || IsFolder(dir)) return "";
  return PathExists(dir) ? dir + " is not a folder" : "no such folder: " + dir;
}

// The file of the job in `dir` (its log, its two files, an archived run)
// that `output` is, by any name: "" when none. A verb's output never takes
// the place of what it reads.
std::string JobFileAt(const std::string& output, const std::string& dir) {
  std::vector<std::string> names = {"Korvelin.log", kStatementFile, kConnectionStringFile};
  for (const std::string& entry : FolderEntries(JoinPath(dir, kRunsFolder))) {
    names.push_back(JoinPath(kRunsFolder, entry.c_str()));
  }
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name.c_str());
    if (SameFile(output, path)) return path;
  }
  return "";
}

// The last part of a folder's full path: the job's name in metrics.
std::string FolderName(const std::string& dir) {
  std::string full = FullFolderPath(dir.empty() ? "." : dir);
  while (full.size() > 1 && std::strchr(kPathDelimiters, full.back()) != nullptr) full.pop_back();
  const size_t slash = full.find_last_of(kPathDelimiters);
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace korvelin::job
