// korvelin-job: the companion tool of korvelin, for the person who prepares
// a job and the one who watches it. One verb per start (new, check,
// convert, try, log, run, report); the run itself stays in korvelin, which
// reads no arguments (`run` only starts it as cron would). Each verb is a
// function over its own arguments that returns the exit code: for check
// and convert 0 clean, 1 findings, 2 an input that could not be
// read (new: 0 made, 2 not made); log and run have codes of their own (0 to
// 3, for cron and systemd), try 0 to 2, report 0 written, 2 not; a command
// line that cannot be understood exits 4 everywhere.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connection_string.h"
#include "db/odbc.h"
#include "db/provider_map.h"
#include "db/session_options.h"
#include "job/job_check.h"
#include "job/job_convert.h"
#include "job/job_driver.h"
#include "job/job_history.h"
#include "job/job_log.h"
#include "job/job_new.h"
#include "job/job_new_files.h"
#include "job/job_report.h"
#include "job/job_try.h"
#include "job/log_echo.h"
#include "job/machine.h"
#include "job/metrics_push.h"
#include "job/run_guard.h"
#include "job/running.h"
#include "job/server_version.h"
#include "platform/application.h"
#include "platform/bounded_string_list.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/program_path.h"
#include "platform/replaced_file.h"
#include "platform/text_file.h"
#include "run/input_files.h"

#ifndef KORVELIN_VERSION
#define KORVELIN_VERSION "unknown"
#endif

namespace korvelin::job {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
constexpr int kExitUnreadable = 2;
// log's codes: the run is complete and clean, statements failed, the run is
// incomplete, there is no log of this program.
constexpr int kLogComplete = 0;
constexpr int kLogFailed = 1;
constexpr int kLogIncomplete = 2;
constexpr int kLogNone = 3;
// The run was stopped by a signal (SIGTERM, SIGINT, SIGHUP).
constexpr int kLogStopped = 5;
// run: the run ended as its log says, but a file of run's own (the archive,
// its summary, the metrics) could not be written, or the metrics could not
// be pushed.
constexpr int kRunUnrecorded = 6;
// A command line that cannot be understood, the same for every verb and
// above every verb's own codes, so a script can tell it from a finding.
constexpr int kExitUsage = 4;
// The run's login timeout when the connection string names none.
constexpr SQLULEN kLoginTimeoutSeconds = 15;

using TArgs = std::vector<std::string>;

// The user's character set, taken before the start switches the process
// to UTF-8 for the drivers.
std::string user_charset;

struct TVerb {
  const char* name;
  int (*run)(const TArgs& args);
  const char* usage;    // the arguments
  const char* summary;  // one line
  const char* exits;    // what its exit codes mean
};

int Check(const TArgs& args);
int Convert(const TArgs& args);
int Log(const TArgs& args);
int New(const TArgs& args);
int Try(const TArgs& args);
int RunJob(const TArgs& args);
int Report(const TArgs& args);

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

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const TArgs& args, size_t& i, const char* name, std::string& value) {
  const std::string& a = args[i];
  const size_t n = std::strlen(name);
  if (a == name) {
    if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
    value = args[++i];
    return true;
  }
  if (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=') {
    value = a.substr(n + 1);
    return true;
  }
  return false;
}

// Takes an argument that is not an option the verb knows: the job folder,
// once. `operand`: it came after "--", and is a folder whatever it begins
// with.
void FolderArgument(const std::string& arg, std::string& dir, bool operand = false) {
  if (!operand && arg.size() > 1 && arg[0] == '-') {
    throw std::invalid_argument("unknown option '" + arg + "'");
  }
  if (!dir.empty()) {
    throw std::invalid_argument("one job folder only: '" + arg + "' is a second one");
  }
  dir = arg;
}

// "--" ends the options, as getopt has it: every argument after it is an
// operand, one that begins with '-' too. True for the "--" itself and for
// each argument after it, which `operand` takes.
bool AfterOptions(const std::string& arg, bool& ended,
                  const std::function<void(const std::string&)>& operand) {
  if (ended) {
    operand(arg);
    return true;
  }
  ended = arg == "--";
  return ended;
}

// The job folder after "--" (see AfterOptions).
std::function<void(const std::string&)> FolderOperand(std::string& dir) {
  return [&dir](const std::string& arg) { FolderArgument(arg, dir, true); };
}

// Said when a verb that needs its job folder is given none.
constexpr const char* kNoFolder = "no job folder given";

sql::TDialect ParseDialect(const std::string& name) {
  std::optional<sql::TDialect> d = sql::DialectFromName(name);
  if (!d) throw std::invalid_argument("unknown dialect '" + name + "'");
  return *d;
}

// The whole file, read by the run's own file reader.
std::string ReadBytes(const std::string& path) {
  TReadOnlyFile file(path);
  std::string bytes;
  bytes.resize(static_cast<size_t>(file.Remaining()));
  size_t done = 0;
  for (;;) {
    size_t got;
    if (done == bytes.size()) {
      // A file that grew since: only then is the buffer grown (a large log
      // is not copied for a read that finds its end).
      char more[1 << 16];
      got = file.Read(more, sizeof more);
      bytes.append(more, got);
    } else {
      got = file.Read(bytes.data() + done, bytes.size() - done);
    }
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  file.Close();
  return bytes;
}

// Standard input, for a script.
class TStandardInput final : public TByteSource {
 public:
  size_t Read(char* buffer, size_t size) override {
    const size_t got = std::fread(buffer, 1, size, stdin);
    if (got == 0 && std::ferror(stdin)) throw Exception("standard input cannot be read");
    return got;
  }
};

// What is wrong with a job folder named on the command line, in words a
// user recognises ("no such folder"), before its files are looked for; ""
// when it is a folder (or none was named: the working one).
std::string FolderProblem(const std::string& dir) {
  if (dir.empty() || IsFolder(dir)) return "";
  return PathExists(dir) ? dir + " is not a folder" : "no such folder: " + dir;
}

std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty() || dir == ".") return name;
  return std::strchr(kPathDelimiters, dir.back()) != nullptr ? dir + name : dir + kPathDelim + name;
}

