// End-to-end support for korvelin-job: the real tool run as a user would
// run it, its output and exit code read back. Only the job_tool_tests
// programs, which know where the tool was built, include this.
//
// Built with KORVELIN_RUNNER, the tool is korvelin-job.exe started by
// Wine's loader, and what differs is computed here: the paths the tests
// give it are the job folder's on drive Z: (Z:\tmp\...), its output names
// them so, with '\' between the names, and ends its lines with CR LF. Each
// of these is turned back into the Linux form, so that one expectation
// serves both programs; output that mixes line ends is a failure.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/job.h"

namespace korvelin::test {

struct TTool {
  int exit_code = -1;
  std::string out, err;
};

// A Linux path as the tool is given it: under Wine on drive Z:.
inline std::string ToolPath(const std::string& path) {
  if (!kWindows) return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

namespace tool_detail {

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The temporary folder that holds the job folder (and the tests' other
// folders beside it): "/tmp/korvelin-job-XXXXXX".
inline std::string TemporaryRoot(const std::string& dir) {
  return dir.substr(0, dir.find('/', std::string("/tmp/").size()));
}

// The tool's output in the Linux form (see above): each path in the
// temporary folder written with '/' up to the character that ends it.
inline std::string FromWindows(std::string text, const std::string& dir) {
  if (!kWindows) return text;
  // Standard output comes without its last line feed (Shell drops it).
  if (text.ends_with('\r')) text.pop_back();
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      ADD_FAILURE() << "a line feed without its carriage return in: " << text;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  const std::string root = TemporaryRoot(dir), windows_root = ToolPath(root);
  for (size_t at = 0; (at = lf.find(windows_root, at)) != std::string::npos;) {
    lf.replace(at, windows_root.size(), root);
    for (at += root.size();
         at < lf.size() && std::string(" \t\n'\",:;()").find(lf[at]) == std::string::npos; ++at) {
      if (lf[at] == '\\') lf[at] = '/';
    }
  }
  return lf;
}

}  // namespace tool_detail

// Runs `PROGRAM ARGS` from the root folder, the locale variables replaced
// by `env`. Standard error goes through a file beside the job folder (where
// a full disk under the job cannot take it). Under Wine the job folder's
// path in `args` is given on drive Z:.
inline TTool RunToolAt(const std::string& program, const TJob& job, std::string args,
                       const std::string& env = "LC_ALL=C") {
  const std::string err_path = job.Dir() + ".tool.err";
  std::string runner;
  int locale_lock = -1;
  if (kWindows) {
#ifdef KORVELIN_RUNNER
    runner = ShellQuote(KORVELIN_RUNNER) + " ";
#endif
    std::vector<std::string> vars;
    std::istringstream words(env);
    for (std::string w; words >> w;) vars.push_back(w);
    locale_lock = LockWineLocale(vars);
    // The paths in the temporary folder, the same within quotes and
    // without; Windows takes the '/' after the drive's part as '\'.
    // A file the shell reads for the tool ("< FILE") keeps its Linux path.
    const std::string root = tool_detail::TemporaryRoot(job.Dir());
    for (size_t at = 0; (at = args.find(root, at)) != std::string::npos;) {
      const size_t before = args.find_last_not_of(" '", at == 0 ? 0 : at - 1);
      if (at > 0 && before != std::string::npos && args[before] == '<') {
        at += root.size();
        continue;
      }
      args.replace(at, root.size(), ToolPath(root));
      at += ToolPath(root).size();
    }
  }
  TTool t;
  t.out = Shell("cd / && env " + env + " " + runner + ShellQuote(program) + " " + args + " 2>" +
                    ShellQuote(err_path),
                &t.exit_code);
  if (locale_lock >= 0) close(locale_lock);
  t.err = ReadFile(err_path);
  std::remove(err_path.c_str());
  t.out = tool_detail::FromWindows(t.out, job.Dir());
  t.err = tool_detail::FromWindows(t.err, job.Dir());
  return t;
}

// Runs `korvelin-job ARGS` as it was built.
inline TTool RunTool(const TJob& job, const std::string& args,
                     const std::string& env = "LC_ALL=C") {
  return RunToolAt(KORVELIN_JOB_BINARY, job, args, env);
}

// The test server's PostgreSQL connection string, as a job's cnstring.txt
// names it.
inline std::string PgConnectionString() {
  return "Driver={PostgreSQL Unicode};Server=" + RequireEnv("KORVELIN_PG_HOST") +
         ";Port=" + RequireEnv("KORVELIN_PG_PORT") +
         ";Database=" + RequireEnv("KORVELIN_PG_DATABASE") +
         ";Uid=" + RequireEnv("KORVELIN_PG_USER") + ";Pwd=" + RequireEnv("KORVELIN_PG_PASSWORD");
}

// The job, on `connection_string`, passes check and runs with no failure.
inline void RunClean(TJob& job, const std::string& connection_string) {
  job.Write("cnstring.txt", connection_string);
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  TTool check = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(check.exit_code, 0) << check.out;
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(job.LogBytes().find("Fatal Error"), std::string::npos) << job.LogBytes();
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
