// The names of a job folder's files as korvelin-job builds them: a file's
// name joined to the folder named on the command line, "" or "." being the
// working folder (the name then stands alone, as the user would write it).
#pragma once

#include <cstring>
#include <string>

#include "platform/program_path.h"

namespace korvelin::job {

inline std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty() || dir == ".") return name;
  return std::strchr(kPathDelimiters, dir.back()) != nullptr ? dir + name : dir + kPathDelim + name;
}

}  // namespace korvelin::job