// The driver manager's environment, when it can be had.
struct TOdbc {
  odbc::THandle env;
  bool ready = false;
  TOdbc() {
    try {
      const odbc::TDriverManager& dm = odbc::DriverManager();
      env = odbc::THandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
      ready = env && SQL_SUCCEEDED(dm.SetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
    } catch (const Exception&) {
      ready = false;
    }
  }
};

// What the driver manager lists: its drivers and data sources.
TDriverFacts DriverFacts(const TOdbc& odbc) {
  TDriverFacts facts;
  if (odbc.ready) {
    facts.asked = true;
    facts.drivers = odbc::DriverNames(odbc.env.get());
    facts.data_sources = DataSources(odbc.env.get());
    facts.libraries = DriverLibraries(odbc.env.get());
  }
  return facts;
}

// Opens the connection as the run does (the same ODBC string, login timeout
// and autocommit) and asks the driver about itself; runs no statement.
TFinding Connect(TOdbc& odbc, const std::string& connection_string,
                 const std::vector<std::string>& drivers) {
  TFinding f{1, 0, TSeverity::kError, ""};
  if (!odbc.ready) {
    f.message = "cannot connect: the ODBC driver manager cannot be loaded";
    return f;
  }
  SQLULEN login_timeout = kLoginTimeoutSeconds;
  const std::string cs = ReadRunOptions(connection_string).rest;
  std::optional<std::string> odbc_string = OdbcConnectionString(cs);
  if (odbc_string) odbc_string = WithDriverOptions(*odbc_string);
  if (!odbc_string && NamesSqlServerProvider(cs)) {
    TSqlServerConnection mapped = MapSqlServerConnection(cs, drivers);
    if (mapped.status == TSqlServerConnection::kMapped) {
      odbc_string = std::move(mapped.odbc);
      login_timeout = mapped.login_timeout.value_or(login_timeout);
    }
  }
  if (!odbc_string) {
    f.message = "cannot connect: the connection string cannot be used (see above)";
    return f;
  }
  const odbc::TDriverManager& dm = odbc::DriverManager();
  odbc::THandle dbc(SQL_HANDLE_DBC, odbc.env.get());
  if (!dbc) {
    f.message = "cannot connect: no connection handle";
    return f;
  }
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login_timeout),
                    0);
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    0);
  SQLRETURN rc = odbc::DriverConnect(dbc.get(), *odbc_string);
  std::fill(odbc_string->begin(), odbc_string->end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    odbc::TDiagnostic d = odbc::FirstDiagnostic(SQL_HANDLE_DBC, dbc.get());
    std::string message = d.found ? odbc::TrimMessage(d.message) : "the driver gave no reason";
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // A run tries a refused login once and fails every statement with it.
    const bool refused = d.found && odbc::LoginRefused(d.sql_state, d.native_error, d.message);
    f.message = (refused ? "login refused: " : "connect failed: ") +
                (d.found ? "[" + d.sql_state + "] " : std::string()) + message +
                (refused ? " (a run tries this login once; every statement fails with it)" : "");
    return f;
  }
  f.severity = TSeverity::kNote;
  f.message =
      "connected through " + InfoText(dbc.get(), SQL_DRIVER_NAME) + " " +
      InfoText(dbc.get(), SQL_DRIVER_VER) + " to " + InfoText(dbc.get(), SQL_DBMS_NAME) + " " +
      ServerVersionText(InfoText(dbc.get(), SQL_DBMS_NAME), InfoText(dbc.get(), SQL_DBMS_VER));
  dm.Disconnect(dbc.get());
  return f;
}

int Check(const TArgs& args) {
  bool connect = false;
  std::optional<sql::TDialect> dialect;
  std::string dir;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (args[i] == "--connect") {
      connect = true;
    } else if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (std::string why = FolderProblem(dir); !why.empty()) {
    std::fprintf(stderr, "korvelin-job: check: %s\n", why.c_str());
    return kExitUnreadable;
  }
  const std::string cnstring_name = JoinPath(dir, kConnectionStringFile);
  const std::string cmds_name = JoinPath(dir, kStatementFile);
  std::string connection_string;
  // cmds.txt is read twice by the checks, from the file itself: it is not
  // held whole, nor are its statements.
  std::unique_ptr<TByteSource> cmds;
  try {
    connection_string = ReadConnectionString(cnstring_name);
  } catch (const Exception& e) {
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", cnstring_name.c_str(),
                 e.Message().c_str());
    return kExitUnreadable;
  }
  try {
    cmds = std::make_unique<TReadOnlyFile>(cmds_name);
  } catch (const Exception& e) {
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", cmds_name.c_str(),
                 e.Message().c_str());
    return kExitUnreadable;
  }

  TOdbc odbc;
  const TDriverFacts facts = DriverFacts(odbc);
  TConnectionCheck connection =
      CheckConnection(connection_string, facts, ReadableByOthers(cnstring_name));
  if (connect) connection.findings.push_back(Connect(odbc, connection_string, facts.drivers));

  TTextFacts text;
  text.run_reads_utf8 = !AnsiNeedsConversion();
  text.charset = user_charset;
  text.multi_statements = AllowsMultiStatements(connection_string);
  const sql::TDialect reading = dialect.value_or(connection.dialect.value_or(sql::TDialect::kAnsi));

  bool found = false;
  auto print = [&](const std::string& file, const TFinding& f) {
    found = found || f.severity != TSeverity::kNote;
    std::string line = FormatFinding(file, f);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  };
  for (const TFinding& f : connection.findings) print(cnstring_name, f);
  print(cmds_name, TFinding{0, 0, TSeverity::kNote,
                            std::string("read as ") + sql::DialectName(reading) + " SQL" +
                                (dialect              ? " (--dialect)"
                                 : connection.dialect ? " (from the driver)"
                                                      : " (no dialect known from the driver)")});
  const TOpenSource open = [&]() -> std::unique_ptr<TByteSource> {
    if (cmds) return std::move(cmds);
    return std::make_unique<TReadOnlyFile>(cmds_name);
  };
  try {
    CheckStatements(open, reading, text, [&](const TFinding& f) { print(cmds_name, f); });
  } catch (const Exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", cmds_name.c_str(),
                 e.Message().c_str());
    return kExitUnreadable;
  }
  std::fflush(stdout);
  return found ? kExitFindings : kExitClean;
}

