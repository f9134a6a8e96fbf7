// End-to-end support for korvelin-job: the real tool run as a user would
// run it, its output and exit code read back. Only the job_tool_tests
// program, which knows where the tool was built, includes this.
#pragma once

#include <cstdio>
#include <string>

#include "tests/job.h"

namespace korvelin::test {

struct TTool {
  int exit_code = -1;
  std::string out, err;
};

// Runs `korvelin-job ARGS` from the root folder, the locale variables
// replaced by `env`. Standard error goes through a file in the job folder.
inline TTool RunTool(const TJob& job, const std::string& args,
                     const std::string& env = "LC_ALL=C") {
  const std::string err_path = job.Path(".tool.err");
  TTool t;
  t.out = Shell("cd / && env " + env + " " + ShellQuote(KORVELIN_JOB_BINARY) + " " + args + " 2>" +
                    ShellQuote(err_path),
                &t.exit_code);
  t.err = ReadFile(err_path);
  std::remove(err_path.c_str());
  return t;
}

// The tool's output split at line feeds, without them.
inline TLines Lines(const std::string& text) {
  TLines out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace korvelin::test
