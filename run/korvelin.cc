// The program: one run per start. Command-line arguments are not read.
#include <cstdio>
#include <cstdlib>

#include "db/ado_command.h"
#include "run/run_sequence.h"

int main() {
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