// The dialect of the job that a converted file is meant for: the driver of
// the cnstring.txt in `folder`, when there is one.
std::optional<sql::TDialect> JobDialect(const std::string& folder) {
  try {
    std::string cs = ReadConnectionString(JoinPath(folder, kConnectionStringFile));
    return CheckConnection(cs, TDriverFacts{}, false).dialect;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// An included file, read as the clients read it: its name as given, from
// the current folder. Its key is its full name with links resolved, so that
// a cycle is found however it is reached.
std::optional<TIncludedFile> ReadInclude(const std::string& path, std::string& error) {
  try {
    TReadOnlyFile file(path);
    TScriptBytes bytes = ReadScriptBytes(file);
    file.Close();
    std::error_code ec;
    std::filesystem::path key = std::filesystem::weakly_canonical(path, ec);
    return TIncludedFile{ec ? path : key.string(), std::string(bytes.View())};
  } catch (const Exception& e) {
    error = e.Message();
    return std::nullopt;
  }
}

int Convert(const TArgs& args) {
  std::optional<sql::TDialect> dialect;
  std::string output;
  TArgs scripts;
  TConvertOptions options;
  options.read_include = ReadInclude;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, [&](const std::string& a) { scripts.push_back(a); }))
      continue;
    if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else if (OptionValue(args, i, "--rows-per-insert", value)) {
      size_t used = 0;
      long long n = -1;
      try {
        n = std::stoll(value, &used);
      } catch (const std::exception&) {
      }
      if (n < 1 || used != value.size()) {
        throw std::invalid_argument("--rows-per-insert needs a number of rows, 1 or more");
      }
      options.rows_per_insert = static_cast<size_t>(n);
    } else if (OptionValue(args, i, "-v", value) || OptionValue(args, i, "--variable", value)) {
      const size_t equals = value.find('=');
      if (equals == 0 || equals == std::string::npos) {
        throw std::invalid_argument("-v needs NAME=value");
      }
      options.variables.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
      output = value;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw std::invalid_argument("unknown option '" + args[i] + "'");
    } else {
      scripts.push_back(args[i]);
    }
  }
  if (scripts.empty()) scripts.push_back("-");
  if (!dialect) {
    std::string folder;
    if (size_t slash = output.find_last_of("/\\"); slash != std::string::npos) {
      folder = output.substr(0, slash + 1);
    }
    dialect = JobDialect(folder);
  }
  const sql::TDialect reading = dialect.value_or(sql::TDialect::kAnsi);

  // Every script is opened before anything is written: one that cannot be
  // opened leaves the output as it was. Each is read as it is converted and
  // the converted text written as it is made, so that neither is held
  // whole however large the script.
  std::vector<std::unique_ptr<TByteSource>> inputs;
  const auto unreadable = [](const std::string& script, const Exception& e) {
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n",
                 script == "-" ? "<stdin>" : script.c_str(), e.Message().c_str());
    return kExitUnreadable;
  };
  for (const std::string& script : scripts) {
    // Written over its own input, a script would be gone before it is read.
    if (!output.empty() && script != "-" && SameFile(output, script)) {
      std::fprintf(stderr,
                   "korvelin-job: convert: %s is the script %s itself (the same file): nothing "
                   "written, %s left as it was (write to another file)\n",
                   output.c_str(), script.c_str(), script.c_str());
      return kExitUnreadable;
    }
    try {
      if (script == "-") {
        inputs.push_back(std::make_unique<TStandardInput>());
      } else {
        inputs.push_back(std::make_unique<TReadOnlyFile>(script));
      }
    } catch (const Exception& e) {
      return unreadable(script, e);
    }
  }
  // The output takes the place of a file of that name only once complete.
  std::optional<TReplacingFile> file;
  const auto unwritable = [&output](const std::string& why) {
    std::fprintf(stderr,
                 "korvelin-job: convert: %s cannot be written: %s (nothing written to it)\n",
                 output.c_str(), why.c_str());
    return kExitUnreadable;
  };
  if (!output.empty()) file.emplace(output);
  if (file && !file->Error().empty()) return unwritable(file->Error());
  bool written = true;
  const TCmdsSink sink = [&](std::string_view block) {
    written =
        written && (file ? file->Write(block)
                         : std::fwrite(block.data(), 1, block.size(), stdout) == block.size());
  };
  bool failed = false;
  for (size_t k = 0; k < scripts.size(); ++k) {
    const std::string name = scripts[k] == "-" ? "<stdin>" : scripts[k];
    // Written as they come, in blocks: standard error is unbuffered, and a
    // COPY of many rows gives a finding for each.
    std::string text;
    const TFindingSink report = [&](const TFinding& f) {
      text += FormatFinding(name, f);
      text += '\n';
      if (text.size() >= (64u << 10)) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        text.clear();
      }
    };
    options.script_path = scripts[k] == "-" ? "" : scripts[k];
    options.script_key.clear();
    if (!options.script_path.empty()) {
      std::error_code ec;
      const std::filesystem::path key = std::filesystem::weakly_canonical(scripts[k], ec);
      options.script_key = ec ? scripts[k] : key.string();
    }
    TConversion c;
    try {
      c = ConvertScript(*inputs[k], reading, sink, &report, options);
      inputs[k].reset();
    } catch (const Exception& e) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      return unreadable(scripts[k], e);
    }
    failed = failed || c.failed;
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (!file) {
    if (std::fflush(stdout) != 0 || !written) {
      std::fprintf(stderr, "korvelin-job: convert: standard output cannot be written\n");
      return kExitUnreadable;
    }
  } else if (std::string why = file->Commit(); !why.empty()) {
    return unwritable(why);
  }
  return failed ? kExitFindings : kExitClean;
}

std::string StampText(const TLogStamp& s) {
  std::string text = s.date + " " + s.time;
  if (s.when) text += " (" + IsoText(*s.when) + ")";
  return text;
}

// How the program ended, as far as it is known: by `run`, which started it.
std::string EndedText(const TProgramEnd* ended) {
  if (ended == nullptr) return "";
  return ended->signalled ? " (the program was ended by " + ended->signal + ")"
                          : " (the program's exit code was " + std::to_string(ended->code) + ")";
}

// Whether the disk of the job folder `dir` has no room left for a line of
// the log.
bool DiskFull(const std::string& dir) {
  const std::optional<std::uint64_t> free = FreeBytes(dir.empty() ? "." : dir);
  return free && *free < (64u << 10);
}

// The reason a run that stopped on reading cmds.txt had, where it is a lack
// of room: the statements past the memory the run keeps them in go to a
// file in the job folder, and the disk there has less room than they take.
std::string NoRoomForStatements(const std::string& dir) {
  const TFileStamp cmds = StampOf(JoinPath(dir, kStatementFile));
  const std::uint64_t bound = TBoundedStringList::kDefaultMemoryBound;
  const std::optional<std::uint64_t> free = FreeBytes(dir.empty() ? "." : dir);
  if (!cmds.exists || cmds.size <= bound || !free || *free >= cmds.size - bound) return "";
  return "stopped by a failure report: no room for the statement list (" +
         std::string(kStatementFile) + " holds " + std::to_string(cmds.size) +
         " bytes, more than the run keeps in memory, and the disk of the job folder has " +
         std::to_string(*free) + " bytes left; see the run's standard error)";
}

