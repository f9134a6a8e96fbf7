// The program: one run per start. Arguments change nothing, with one
// exception kept for safety: a start whose only argument asks for help or
// the version (--help, -h, --version, -V) prints that on standard output
// and ends with exit code 0 before anything of the job is read or the
// database is touched, so that a curious user never runs the job by asking.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/ado_command.h"
#include "platform/user_texts.h"
#include "run/run_sequence.h"

namespace {

constexpr std::string_view kUsage =
    "usage: JOB-FOLDER/korvelin\n"
    "Runs the statements of cmds.txt in the program's own folder, the job folder,\n"
    "on the database that the first line of cnstring.txt names, and writes the\n"
    "run's record to Korvelin.log there. Every other argument is ignored: each\n"
    "start performs exactly one run.\n"
    "Exit status: 0 after a complete run (whether or not statements failed),\n"
    "1 when the run could not go on (a failure report on standard error),\n"
    "128 + the signal's number when a signal stopped it.\n"
    "korvelin --version: the version; man korvelin, korvelin-job --help: the rest\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") {
      korvelin::WriteStandardOutput(kUsage);
      return 0;
    }
    if (only == "--version" || only == "-V") {
      korvelin::WriteStandardOutput(std::string("korvelin ") + KORVELIN_VERSION + "\n");
      return 0;
    }
  }
  const int exit_code = korvelin::RunKorvelin();
  // A driver call that was given up still runs on a thread of its own: the
  // process ends without the libraries' clean-up, which that call could
  // trip over on its way.
  if (korvelin::TADOCommand::CallsLeftRunning()) {
    std::fflush(nullptr);
    std::_Exit(exit_code);
  }
  return exit_code;
}
