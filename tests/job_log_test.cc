// korvelin-job log end to end: the real program runs real jobs on SQLite,
// and the tool reads the logs it left, as cron and the systemd unit run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/job.h"
#include "tests/job_tool.h"

namespace korvelin::test {
namespace {

// Runs `korvelin-job log ARGS`.
TTool LogTool(const TJob& job, const std::string& args, const std::string& env = "LC_ALL=C") {
  return RunTool(job, "log " + args, env);
}

// Fields of the --json object, read by a JSON parser: one a line.
std::string JsonFields(const std::string& json, const std::string& expression) {
  return Shell("printf '%s' " + ShellQuote(json) + " | python3 -c " +
               ShellQuote("import json, sys; d = json.load(sys.stdin); print(" + expression + ")"));
}

void SqliteJob(const TJob& job, const std::string& cmds) {
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db") + "");
  job.Write("cmds.txt", cmds);
}

// The loaded and finished stamps under the C locale (see kStampsC).
const std::string kStamp =
    std::string(kWindows ? R"(\d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{2}:\d{2} [AP]M)"
                         : R"(\d{1,2}/\d{1,2}/\d{2} \d{1,2}:\d{2}:\d{2} [ap]m)") +
    R"( \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\))";

TEST(JobLog, ACleanRunSaysSoAndIsQuietUnderQuiet) {
  TJob job;
  SqliteJob(job, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);");
  ASSERT_EQ(job.Run().exit_code, 0);
  const std::string log = job.Dir() + "/Korvelin.log";

  TTool t = LogTool(job, ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  EXPECT_TRUE(LinesMatch(Lines(t.out),
                         {"~" + log + ": loaded " + kStamp, "~" + log + ": finished " + kStamp,
                          log + ": 2 of 2 statement(s) ran, 0 failed"}));
  EXPECT_EQ(t.err, "");

  t = LogTool(job, "--quiet " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out + t.err, "");

  // The folder defaults to the working one.
  t = LogTool(job, "--json", "-C " + ShellQuote(job.Dir()) + " LC_ALL=C");
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(JsonFields(t.out,
                       "d['state'], d['listed'], d['ran'], d['failed'], "
                       "[s['failed'] for s in d['statements']], d['finished']['iso'] > "
                       "d['loaded']['iso'] or d['finished']['iso'] == d['loaded']['iso']"),
            "complete 2 2 0 [False, False] True");
}

TEST(JobLog, FailedStatementsExitOneWithTheirMessages) {
  TJob job;
  SqliteJob(job,
            "CREATE TABLE t (a INT);\n\nINSERT INTO nope VALUES (1);\nSELECT 1;\nSELECT * FROM "
            "gone;");
  ASSERT_EQ(job.Run().exit_code, 0);
  const std::string log = job.Dir() + "/Korvelin.log";
  const TLines failures = {
      "~" + log +
          R"(: statement 2 \(\d\d:\d\d:\d\d [AP]M to \d\d:\d\d:\d\d [AP]M\) failed: INSERT INTO nope VALUES \(1\);)",
      Containing("  Fatal Error: ") + ".*no such table: nope.*",
      "~" + log + R"(: statement 4 \(.*\) failed: SELECT \* FROM gone;)",
      Containing("  Fatal Error: ") + ".*no such table: gone.*"};

  TTool t = LogTool(job, ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.out << t.err;
  EXPECT_TRUE(LinesMatch(
      Lines(t.out), TLines{"~" + log + ": loaded " + kStamp, "~" + log + ": finished " + kStamp,
                           log + ": 4 of 4 statement(s) ran, 2 failed"} +
                        failures));

  // For cron: nothing on standard output, the failures on standard error.
  t = LogTool(job, "--quiet " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_TRUE(
      LinesMatch(Lines(t.err), TLines{log + ": 4 of 4 statement(s) ran, 2 failed"} + failures));

  t = LogTool(job, "--json " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(JsonFields(t.out,
                       "d['state'], d['failed'], [(s['number'], s['failed']) for s in "
                       "d['statements']], 'nope' in d['statements'][1]['message'], "
                       "d['statements'][0]['message']"),
            "complete 2 [(1, False), (2, True), (3, False), (4, True)] True None");
}

TEST(JobLog, IncompleteRunsSayHowTheyLook) {
  // Stopped by a failure report: cmds.txt is missing.
  {
    TJob job;
    job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db") + "");
    job.Run();
    TTool t = LogTool(job, ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
    EXPECT_NE(t.out.find(": the run is incomplete: stopped by a failure report: cmds.txt could "
                         "not be read"),
              std::string::npos)
        << t.out;
  }
  // A real log cut mid-line: a run killed while writing.
  {
    TJob job;
    SqliteJob(job, "SELECT 1;\nSELECT 2;");
    ASSERT_EQ(job.Run().exit_code, 0);
    const std::string bytes = job.LogBytes();
    const size_t cut = bytes.find("--- Finish #2") + 5;
    job.Write("Korvelin.log", bytes.substr(0, cut));
    TTool t = LogTool(job, "--quiet " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_EQ(t.out, "");
    EXPECT_TRUE(LinesMatch(Lines(t.err), {Containing(": 2 of 2 statement(s) ran, 0 failed"),
                                          Containing(": the run is incomplete: killed while "
                                                     "writing a line in statement 2")}))
        << t.err;
    t = LogTool(job, "--json " + ShellQuote(job.Dir()));
    EXPECT_EQ(
        JsonFields(t.out, "d['state'], d['ends'], d['finished'], d['statements'][1]['finish']"),
        "incomplete killed None None");
  }
  // Still running, then killed: a statement that counts for ever.
  {
    TJob job;
    SqliteJob(job,
              "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
              "count(*) FROM c;");
    pid_t pid = job.Start();
    job.LogReaches("--- Start #1");
    TTool t = LogTool(job, ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
    EXPECT_NE(t.out.find(": the run is incomplete: still running"), std::string::npos) << t.out;
    kill(pid, SIGKILL);
    job.Wait(pid);
    t = LogTool(job, ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_NE(t.out.find(": the run is incomplete: killed or stopped in statement 1"),
              std::string::npos)
        << t.out;
  }
}

// The bytes that two overlapping starts leave (the second truncates the
// log, the first appends its last lines to it), and the line the run writes
// when a driver call crashes it: neither reads as a clean run.
TEST(JobLog, ALogOfTwoRunsIsDamagedAndACrashIsNamed) {
  TJob job;
  SqliteJob(job, "SELECT 1;\nSELECT 2;");
  ASSERT_EQ(job.Run().exit_code, 0);
  const std::string first = job.LogBytes();
  ASSERT_EQ(job.Run().exit_code, 0);
  const std::string second = job.LogBytes();
  const size_t finish = first.find("\r\n\r\n--- Finish #2");
  ASSERT_NE(finish, std::string::npos);
  struct TCase {
    std::string log, says, ends;
  } cases[] = {
      {second + first.substr(first.find("\r\n--- Start #2")),
       ": the log is damaged: the log holds the lines of more than one run (1 loaded and 2 "
       "finished lines",
       "damaged"},
      {first.substr(0, finish) +
           "\r\n\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #2\r\n",
       ": the run is incomplete: ended by a crash in statement 2 (SIGSEGV inside the ODBC driver)",
       "crashed"},
      // A statement given up goes on in the driver; its crash is its own.
      {first.substr(0, finish) +
           "\r\n\r\nFatal Error: the ODBC driver crashed (SIGSEGV) during statement #1\r\n",
       ": the run is incomplete: ended by a crash in statement 1 (SIGSEGV inside the ODBC "
       "driver), a statement given up earlier, while statement 2 ran",
       "crashed"},
      {first.substr(0, finish) +
           "\r\n\r\nFatal Error: stopped by SIGABRT from process 4242 during statement #2\r\n",
       ": the run is incomplete: stopped by SIGABRT from process 4242 in statement 2 (no crash of "
       "the ODBC driver)",
       "stopped"},
  };
  for (const TCase& c : cases) {
    job.Write("Korvelin.log", c.log);
    TTool t = LogTool(job, "--quiet " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2) << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
    t = LogTool(job, "--json " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_EQ(JsonFields(t.out, "d['state'] if d['state'] == 'damaged' else d['ends']"), c.ends)
        << t.out;
  }
}

// Bytes of the log that are not UTF-8 (a table name in Latin-1, which the
// driver's message repeats) leave log --json valid JSON and the report's
// page valid UTF-8, each saying that bytes were replaced: read strictly by
// Python's decoder and JSON reader.
TEST(JobLog, TextThatIsNotUtf8LeavesJsonAndThePageValid) {
  TJob job;
  SqliteJob(job, "SELECT 1;\nSELECT * FROM \"caf\xE9\";\n");
  TTool run = RunTool(job, "run --quiet " + ShellQuote(job.Dir()));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  ASSERT_NE(job.LogBytes().find("caf\xE9"), std::string::npos) << job.LogBytes();
  const auto strict = [](const std::string& bytes, const std::string& expression) {
    return Shell(
        "printf '%s' " + ShellQuote(bytes) + " | python3 -c " +
        ShellQuote("import json, sys; t = sys.stdin.buffer.read().decode('utf-8'); " + expression));
  };
  const TTool log = LogTool(job, "--json " + ShellQuote(job.Dir()));
  EXPECT_EQ(log.exit_code, 1) << log.err;
  EXPECT_EQ(strict(log.out,
                   "d = json.loads(t); print(d['not_utf8_replaced'], "
                   "'caf\\ufffd' in d['statements'][1]['first_line'])"),
            "True True")
      << log.out;
  const TTool report =
      RunTool(job, "report -o " + ShellQuote(job.Path("page.html")) + " " + ShellQuote(job.Dir()));
  EXPECT_EQ(report.exit_code, 0) << report.err;
  EXPECT_EQ(
      strict(ReadFile(job.Path("page.html")), "print('caf\\ufffd' in t, 'are not UTF-8' in t)"),
      "True True");
}

// A run killed while it reads cmds.txt (a memory limit's kill leaves no
// failure report) leaves the log a failure report leaves: the log tool
// names both, and says which when it knows how the program ended.
TEST(JobLog, ARunKilledWhileReadingCmdsTxtIsNotTakenForAFailureReport) {
  KORVELIN_LINUX_ONLY("a FIFO that is never written");
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  ASSERT_EQ(mkfifo(job.Path("cmds.txt").c_str(), 0600), 0);
  // Held open for writing: the run's read waits for bytes that never come.
  const int writer = open(job.Path("cmds.txt").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  pid_t pid = job.Start();
  job.LogReaches("\r\n------------\r\n");
  usleep(100000);
  kill(pid, SIGKILL);
  job.Wait(pid);
  close(writer);
  TTool t = LogTool(job, ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.out.find(": the run is incomplete: stopped while cmds.txt was read: killed (by a "
                       "memory limit, say), or stopped by a failure report on it"),
            std::string::npos)
      << t.out;
}

TEST(JobLog, NoLogOrNotALogExitsThree) {
  TJob job;
  SqliteJob(job, "SELECT 1;");
  TTool t = LogTool(job, ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 3);
  EXPECT_NE(t.err.find("Korvelin.log cannot be read"), std::string::npos) << t.err;
  for (const char* bytes :
       {"", "not a log\r\n", "\r\nKorvelin Finished... [1/1/26] [1:00:00 am]\r\n"}) {
    job.Write("Korvelin.log", bytes);
    t = LogTool(job, "--quiet " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 3) << bytes;
    EXPECT_EQ(t.out, "");
    EXPECT_NE(t.err.find("Korvelin.log is not a log of korvelin"), std::string::npos) << t.err;
  }
  // A command line it cannot understand: its own code, not one of the above.
  t = LogTool(job, "--colour");
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_NE(t.err.find("unknown option '--colour'"), std::string::npos) << t.err;
}

// The stamps are read with the regional settings the run used.
TEST(JobLog, StampsOfARunInAnotherLocale) {
  for (const char* locale : {"de_DE.UTF-8", "ja_JP.UTF-8"}) {
    TJob job;
    SqliteJob(job, "SELECT 1;");
    ASSERT_EQ(job.Run({std::string("LC_ALL=") + locale}).exit_code, 0);
    TTool t = LogTool(job, "--json " + ShellQuote(job.Dir()), std::string("LC_ALL=") + locale);
    EXPECT_EQ(t.exit_code, 0) << locale << t.err;
    EXPECT_EQ(JsonFields(t.out,
                         "d['state'], d['loaded']['iso'] is not None, "
                         "d['finished']['iso'] is not None, d['loaded']['date'] != ''"),
              "complete True True True")
        << locale << " " << t.out;
  }
}

// The example unit's ExecStart= line, run as systemd would run it on a job
// folder: a run with a failed statement makes it fail, a clean one not.
TEST(JobLog, TheExampleUnitFailsARunWithAFailedStatement) {
  KORVELIN_LINUX_ONLY("a systemd unit");
  const std::string unit = ReadFile(KORVELIN_SOURCE_DIR "/packaging/examples/korvelin@.service");
  const std::string key = "\nExecStart=";
  const size_t at = unit.find(key);
  ASSERT_NE(at, std::string::npos);
  std::string line = unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size());
  for (const char* cmds : {"SELECT 1;\n", "SELECT 1;\nSELECT * FROM gone;\n"}) {
    TJob job;
    SqliteJob(job, cmds);
    std::string command = line;
    const auto replace = [&](const std::string& from, const std::string& to) {
      const size_t p = command.find(from);
      ASSERT_NE(p, std::string::npos) << command;
      command.replace(p, from.size(), to);
    };
    replace("/usr/bin/korvelin-job", ShellQuote(KORVELIN_JOB_BINARY));
    replace("/srv/korvelin/%i", ShellQuote(job.Dir()));
    int status = -1;
    Shell("cd / && LC_ALL=C " + command + " 2>/dev/null", &status);
    EXPECT_EQ(status, std::string(cmds).find("gone") == std::string::npos ? 0 : 1) << command;
  }
}

}  // namespace
}  // namespace korvelin::test