// Why a log lacks its closing line, as far as it, the machine and `run`
// (`ended`) can tell.
std::string IncompleteText(const TLogReport& r, bool running, const std::string& dir,
                           const TProgramEnd* ended) {
  if (running) return "still running";
  if (r.state == TLogState::kDamaged) {
    return "the log holds the lines of more than one run (" + std::to_string(r.loaded_lines) +
           " loaded and " + std::to_string(r.finished_lines) +
           " finished lines; it stops reading as one run at line " + std::to_string(r.damaged_at) +
           "): a second run of the job started while one was going on";
  }
  std::string where;
  if (!r.statements.empty()) {
    const TLoggedStatement& last = r.statements.back();
    where = (last.finished ? " after statement " : " in statement ") + std::to_string(last.number);
  } else if (r.listed) {
    where = " before the first statement ran";
  }
  // The run's log writer goes on when a line cannot be written, and the
  // program ends with 0: a log cut short by it, or on a disk that is full
  // now, could not be written to its end.
  const bool ended_well = ended != nullptr && !ended->signalled && ended->code == 0;
  const bool disk_full = r.end != TLogEnd::kCrash && DiskFull(dir);
  if (r.end != TLogEnd::kCrash && (ended_well || (ended == nullptr && disk_full))) {
    return std::string("the log could not be written") +
           (disk_full ? " (disk full)" : " (see the run's standard error)") + "; it stops" +
           (where.empty() ? " before the statements were listed" : where) + EndedText(ended);
  }
  switch (r.end) {
    case TLogEnd::kCrash:
      if (r.crash_sender != 0) {
        return "stopped by " + r.crash_signal + " from process " + std::to_string(r.crash_sender) +
               " in statement " + std::to_string(r.crash_statement) +
               " (no crash of the ODBC driver)";
      }
      return "ended by a crash in statement " + std::to_string(r.crash_statement) + " (" +
             r.crash_signal + " inside the ODBC driver)" +
             (r.statements.empty() || r.statements.back().number == r.crash_statement
                  ? std::string()
                  : ", a statement given up earlier, while statement " +
                        std::to_string(r.statements.back().number) + " ran");
    case TLogEnd::kStopped:
      return "stopped by " + r.stop_signal +
             (r.stop_during ? " in statement " : " before statement ") +
             std::to_string(r.stop_statement) + " (" + (r.stop_during ? "cancelled; " : "") +
             std::to_string(r.not_run) + " statement(s) not run)";
    case TLogEnd::kMidLine:
      return "killed while writing a line" + where + EndedText(ended);
    case TLogEnd::kBeforeRun: {
      // A failure report writes nothing to the log, and neither does a kill
      // (a memory limit's, say) while the next input file is read: the two
      // leave the same log. How the program ended tells them apart; without
      // it, whether the file can be read now.
      const char* next = r.connection_read ? kStatementFile : kConnectionStringFile;
      std::string report = r.connection_read ? NoRoomForStatements(dir) : "";
      if (report.empty()) {
        report = std::string("stopped by a failure report: ") + next +
                 " could not be read (see the run's standard error)";
      }
      if (ended != nullptr) {
        return ended->signalled ? "killed by " + ended->signal + " while " + next +
                                      " was read (no failure report)"
                                : report;
      }
      bool readable = false;
      try {
        TReadOnlyFile probe(JoinPath(dir, next));
        readable = true;
      } catch (const Exception&) {
      }
      if (!readable || report.find("no room") != std::string::npos) return report;
      return std::string("stopped while ") + next + " was read: killed (by a memory limit, say), " +
             "or stopped by a failure report on it (see the run's standard error); " + next +
             " can be read now";
    }
    case TLogEnd::kInListing:
    case TLogEnd::kInRun:
    case TLogEnd::kNone:
      break;
  }
  return "killed or stopped" + where + EndedText(ended);
}

// A log read as `log` reads it: on one reader with a second one for the
// statements' first lines; under --json each statement is written out as
// its finish line is read.
class TLogRead {
 public:
  // `times`, when given, gets each statement too (for the summary).
  TLogRead(const std::string& path, bool json, TRunTimes* times = nullptr)
      : log_(OpenLogForReading(path)),
        listing_(OpenLogForReading(path)),
        reader_(*log_, listing_.get(), FormatSettings(),
                json || times != nullptr
                    ? TStatementSink([this, json, times](const TLoggedStatement& s) {
                        if (json) Write(s);
                        if (times != nullptr) times->Add(s);
                      })
                    : TStatementSink()) {}

  TLogReader& Reader() { return reader_; }
  // True once statements were written: the JSON object is open.
  bool Streamed() const { return streamed_; }

  // The JSON object of `r`, the statements not written yet (the last one,
  // whose finish was not read) among them.
  void WriteJson(const TLogReport& r, bool running, const TProgramEnd* ended) {
    if (r.state == TLogState::kNotALog && !streamed_) {
      std::printf("{%s}\n", LogReportJsonMembers(r, running).c_str());
      return;
    }
    for (const TLoggedStatement& s : r.statements) {
      if (s.number > written_) Write(s);
    }
    std::string text = streamed_ ? "]," : "{\"statements\":[],";
    text += LogReportJsonMembers(r, running);
    // Said where a text of the log was not UTF-8 and is U+FFFD in the JSON.
    not_utf8_ = not_utf8_ || !IsUtf8(r.loaded.date + r.loaded.time + r.crash_signal) ||
                (r.finished && !IsUtf8(r.finished->date + r.finished->time));
    if (not_utf8_) text += ",\"not_utf8_replaced\":true";
    if (ended != nullptr) {
      text += ",\"program\":{\"exit_code\":" +
              (ended->signalled ? std::string("null") : std::to_string(ended->code)) +
              ",\"signal\":" + (ended->signalled ? "\"" + ended->signal + "\"" : "null") + "}";
    }
    text += "}\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  void Write(const TLoggedStatement& s) {
    std::string text = (streamed_ ? "," : "{\"statements\":[") + StatementJson(s);
    std::fwrite(text.data(), 1, text.size(), stdout);
    not_utf8_ = not_utf8_ || !StatementIsUtf8(s);
    streamed_ = true;
    written_ = s.number;
  }

  std::unique_ptr<TByteSource> log_, listing_;
  TLogReader reader_;
  bool streamed_ = false;
  bool not_utf8_ = false;
  size_t written_ = 0;
};

struct TLogOptions {
  bool json = false, quiet = false;
};

int LogCode(const TLogReport& r) {
  return r.state == TLogState::kNotALog    ? kLogNone
         : r.end == TLogEnd::kStopped      ? kLogStopped
         : r.state != TLogState::kComplete ? kLogIncomplete
         : r.failed > 0                    ? kLogFailed
                                           : kLogComplete;
}

