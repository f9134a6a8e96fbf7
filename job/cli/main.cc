// korvelin-job: the companion tool of korvelin, for the person who prepares
// a job and the one who watches it. One verb per start (new, check,
// convert, try, log, run, report, driver); the run itself stays in
// korvelin, which reads no arguments (`run` only starts it as cron would).
// This file holds the verb table, the usage texts, --help and --version and
// the dispatch; each verb's command line is a file of its own in job/cli/,
// a function over its own arguments that returns the exit code (see each
// one's opening lines and job/cli/options.h); a command line that cannot
// be understood exits 4 everywhere.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "db/ado_command.h"
#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/machine.h"
#include "platform/application.h"
#include "platform/codepage.h"

#ifndef KORVELIN_VERSION
#define KORVELIN_VERSION "unknown"
#endif

namespace korvelin::job {
namespace {

struct TVerb {
  const char* name;
  int (*run)(const TArgs& args);
  const char* usage;    // the arguments
  const char* summary;  // one line
  const char* exits;    // what its exit codes mean
};

const TVerb kVerbs[] = {
    {"new", New, "[--driver sqlite|postgres|mariadb|sqlserver] DIR",
     "make the job folder DIR to start from: the program, cnstring.txt, cmds.txt, README.txt",
     "0 made, 2 a file of the job exists already or could not be written, 4 usage"},
    {"check", Check, "[--connect] [--dialect D] [DIR]",
     "report where a run of the job in DIR will not do what its files seem to say",
     "0 nothing at warning or error level, 1 findings, 2 the job could not be read, 4 usage"},
    {"convert", Convert,
     "[--dialect D] [-o FILE] [--rows-per-insert N] [-v NAME=VALUE]... [SCRIPT...]",
     "turn SQL scripts written for a database's own client into a cmds.txt",
     "0 everything carried, 1 something left out, 2 a script could not be read, 4 usage"},
    {"log", Log, "[--json] [--quiet] [--follow | --history] [DIR]",
     "report the last run of the job in DIR from its Korvelin.log (--follow: wait for\n"
     "           the run going on, showing its progress; --history: the runs archived by run)",
     "0 complete, no statement failed, 1 statements failed, 2 the run is incomplete\n"
     "           (killed, crashed, stopped by a failure report, or still running) or its log\n"
     "           holds two runs, 3 no log or not a log of korvelin, 4 usage, 5 the run was\n"
     "           stopped by a signal (SIGTERM, SIGINT, SIGHUP)"},
    {"try", Try, "[--json] [--max-time SECONDS] [--allow-irreversible] [--dialect D] [DIR]",
     "run the job's statements on its database as the run would, in one transaction that is\n"
     "           rolled back, checked after every statement, and report what each did\n"
     "           (--allow-irreversible: also those whose effects no rollback undoes)",
     "0 every statement succeeded, 1 statements failed or were not tried, 2 the job could\n"
     "           not be tried (unreadable files, no connection), a statement ended the\n"
     "           transaction, or the rollback failed, 4 usage"},
    {"run", RunJob,
     "[--quiet] [--json] [--keep N] [--metrics FILE] [--push URL] [--job-name NAME]\n"
     "           [--log-to-stdout] DIR",
     "start the job's program in DIR, wait for it, archive its log in DIR/runs/ (the\n"
     "           newest N, 30 by default), then report as log does (--push: the metrics to\n"
     "           a Prometheus Pushgateway; --log-to-stdout: each log line as it is written)",
     "those of log; 2 also when a run of the job is going on (nothing started), 3 also\n"
     "           when the job folder cannot be written (nothing started), 4 usage, 6 the run\n"
     "           went well but its archive, summary or metrics file could not be written or\n"
     "           its metrics could not be pushed"},
    {"report", Report, "[-o FILE] DIR",
     "write one self-contained HTML page of the runs archived in DIR/runs/ and the last\n"
     "           run's statements (-o: report.html in the current folder by default, - for\n"
     "           standard output)",
     "0 written, 2 nothing to report (no archived run) or a file could not be read or\n"
     "           written, 4 usage"},
    {"driver", Driver, "install | uninstall",
     "Windows: register the SQLite3 ODBC driver beside korvelin-job.exe with the system's\n"
     "           ODBC, or take that registration back",
     "0 done, 2 not possible (no DLL beside it, another DLL of that name registered,\n"
     "           no right to the registry, not Windows), 4 usage"},
};

void Usage(std::FILE* to) {
  std::fprintf(to, "usage:\n");
  for (const TVerb& v : kVerbs) std::fprintf(to, "  korvelin-job %s %s\n", v.name, v.usage);
  std::fprintf(to, "  korvelin-job --help | --version\n\n");
  for (const TVerb& v : kVerbs) {
    std::fprintf(to, "  %-8s %s\n  %-8s exit codes: %s\n", v.name, v.summary, "", v.exits);
  }
  std::fprintf(to,
               "\ndialects (D): ansi, postgres, mysql, sqlserver, sqlite\n"
               "a command line that cannot be understood: exit code %d\n"
               "korvelin-job VERB --help: that verb alone; man korvelin-job: every rule\n",
               kExitUsage);
}

void VerbUsage(const TVerb& v) {
  std::printf("usage: korvelin-job %s %s\n%s\nexit codes: %s\n", v.name, v.usage, v.summary,
              v.exits);
  std::printf(
      "dialects (D): ansi, postgres, mysql, sqlserver, sqlite\nman korvelin-job: every rule\n");
}

// One line that says what is wrong and one that says where help is, as git
// and psql do; the whole usage is for --help.
int UsageError(const std::string& message, const char* verb = nullptr) {
  std::fprintf(stderr, "korvelin-job: %s%s%s\n", verb != nullptr ? verb : "",
               verb != nullptr ? ": " : "", message.c_str());
  std::fprintf(stderr, "try 'korvelin-job %s%s--help'\n", verb != nullptr ? verb : "",
               verb != nullptr ? " " : "");
  return kExitUsage;
}

void Version() {
  std::printf("korvelin-job %s\n", KORVELIN_VERSION);
}

int Main(int argc, char** argv) {
  TArgs args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no verb given");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Usage(stdout);
    return kExitClean;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    Version();
    return kExitClean;
  }
  for (const TVerb& v : kVerbs) {
    if (args[0] != v.name) continue;
    const TArgs rest(args.begin() + 1, args.end());
    for (const std::string& a : rest) {
      if (a == "--") break;  // what follows is no option (AfterOptions)
      if (a == "--help" || a == "-h") {
        VerbUsage(v);
        return kExitClean;
      }
      if (a == "--version" || a == "-V") {
        Version();
        return kExitClean;
      }
    }
    // The run's own start: the user's regional settings and character set.
    user_charset = UserCharset();
    Application().Initialize();
    try {
      return v.run(rest);
    } catch (const std::invalid_argument& e) {
      return UsageError(e.what(), v.name);
    }
  }
  return UsageError("unknown verb '" + args[0] + "'");
}

}  // namespace
}  // namespace korvelin::job

int main(int argc, char** argv) {
  try {
    const int exit_code = korvelin::job::Main(argc, argv);
    // try: a driver call that was given up still runs on a thread of its
    // own; the process ends without the clean-up it could trip over.
    if (korvelin::TADOCommand::CallsLeftRunning()) {
      std::fflush(nullptr);
      std::_Exit(exit_code);
    }
    return exit_code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvelin-job: %s\n", e.what());
    return 2;
  }
}
