#include "job/running.h"

namespace korvelin::job {

bool KorvelinRunsIn(const std::string&) {
  return false;
}

}  // namespace korvelin::job