// Tells what `r`, the report of the log `name` of the job in `dir`, says,
// as `log` and `run` do, and returns the exit code.
int TellLog(TLogRead& read, const TLogReport& r, const std::string& name, const std::string& dir,
            const TLogOptions& o, const TProgramEnd* ended) {
  if (r.state == TLogState::kNotALog) {
    if (o.json) read.WriteJson(r, false, ended);
    std::fprintf(stderr, "korvelin-job: %s is not a log of korvelin\n", name.c_str());
    return kLogNone;
  }
  const bool running = ended == nullptr && r.state == TLogState::kIncomplete &&
                       KorvelinRunsIn(dir.empty() ? "." : dir);
  const int code = LogCode(r);
  if (o.json) {
    read.WriteJson(r, running, ended);
    return code;
  }
  std::string summary = name + ": loaded " + StampText(r.loaded) + "\n";
  if (r.finished) summary += name + ": finished " + StampText(*r.finished) + "\n";
  std::string counts = name + ": " + std::to_string(r.ran);
  if (r.listed) counts += " of " + std::to_string(*r.listed);
  counts += " statement(s) ran, " + std::to_string(r.failed) + " failed\n";
  summary += counts;
  std::string problems;
  for (const TLoggedStatement& st : r.statements) {
    if (!st.failed) continue;
    problems += name + ": statement " + std::to_string(st.number) + " (" + st.start + " to " +
                (st.finished ? st.finish : std::string("?")) + ") failed: " + st.first_line + "\n";
    std::string message = "  Fatal Error: " + st.message;
    for (size_t at = 0; (at = message.find('\n', at)) != std::string::npos; at += 3) {
      message.replace(at, 1, "\n  ");
    }
    problems += message + "\n";
  }
  if (r.state == TLogState::kIncomplete) {
    problems += name + ": the run is incomplete: " + IncompleteText(r, running, dir, ended) + "\n";
  } else if (r.state == TLogState::kDamaged) {
    problems += name + ": the log is damaged: " + IncompleteText(r, false, dir, ended) + "\n";
  }
  if (o.quiet) {
    if (code != kLogComplete) {
      std::string text = counts + problems;
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    return code;
  }
  summary += problems;
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  return code;
}

int Try(const TArgs& args) {
  bool json = false;
  bool allow_irreversible = false;
  std::optional<sql::TDialect> dialect;
  std::optional<std::chrono::milliseconds> max_time;
  std::string dir;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--allow-irreversible") {
      allow_irreversible = true;
    } else if (OptionValue(args, i, "--max-time", value)) {
      // Read with a '.' whatever the user's regional settings say.
      double seconds = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
          seconds > 1e7) {
        throw std::invalid_argument("--max-time needs a number of seconds above 0");
      }
      max_time = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
    } else if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else {
      FolderArgument(args[i], dir);
    }
  }
  const std::string cnstring_name = JoinPath(dir, kConnectionStringFile);
  const std::string cmds_name = JoinPath(dir, kStatementFile);
  // A try that could not be made or ended badly: said on standard error,
  // and in the JSON object where no report was written.
  bool reported = false;
  auto fail = [&](const std::string& message) {
    if (json && !reported) {
      std::string object = "{\"error\":";
      JsonString(object, message);
      std::printf("%s}\n", object.c_str());
    }
    std::fflush(stdout);
    std::fprintf(stderr, "korvelin-job: try: %s\n", message.c_str());
    return kExitUnreadable;
  };
  // The files as the run reads them: its reader and its splitter.
  std::string connection_string;
  TStringList statements;
  std::vector<size_t> lines;
  try {
    connection_string = ReadConnectionString(cnstring_name);
  } catch (const Exception& e) {
    return fail(cnstring_name + " cannot be read: " + e.Message());
  }
  try {
    ReadStatements(cmds_name, statements);
    TReadOnlyFile cmds(cmds_name);
    lines = StatementFirstLines(cmds);
    cmds.Close();
  } catch (const Exception& e) {
    return fail(cmds_name + " cannot be read: " + e.Message());
  }
  if (!dialect) {
    TOdbc odbc;
    dialect = CheckConnection(connection_string, DriverFacts(odbc), false).dialect;
  }
  if (!dialect || *dialect == sql::TDialect::kAnsi) {
    return fail("the database of " + cnstring_name +
                " is not known from its driver: give it with --dialect (sqlite, postgres, mysql, "
                "sqlserver)");
  }
  std::unique_ptr<TADOCommand> command;
  try {
    command = std::make_unique<TADOCommand>(nullptr);
  } catch (const Exception& e) {
    return fail(e.Message());
  }

  std::string text;
  auto flush = [&] {
    if (!json) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    text.clear();
  };
  // What no rollback undoes is named before anything is sent.
  const std::vector<TTryLimit> limits =
      TryLimits(*command, connection_string, statements, lines, *dialect, allow_irreversible);
  for (const TTryLimit& l : limits) {
    text += FormatFinding(cmds_name, TFinding{l.line, l.number, TSeverity::kWarning,
                                              (l.refuses ? "not tried: " : "") + l.message});
    text += '\n';
  }
  flush();
  TTryOptions options;
  options.dialect = *dialect;
  options.max_time = max_time;
  options.limits = limits;
  options.allow_irreversible = allow_irreversible;
  auto ended_text = [&](size_t number, const std::string& how) {
    return "THE TRY'S TRANSACTION ENDED HERE (" + how + "): what statements 1 to " +
           std::to_string(number) +
           " did may be committed; nothing after it was tried: look before the job runs";
  };
  const TTryReport r = TryStatements(
      *command, connection_string, statements, lines, options, [&](const TTriedStatement& s) {
        std::string line = TriedText(s);
        for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 3) {
          line.replace(at, 1, "\n  ");
        }
        const std::string where =
            cmds_name + ":" + std::to_string(s.line) + ": statement " + std::to_string(s.number);
        text += where + ": " + line + "\n";
        if (!s.ended.empty()) text += where + ": error: " + ended_text(s.number, s.ended) + "\n";
        flush();
      });
  command.reset();
  if (json) {
    text = TryReportJson(r, limits, *dialect) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    text.clear();
    reported = true;
  }
  if (!r.begin_error.empty()) {
    return fail("the job could not be tried: the transaction could not be opened: " +
                r.begin_error);
  }
  text += cmds_name + ": " + std::to_string(r.succeeded) + " succeeded, " +
          std::to_string(r.failed) + " failed, " + std::to_string(r.not_tried) + " not tried; " +
          RowsText(r.rows) + " written\n";
  std::string alarm;
  if (r.ended_at > 0) {
    const size_t line = r.ended_at <= lines.size() ? lines[r.ended_at - 1] : 0;
    alarm = "THE TRY'S TRANSACTION ENDED AT STATEMENT " + std::to_string(r.ended_at) + " (" +
            cmds_name + ":" + std::to_string(line) + ": " + r.ended + "): what statements 1 to " +
            std::to_string(r.ended_at) + " did may be committed: look before the job runs";
  } else if (!r.lost.empty()) {
    alarm = "THE CONNECTION WAS GIVEN UP (" + r.lost +
            "): nothing more was sent, and nothing is committed: the database rolls back the "
            "transaction of a connection that is gone, as it is once this program has ended";
  } else if (!r.rolled_back) {
    alarm = "THE ROLLBACK FAILED (" + r.rollback_error +
            "): what the statements did may still be in the database once this program has "
            "ended: look before the job runs";
  } else if (r.not_undone.empty()) {
    text += cmds_name + ": rolled back: nothing was changed\n";
  } else {
    std::string lasting;
    for (const std::string& n : r.not_undone) lasting += (lasting.empty() ? "" : ", ") + n;
    text += cmds_name + ": rolled back; not undone: " + lasting + "\n";
  }
  if (!alarm.empty()) text += cmds_name + ": error: " + alarm + "\n";
  flush();
  if (!alarm.empty()) return fail(alarm);
  return r.failed + r.not_tried > 0 ? kExitFindings : kExitClean;
}

// Reads the log at `path` whole and tells it under the name `name`.
int ReportLog(const std::string& path, const std::string& name, const std::string& dir,
              const TLogOptions& o, const TProgramEnd* ended, TLogReport* report = nullptr,
              TRunTimes* times = nullptr) {
  std::optional<TLogRead> read;
  try {
    read.emplace(path, o.json, times);
    read->Reader().Read();
    TLogReport r = read->Reader().Report();
    const int code = TellLog(*read, r, name, dir, o, ended);
    if (report != nullptr) *report = std::move(r);
    return code;
  } catch (const Exception& e) {
    // The statements written so far are closed: the output stays JSON.
    if (o.json) {
      std::printf(read && read->Streamed() ? "],\"state\":\"no log\"}\n"
                                           : "{\"state\":\"no log\"}\n");
    }
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", name.c_str(),
                 e.Message().c_str());
    return kLogNone;
  }
}

