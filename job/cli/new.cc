// `korvelin-job new [--driver sqlite|postgres|mariadb|sqlserver] DIR`: the
// job folder DIR made to start from: the program installed beside this one
// (a link, or a copy on Windows), cnstring.txt, cmds.txt and README.txt;
// nothing is written where any of them exists already. Exit codes: 0 made,
// 2 a file of the job exists already or could not be written, 4 usage.
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_folder.h"
#include "job/job_new.h"
#include "job/job_new_files.h"
#include "job/odbc_connect.h"
#include "platform/program_path.h"
#include "platform/replaced_file.h"
#include "run/input_files.h"

namespace korvelin::job {

int New(const TArgs& args) {
  TNewDriver driver = TNewDriver::kSqlite;
  std::string dir;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (OptionValue(args, i, "--driver", value)) {
      std::optional<TNewDriver> d = NewDriverFromName(value);
      if (!d) {
        throw std::invalid_argument("unknown driver '" + value +
                                    "' (known: " + std::string(kNewDriverNames) + ")");
      }
      driver = *d;
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (dir.empty()) throw std::invalid_argument(std::string(kNoFolder) + " (the folder to make)");
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "korvelin-job: new: %s\n", message.c_str());
    return kExitUnreadable;
  };

  // The job runs the program installed beside this one.
  const std::string self = ProgramPath();
  const std::string program = FolderOf(self) + kInstalledProgram;
  if (self.empty() || !PathExists(program)) {
    return fail("no " + std::string(kInstalledProgram) + " beside korvelin-job (looked for " +
                program + "): the job would have no program to run");
  }
  if (std::string why = MakeFolders(dir); !why.empty()) {
    return fail(dir + " cannot be made: " + why);
  }
  TNewJobFacts facts;
  const std::string folder = FullFolderPath(dir);
  if (folder.empty()) return fail("the full path of " + dir + " cannot be had");
  facts.folder = PathText(folder);
  facts.windows = kPathDelim == '\\';
  facts.program = PathText(program);
  if (TOdbc odbc; odbc.ready) facts.drivers = odbc::DriverNames(odbc.env.get());
  const TNewJob job = NewJobFiles(driver, facts);
  if (!job.error.empty()) return fail(job.error);

  // Nothing is written where any file of the job exists already.
  std::vector<std::string> names = {job.program_name};
  for (const TNewFile& f : job.files) names.push_back(f.name);
  std::string existing;
  for (const std::string& name : names) {
    if (PathExists(JoinPath(folder, name.c_str())))
      existing += (existing.empty() ? "" : ", ") + name;
  }
  if (!existing.empty()) {
    return fail(folder + " holds " + existing +
                " already: nothing written (a job folder is "
                "made only where none of " +
                std::to_string(names.size()) + " files exists)");
  }
  std::vector<std::string> made;
  auto undo = [&made] {
    for (auto it = made.rbegin(); it != made.rend(); ++it) std::remove(it->c_str());
  };
  const std::string program_path = JoinPath(folder, job.program_name.c_str());
  if (std::string why = PlaceProgram(program, program_path); !why.empty()) {
    return fail(program_path + " cannot be made: " + why);
  }
  made.push_back(program_path);
  for (const TNewFile& f : job.files) {
    const std::string path = JoinPath(folder, f.name.c_str());
    if (std::string why = WriteFileWhole(path, f.bytes, TReplacingFile::kNew, f.owner_only);
        !why.empty()) {
      undo();
      return fail(path + " cannot be written: " + why + " (nothing left written)");
    }
    made.push_back(path);
  }
  // Paths as text of the program's character set, as the files hold them.
  std::printf("%s (%s %s)\n", PathText(program_path).c_str(),
              facts.windows ? "a copy of" : "a link to", facts.program.c_str());
  for (const TNewFile& f : job.files) {
    std::printf("%s\n", PathText(JoinPath(folder, f.name.c_str())).c_str());
  }
  std::printf("%s\n", job.next.c_str());
  std::fflush(stdout);
  return kExitClean;
}

}  // namespace korvelin::job
