// The program: one run per start. Command-line arguments are not read.
#include "run/run_sequence.h"

int main() {
  return korvelin::RunKorvelin();
}