using TSteady = std::chrono::steady_clock;

double SecondsSince(TSteady::time_point t) {
  return std::chrono::duration<double>(TSteady::now() - t).count();
}

// The live line on standard error, drawn only on a terminal: redrawn at
// most a few times a second from the log as it grows.
class TProgress {
 public:
  // `start`: when the run started, or none to take it from the log.
  TProgress(std::string log, std::optional<TSteady::time_point> start, bool shown)
      : log_(std::move(log)),
        start_(start.value_or(TSteady::now())),
        by_log_(!start),
        shown_(shown) {}
  ~TProgress() { Clear(); }

  // Reads what the log has gained and draws the line anew.
  void Update() {
    if (!shown_) return;
    // A log made anew (the run creates it twice as it starts) is read again
    // from its start.
    if (read_ && StampOf(log_).size < read_->Reader().Consumed()) read_.reset();
    try {
      if (!read_) read_ = std::make_unique<TLogRead>(log_, false);
      read_->Reader().Read();
    } catch (const Exception&) {
      read_.reset();
      return;
    }
    const TLogReport r = read_->Reader().Report();
    if (r.state == TLogState::kNotALog) {
      read_.reset();
      return;
    }
    const size_t current = r.ran > 0 && !r.statements.back().finished ? r.ran : 0;
    if (current != current_) {
      current_ = current;
      current_since_ = TSteady::now();
    }
    // Room at the end for the "^C" that the terminal echoes at the cursor:
    // a line that wrapped would stay on the screen when it is cleared.
    const size_t width = static_cast<size_t>(std::max(20, TerminalWidth() - 3));
    // A run that another process started: its time since the loaded line.
    double elapsed = SecondsSince(start_);
    if (by_log_ && r.loaded.when) elapsed = std::max(0.0, SecondsBetween(*r.loaded.when, Now()));
    std::string line = ProgressLine(r, SecondsSince(current_since_), elapsed, width);
    Draw(line + std::string(width > line.size() ? width - line.size() : 0, ' '));
  }
  void Clear() {
    if (!drawn_) return;
    Draw(std::string(static_cast<size_t>(std::max(20, TerminalWidth() - 1)), ' '));
    std::fputs("\r", stderr);
    drawn_ = false;
  }

 private:
  void Draw(const std::string& text) {
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  std::string log_;
  TSteady::time_point start_;
  bool by_log_;
  bool shown_;
  bool drawn_ = false;
  std::unique_ptr<TLogRead> read_;
  size_t current_ = 0;
  TSteady::time_point current_since_ = TSteady::now();
};

constexpr int kRedrawMilliseconds = 250;

// `log --follow`: waits for the run that another process started in `dir`,
// showing its progress, then reports its log.
int FollowLog(const std::string& dir, const std::string& name, const TLogOptions& o) {
  const std::string folder = dir.empty() ? "." : dir;
  const bool shown = !o.quiet && StandardErrorIsTerminal();
  {
    TProgress progress(name, std::nullopt, shown);
    while (KorvelinRunsIn(folder)) {
      progress.Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(kRedrawMilliseconds));
    }
  }
  return ReportLog(name, name, dir, o, nullptr);
}

// The summary of the archived log at `path`, read from the log itself (a
// run archived without a summary, or by a `run` that kept no times in it);
// `times`, when given, gets its statements. None when it cannot be read.
std::optional<TRunSummary> SummaryFromLog(const std::string& path, std::int64_t start,
                                          TRunTimes* times, TLogReport* report = nullptr) {
  try {
    std::unique_ptr<TByteSource> log = OpenLogForReading(path);
    std::unique_ptr<TByteSource> listing;
    if (times != nullptr) listing = OpenLogForReading(path);
    TLogReader reader(*log, listing.get(), FormatSettings(),
                      times != nullptr
                          ? TStatementSink([times](const TLoggedStatement& s) { times->Add(s); })
                          : TStatementSink());
    reader.Read();
    TLogReport r = reader.Report();
    TRunSummary s = SummaryOf(r, start, LoggedSeconds(r), std::nullopt);
    if (times != nullptr) {
      // The statement that did not finish, which the reader keeps last.
      if (r.ran > 0 && !r.statements.back().finished) times->Add(r.statements.back());
      times->SetLoaded(r.loaded);
      s.listing = times->Listing();
      s.timed = times->Timed();
    }
    if (report != nullptr) *report = std::move(r);
    return s;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

std::optional<TRunSummary> ReadSummaryFile(const std::string& runs, const std::string& stem) {
  try {
    return ParseSummary(ReadBytes(JoinPath(runs, (stem + ".summary").c_str())));
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// `log --history`: the archived runs, newest first, by their summaries (a
// log without one is read instead).
int History(const std::string& dir, const TLogOptions& o) {
  const std::string runs = JoinPath(dir, kRunsFolder);
  const std::vector<std::string> stems = ArchivesNewestFirst(FolderEntries(runs));
  std::string out = o.json ? "[" : HistoryHeading() + "\n";
  for (size_t i = 0; i < stems.size(); ++i) {
    std::optional<TRunSummary> s = ReadSummaryFile(runs, stems[i]);
    if (!s) {
      s = SummaryFromLog(JoinPath(runs, (stems[i] + ".log").c_str()),
                         ArchiveStart(stems[i] + ".log").value_or(0), nullptr);
      if (!s) continue;
    }
    out += o.json ? (i > 0 ? "," : "") + SummaryJson(*s) : HistoryLine(*s) + "\n";
  }
  if (o.json) out += "]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (stems.empty()) {
    std::fprintf(stderr, "korvelin-job: no archived run in %s\n", runs.c_str());
    return kLogNone;
  }
  return kLogComplete;
}

int Log(const TArgs& args) {
  TLogOptions o;
  bool follow = false, history = false;
  std::string dir;
  bool options_done = false;
  for (const std::string& a : args) {
    if (AfterOptions(a, options_done, FolderOperand(dir))) continue;
    if (a == "--json") {
      o.json = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--history") {
      history = true;
    } else {
      FolderArgument(a, dir);
    }
  }
  if (follow && history) throw std::invalid_argument("--follow and --history go one at a time");
  if (std::string why = FolderProblem(dir); !why.empty()) {
    if (o.json) std::printf("{\"state\":\"no log\"}\n");
    std::fprintf(stderr, "korvelin-job: log: %s\n", why.c_str());
    return kLogNone;
  }
  if (history) return History(dir, o);
  const std::string name = JoinPath(dir, "Korvelin.log");
  if (follow) return FollowLog(dir, name, o);
  return ReportLog(name, name, dir, o, nullptr);
}

// Copies the log to the archive, which takes its name only once complete;
// "" or why it failed, said once.
std::string Archive(const std::string& log, const std::string& archive) {
  TReplacingFile out(archive);
  try {
    std::unique_ptr<TByteSource> in = OpenLogForReading(log);
    std::vector<char> buffer(1u << 20);
    for (size_t got; out.Error().empty() && (got = in->Read(buffer.data(), buffer.size())) > 0;) {
      out.Write(std::string_view(buffer.data(), got));
    }
  } catch (const Exception& e) {
    return e.Message();
  }
  return out.Commit();
}

// The file of the job in `dir` (its log, its two files, an archived run)
// that `output` is, by any name: "" when none. A verb's output never takes
// the place of what it reads.
std::string JobFileAt(const std::string& output, const std::string& dir) {
  std::vector<std::string> names = {"Korvelin.log", kStatementFile, kConnectionStringFile};
  for (const std::string& entry : FolderEntries(JoinPath(dir, kRunsFolder))) {
    names.push_back(JoinPath(kRunsFolder, entry.c_str()));
  }
  for (const std::string& name : names) {
    const std::string path = JoinPath(dir, name.c_str());
    if (SameFile(output, path)) return path;
  }
  return "";
}

// The last part of a folder's full path: the job's name in metrics.
std::string FolderName(const std::string& dir) {
  std::string full = FullFolderPath(dir.empty() ? "." : dir);
  while (full.size() > 1 && std::strchr(kPathDelimiters, full.back()) != nullptr) full.pop_back();
  const size_t slash = full.find_last_of(kPathDelimiters);
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

int RunJob(const TArgs& args) {
  TLogOptions o;
  size_t keep = 30;
  std::string dir, metrics;
  bool options_done = false;
  std::optional<TPushAddress> push;
  std::optional<std::string> job_name;
  bool log_to_stdout = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (args[i] == "--json") {
      o.json = true;
    } else if (args[i] == "--log-to-stdout") {
      log_to_stdout = true;
    } else if (OptionValue(args, i, "--push", value)) {
      std::string why;
      push = ParsePushAddress(value, why);
      if (!push) throw std::invalid_argument("--push: " + why);
    } else if (OptionValue(args, i, "--job-name", value)) {
      job_name = value;
    } else if (args[i] == "--quiet" || args[i] == "-q") {
      o.quiet = true;
    } else if (OptionValue(args, i, "--keep", value)) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-' || n > 1000000) {
        throw std::invalid_argument("--keep needs a number of runs (0 to 1000000)");
      }
      keep = static_cast<size_t>(n);
    } else if (OptionValue(args, i, "--metrics", value)) {
      if (value.empty()) throw std::invalid_argument("--metrics needs a file");
      metrics = value;
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (dir.empty()) throw std::invalid_argument(kNoFolder);
  if (log_to_stdout && o.json) {
    throw std::invalid_argument("--log-to-stdout and --json would both write standard output");
  }
  if (job_name) {
    if (std::string why = JobNameProblem(*job_name); !why.empty()) {
      throw std::invalid_argument("--job-name: " + why);
    }
  }
  auto fail = [](int code, const std::string& message) {
    std::fprintf(stderr, "korvelin-job: run: %s\n", message.c_str());
    return code;
  };
  if (std::string why = FolderProblem(dir); !why.empty()) return fail(kLogNone, why);
  if (const std::string input = metrics.empty() ? "" : JobFileAt(metrics, dir); !input.empty()) {
    return fail(kLogNone, "--metrics " + metrics + " is " + input +
                              " itself (the same file): nothing started");
  }
  if (!job_name) {
    job_name = FolderName(dir);
    if (std::string why = JobNameProblem(*job_name); !why.empty() && (push || !metrics.empty())) {
      return fail(kExitUsage, "the job folder's name cannot name the job in its metrics (" + why +
                                  "): give one with --job-name");
    }
  }
  // By its full path, in the job folder as the cron line and the unit
  // start it: relative paths of cnstring.txt are read against it.
  const std::string folder = FullFolderPath(dir);
  const std::string program = JoinPath(folder.empty() ? dir : folder, kInstalledProgram);
  const std::string log = JoinPath(dir, "Korvelin.log");
  const std::string runs = JoinPath(dir, kRunsFolder);
  if (!PathExists(program)) {
    return fail(kLogNone, "no " + std::string(kInstalledProgram) + " in " + dir +
                              ": not a job folder (korvelin-job new makes one)");
  }
  const auto unwritable = [&](const std::string& path, const std::string& why) {
    return fail(kLogNone, "the job folder " + dir + " cannot be written (" + path + ": " + why +
                              "): nothing started");
  };
  if (std::string why = MakeFolders(runs); !why.empty()) return unwritable(runs, why);
  // One `run` of a job at a time, and none while a run that another process
  // started is going on: nothing is started, nothing archived.
  std::string why;
  std::unique_ptr<TFileLock> lock = TFileLock::Try(JoinPath(runs, kRunLockFile), why);
  if (!lock && !why.empty()) return unwritable(JoinPath(runs, kRunLockFile), why);
  if (!lock) {
    return fail(kLogIncomplete, "another korvelin-job run of " + dir + " is going on (" +
                                    JoinPath(runs, kRunLockFile) +
                                    " is held by another process): nothing started");
  }
  if (JobRunGoingOn(dir)) {
    return fail(kLogIncomplete, "a run of the job in " + dir + " is going on now: nothing started");
  }

  const TFileStamp before = StampOf(log);
  const auto start_clock = TSteady::now();
  const std::int64_t start = static_cast<std::int64_t>(std::time(nullptr));
  TProgramEnd ended;
  {
    std::optional<TStartedProgram> started;
    try {
      started.emplace(program, folder.empty() ? dir : folder);
    } catch (const Exception& e) {
      return fail(kLogNone, e.Message());
    }
    // The log's lines on standard output show the progress themselves.
    TProgress progress(log, start_clock, !o.quiet && !log_to_stdout && StandardErrorIsTerminal());
    std::optional<TLogEcho> echo;
    if (log_to_stdout) echo.emplace(log, stdout);
    bool written = false;
    while (!started->Wait(kRedrawMilliseconds, ended)) {
      // The log is read once the run has made it anew.
      written = written || !(StampOf(log) == before);
      if (written) progress.Update();
      if (written && echo) echo->Poll();
    }
    if (echo && !(StampOf(log) == before)) echo->Finish();
  }
  const double seconds = SecondsSince(start_clock);
  const std::int64_t end = start + static_cast<std::int64_t>(seconds + 0.5);

  const TFileStamp after = StampOf(log);
  if (after == before) {
    // The program ended without touching the log: refused by a run of the
    // job going on, or not korvelin at all. Nothing is archived.
    return fail(
        after.exists ? kLogIncomplete : kLogNone,
        program + " ended" + EndedText(&ended) + " without writing " + log + ": nothing archived");
  }
  // A file that cannot be written is named, and the exit code says so.
  bool recorded = true;
  const auto unrecorded = [&recorded](const std::string& path, const std::string& why) {
    std::fprintf(stderr, "korvelin-job: run: %s cannot be written: %s\n", path.c_str(),
                 why.c_str());
    recorded = false;
  };
  std::string report_from = log;
  const std::string stem = ArchiveStem(start);
  if (keep > 0) {
    const std::string archive = JoinPath(runs, (stem + ".log").c_str());
    if (std::string why = Archive(log, archive); !why.empty()) {
      unrecorded(archive, why);
    } else {
      report_from = archive;
    }
  }
  TLogReport r;
  // The statements' times, for the report's comparison of runs, gathered
  // as the log is read for the report.
  TRunTimes times(FormatSettings(), false);
  const int code = ReportLog(report_from, log, dir, o, &ended, &r, &times);
  if (keep > 0 && report_from != log) {
    TRunSummary summary = SummaryOf(r, start, seconds, code);
    if (r.state != TLogState::kNotALog) {
      summary.listing = times.Listing();
      summary.timed = times.Timed();
    }
    const std::string path = JoinPath(runs, (stem + ".summary").c_str());
    if (std::string why = WriteFileWhole(path, SummaryText(summary)); !why.empty()) {
      unrecorded(path, why);
    }
  }
  for (const std::string& old : ArchivesToRemove(FolderEntries(runs), keep)) {
    std::remove(JoinPath(runs, (old + ".log").c_str()).c_str());
    std::remove(JoinPath(runs, (old + ".summary").c_str()).c_str());
  }
  TRunMetrics m;
  m.job_name = *job_name;
  m.start = start;
  m.end = end;
  m.seconds = seconds;
  m.listed = r.listed;
  m.ran = r.ran;
  m.failed = r.failed;
  m.complete = r.state == TLogState::kComplete;
  m.exit_code = code;
  if (!metrics.empty()) {
    if (std::string why = WriteFileWhole(metrics, MetricsText(m)); !why.empty()) {
      unrecorded(metrics, why);
    }
  }
  // Last, once the run is archived: a Pushgateway that is down changes
  // nothing of it, and a clean run whose metrics did not arrive is not
  // reported as clean.
  if (push) {
    if (std::string why = PushMetrics(*push, *job_name, MetricsText(m)); !why.empty()) {
      std::fprintf(stderr, "korvelin-job: run: the metrics were not pushed to %s: %s\n",
                   push->Url().c_str(), why.c_str());
      recorded = false;
    }
  }
  return code == kLogComplete && !recorded ? kRunUnrecorded : code;
}

// `report`: the page of the archived runs. The newest log is read whole
// for its timeline; the other runs by their summaries, one at a time (a
// run without the statements' times in its summary by its log).
int Report(const TArgs& args) {
  std::string dir, output = "report.html";
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (AfterOptions(args[i], options_done, FolderOperand(dir))) continue;
    if (OptionValue(args, i, "-o", value) || OptionValue(args, i, "--output", value)) {
      if (value.empty()) throw std::invalid_argument("-o needs a file (- for standard output)");
      output = value;
    } else {
      FolderArgument(args[i], dir);
    }
  }
  if (dir.empty()) throw std::invalid_argument(kNoFolder);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "korvelin-job: report: %s\n", message.c_str());
    return kExitUnreadable;
  };
  if (std::string why = FolderProblem(dir); !why.empty()) return fail(why);
  const std::string runs = JoinPath(dir, kRunsFolder);
  std::vector<std::string> stems = ArchivesNewestFirst(FolderEntries(runs));
  if (stems.empty()) {
    return fail("no archived run in " + runs + " (korvelin-job run archives each run there)");
  }
  TReportData d;
  // The page and what it holds stay bounded however many runs are kept.
  if (stems.size() > kReportRuns) {
    d.left_out = stems.size() - kReportRuns;
    stems.resize(kReportRuns);
  }
  std::reverse(stems.begin(), stems.end());
  d.job = FolderName(dir);
  const std::string full = FullFolderPath(dir);
  d.folder = PathText(full.empty() ? dir : full);
  d.made = static_cast<std::int64_t>(std::time(nullptr));

  // The last run, from its log: the timeline, and its statements' times.
  const std::string& newest = stems.back();
  const std::int64_t newest_start = ArchiveStart(newest + ".log").value_or(0);
  std::optional<TRunSummary> newest_summary = ReadSummaryFile(runs, newest);
  TRunTimes times(FormatSettings(), true);
  TLogReport r;
  std::optional<TRunSummary> last =
      SummaryFromLog(JoinPath(runs, (newest + ".log").c_str()), newest_start, &times, &r);
  if (last && r.state != TLogState::kNotALog) {
    TLastRun l = times.Last();
    l.start = newest_start;
    l.state = StateName(r.state);
    l.listed = r.listed;
    l.ran = r.ran;
    l.failed = r.failed;
    if (std::optional<double> logged = LoggedSeconds(r)) l.seconds = std::max(l.seconds, *logged);
    d.last = std::move(l);
  } else {
    d.last_problem = "The last run's log, " + PathText(JoinPath(runs, (newest + ".log").c_str())) +
                     (last ? ", is not a log of korvelin." : ", cannot be read.");
    last = newest_summary;
  }
  std::optional<TGrowthFinder> growth;
  if (last) growth.emplace(*last, times.TimedFirstLines());

  for (size_t i = 0; i < stems.size(); ++i) {
    const bool is_last = i + 1 == stems.size();
    std::optional<TRunSummary> s = is_last ? newest_summary : ReadSummaryFile(runs, stems[i]);
    if (!is_last && (!s || !s->listing)) {
      // No times in the summary (or none at all): the log tells them.
      TRunTimes earlier(FormatSettings(), false);
      std::optional<TRunSummary> read =
          SummaryFromLog(JoinPath(runs, (stems[i] + ".log").c_str()),
                         ArchiveStart(stems[i] + ".log").value_or(0), &earlier);
      if (s && read) {
        s->listing = read->listing;
        s->timed = std::move(read->timed);
      } else if (read) {
        s = std::move(read);
      }
    }
    if (!s && is_last) s = last;
    if (!s) continue;
    if (!is_last && growth) growth->AddEarlier(*s);
    // Only the facts the runs' chart shows are kept.
    s->timed.clear();
    s->timed.shrink_to_fit();
    d.runs.push_back(std::move(*s));
  }
  if (growth) {
    d.grown = growth->Top(10);
    d.compared = growth->Compared();
  }
  if (d.runs.empty()) return fail("no archived run in " + runs + " can be read");
  if (const std::string input = output == "-" ? "" : JobFileAt(output, dir); !input.empty()) {
    return fail(output + " is " + input + " itself (the same file): nothing written");
  }
  const std::string html = ReportHtml(d);
  if (output == "-") {
    const bool written = std::fwrite(html.data(), 1, html.size(), stdout) == html.size();
    if (std::fflush(stdout) != 0 || !written) return fail("standard output cannot be written");
    return kExitClean;
  }
  if (std::string why = WriteFileWhole(output, html); !why.empty()) {
    return fail(output + " cannot be written: " + why);
  }
  return kExitClean;
}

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
