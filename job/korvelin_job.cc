// korvelin-job: the companion tool of korvelin, for the person who prepares
// a job and the one who watches it. One verb per start (new, check,
// convert, log); the run itself stays in korvelin, which reads no arguments. Each
// verb is a function over its own arguments that returns the exit code:
// for check and convert 0 clean, 1 findings, 2 an input that could not be
// read or a command line that could not be understood (new: 0 made, 2 not
// made); log has codes of its own (0 to 3, for cron and systemd) and its
// usage errors exit 4.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection_string.h"
#include "db/odbc.h"
#include "db/provider_map.h"
#include "job/job_check.h"
#include "job/job_convert.h"
#include "job/job_log.h"
#include "job/job_new.h"
#include "job/job_new_files.h"
#include "job/machine.h"
#include "job/running.h"
#include "platform/application.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/format_settings.h"
#include "platform/program_path.h"
#include "platform/text_file.h"
#include "run/input_files.h"

#ifndef KORVELIN_VERSION
// --version prints "unknown" where the build defines no version.
#define KORVELIN_VERSION "unknown"
#endif

namespace korvelin::job {
namespace {

constexpr int kExitClean = 0;
constexpr int kExitFindings = 1;
// kExitUnreadable and kExitUsage share the value 2. New also returns it for a job it did not make,
// through its fail lambda.
constexpr int kExitUnreadable = 2;
// The usage errors of check and convert; their own codes lie below it.
constexpr int kExitUsage = 2;
// log's codes: the run is complete and clean, statements failed, the run is
// incomplete, there is no log of this program; its usage errors lie above.
constexpr int kLogComplete = 0;
// Log chooses incomplete over failed: kLogFailed is returned only for a log that has its closing
// line.
constexpr int kLogFailed = 1;
constexpr int kLogIncomplete = 2;
constexpr int kLogNone = 3;
constexpr int kLogUsage = 4;
// The run's login timeout when the connection string names none.
constexpr SQLULEN kLoginTimeoutSeconds = 15;

using TArgs = std::vector<std::string>;

// The user's character set, taken before the start switches the process
// to UTF-8 for the drivers.
std::string user_charset;

// One row drives both the dispatch in Main, by matching name, and the help text in Usage.
// usage_exit is what Main returns when run throws std::invalid_argument.
struct TVerb {
  const char* name;
  int (*run)(const TArgs& args);
  const char* usage;    // the arguments
  const char* summary;  // one line
  const char* exits;    // what its exit codes mean
  int usage_exit;       // the exit code of a command line it cannot understand
};

// Declared ahead so that kVerbs can name them before their definitions.
int Check(const TArgs& args);
int Convert(const TArgs& args);
int Log(const TArgs& args);
int New(const TArgs& args);

// The order of the rows is the order of the help text, and Main tries the names in this order.
const TVerb kVerbs[] = {
    {"new", New, "[--driver sqlite|postgres|mariadb|sqlserver] DIR",
     "make the job folder DIR to start from: the program, cnstring.txt, cmds.txt, README.txt",
     "0 made, 2 a file of the job exists already or could not be written, 2 usage", kExitUsage},
    {"check", Check, "[--connect] [--dialect D] [DIR]",
     "report where a run of the job in DIR will not do what its files seem to say",
     "0 nothing at warning or error level, 1 findings, 2 the job could not be read, 2 usage",
     kExitUsage},
    {"convert", Convert,
     "[--dialect D] [-o FILE] [--rows-per-insert N] [-v NAME=VALUE]... [SCRIPT...]",
     "turn SQL scripts written for a database's own client into a cmds.txt",
     "0 everything carried, 1 something left out, 2 a script could not be read, 2 usage",
     kExitUsage},
    {"log", Log, "[--json] [--quiet] [DIR]",
     "report the last run of the job in DIR from its Korvelin.log",
     "0 complete, no statement failed, 1 statements failed, 2 the run is incomplete\n"
     "           (killed, stopped by a failure report, or still running), 3 no log or not\n"
     "           a log of korvelin, 4 usage",
     kLogUsage},
};

// Writes every verb's synopsis first, then for each verb its summary, and on the next line its
// exit codes with the name column left blank.
void Usage(std::FILE* to) {
  std::fprintf(to, "usage:\n");
  for (const TVerb& v : kVerbs) std::fprintf(to, "  korvelin-job %s %s\n", v.name, v.usage);
  std::fprintf(to, "  korvelin-job --help | --version\n\n");
  for (const TVerb& v : kVerbs) {
    std::fprintf(to, "  %-8s %s\n  %-8s exit codes: %s\n", v.name, v.summary, "", v.exits);
  }
  std::fprintf(to,
               "\ndialects (D): ansi, postgres, mysql, sqlserver, sqlite\n"
               "a command line that cannot be understood: exit code %d (log: %d)\n",
               kExitUsage, kLogUsage);
}

// Prints the message and the whole usage to standard error, and returns the given code: 2 by
// default, 4 when Main passes log's usage_exit.
int UsageError(const std::string& message, int code = kExitUsage) {
  std::fprintf(stderr, "korvelin-job: %s\n", message.c_str());
  Usage(stderr);
  return code;
}

// Reads the value of an option given as "--name VALUE" or "--name=VALUE".
bool OptionValue(const TArgs& args, size_t& i, const char* name, std::string& value) {
  const std::string& a = args[i];
  const size_t n = std::strlen(name);
  // The "--name VALUE" form advances i past the value, so the caller's loop does not read the
  // value as a folder or script. A trailing "--name" with nothing after it throws
  // std::invalid_argument, which Main turns into a usage error.
  if (a == name) {
    if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
    value = args[++i];
    return true;
  }
  // The "--name=VALUE" form: the size test keeps a[n] in range. A longer word with no "=" after
  // the name, such as "--dialects", is not this option and falls to the caller's unknown-option
  // branch. "--dialect=" yields an empty value.
  if (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=') {
    value = a.substr(n + 1);
    return true;
  }
  return false;
}

sql::TDialect ParseDialect(const std::string& name) {
  std::optional<sql::TDialect> d = sql::DialectFromName(name);
  // Thrown as std::invalid_argument, so an unknown dialect is reported as a usage error.
  if (!d) throw std::invalid_argument("unknown dialect '" + name + "'");
  return *d;
}

// The whole file, read by the run's own file reader.
std::string ReadBytes(const std::string& path) {
  TReadOnlyFile file(path);
  std::string bytes;
  // The buffer is sized to what the file holds at open, and reads go on until Read returns 0. A
  // file of 100 bytes that grew by 30 fills the 100 bytes, then gets 30 appended from the side
  // buffer, and the next read returns 0, leaving done at 130. A file that shrank is cut back by
  // the resize after the loop.
  bytes.resize(static_cast<size_t>(file.Remaining()));
  size_t done = 0;
  for (;;) {
    size_t got;
    if (done == bytes.size()) {
      // A file that grew since: only then is the buffer grown (a large log
      // is not copied for a read that finds its end).
      char more[1 << 16];
      // Appending keeps done equal to bytes.size(), so every later read also goes through this 64
      // KiB side buffer.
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

// Standard input, for a script read whole.
class TStandardInput final : public TByteSource {
 public:
  size_t Read(char* buffer, size_t size) override {
    // Returns 0 at the end of input. A short read is returned as it is; only a stream error
    // becomes an Exception.
    const size_t got = std::fread(buffer, 1, size, stdin);
    if (got == 0 && std::ferror(stdin)) throw Exception("standard input cannot be read");
    return got;
  }
};

std::string JoinPath(const std::string& dir, const char* name) {
  // An empty folder or "." gives the bare name, so messages show "cmds.txt". Otherwise a delimiter
  // is added only where the folder does not end in one: "jobs/" and "jobs" both give "jobs"
  // followed by one delimiter and the name.
  if (dir.empty() || dir == ".") return name;
  return std::strchr(kPathDelimiters, dir.back()) != nullptr ? dir + name : dir + kPathDelim + name;
}

// The driver manager's environment, when it can be had.
struct TOdbc {
  odbc::THandle env;
  bool ready = false;
  // The constructor lets no Exception escape. ready is true only where the environment handle was
  // made and ODBC 3 was set on it. Check and New look at ready before they touch env.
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
  // A string usable as ODBC is taken as it is. Otherwise a SQL Server provider string is mapped,
  // using the installed driver names, and its own login timeout, where it names one, replaces the
  // 15 seconds.
  std::optional<std::string> odbc_string = OdbcConnectionString(connection_string);
  if (!odbc_string && NamesSqlServerProvider(connection_string)) {
    TSqlServerConnection mapped = MapSqlServerConnection(connection_string, drivers);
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
  // Both are set before connecting, as the run sets them; their results are not looked at.
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login_timeout),
                    0);
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    0);
  SQLRETURN rc = odbc::DriverConnect(dbc.get(), *odbc_string);
  // The string is overwritten with NULs right after the connect call, whatever its outcome, so its
  // text is not left in memory.
  std::fill(odbc_string->begin(), odbc_string->end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    odbc::TDiagnostic d = odbc::FirstDiagnostic(SQL_HANDLE_DBC, dbc.get());
    std::string message = d.found ? odbc::TrimMessage(d.message) : "the driver gave no reason";
    // Line breaks in the driver's message become spaces, so the finding stays on one line.
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    f.message = "connect failed: " + (d.found ? "[" + d.sql_state + "] " : std::string()) + message;
    return f;
  }
  // A success is a note, which Check's print does not count toward exit code 1. The connection is
  // closed once the four driver and database texts are read.
  f.severity = TSeverity::kNote;
  f.message = "connected through " + InfoText(dbc.get(), SQL_DRIVER_NAME) + " " +
              InfoText(dbc.get(), SQL_DRIVER_VER) + " to " + InfoText(dbc.get(), SQL_DBMS_NAME) +
              " " + InfoText(dbc.get(), SQL_DBMS_VER);
  dm.Disconnect(dbc.get());
  return f;
}

int Check(const TArgs& args) {
  bool connect = false;
  std::optional<sql::TDialect> dialect;
  std::string dir;
  // Options may come anywhere. The first word that is not an option is the folder, and a lone "-"
  // counts as a word. No folder means the current one, through JoinPath.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--connect") {
      connect = true;
    } else if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw std::invalid_argument("unknown option '" + args[i] + "'");
    } else if (dir.empty()) {
      dir = args[i];
    } else {
      throw std::invalid_argument("check takes one job folder");
    }
  }
  const std::string cnstring_name = JoinPath(dir, kConnectionStringFile);
  const std::string cmds_name = JoinPath(dir, kStatementFile);
  std::string connection_string;
  // cmds.txt is read twice by the checks, from the file itself: it is not
  // held whole beside its statements.
  std::unique_ptr<TByteSource> cmds;
  // Both files are opened before any check, so an unreadable job exits 2 having printed no
  // findings.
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
  TDriverFacts facts;
  // The lists are filled only where the driver manager loaded, and facts.asked tells
  // CheckConnection whether they mean anything.
  if (odbc.ready) {
    facts.asked = true;
    facts.drivers = odbc::DriverNames(odbc.env.get());
    facts.data_sources = DataSources(odbc.env.get());
  }
  TConnectionCheck connection =
      CheckConnection(connection_string, facts, ReadableByOthers(cnstring_name));
  // With --connect, the live connection's finding follows the string's own findings.
  if (connect) connection.findings.push_back(Connect(odbc, connection_string, facts.drivers));

  TTextFacts text;
  text.run_reads_utf8 = !AnsiNeedsConversion();
  text.charset = user_charset;
  text.multi_statements = AllowsMultiStatements(connection_string);
  // The dialect comes from --dialect, then from the driver the connection string names, then falls
  // back to ANSI.
  const sql::TDialect reading = dialect.value_or(connection.dialect.value_or(sql::TDialect::kAnsi));

  bool found = false;
  // Each finding goes to standard output as soon as it is made. Anything above a note sets found
  // and so exit code 1; notes alone leave exit 0.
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
  // The first call hands over the source already opened above, leaving cmds empty; each later call
  // opens the file anew.
  const TOpenSource open = [&]() -> std::unique_ptr<TByteSource> {
    if (cmds) return std::move(cmds);
    return std::make_unique<TReadOnlyFile>(cmds_name);
  };
  try {
    CheckStatements(open, reading, text, [&](const TFinding& f) { print(cmds_name, f); });
  } catch (const Exception& e) {
    // Findings already printed are flushed first, so they come before the error on standard error.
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
    // Empty driver facts and a file not shown as readable by others: only the dialect is kept. A
    // missing or unreadable cnstring.txt gives no dialect.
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
    // The key falls back to the name as given where it cannot be resolved. A read that throws
    // returns no file, and the message is left in `error`.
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
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (OptionValue(args, i, "--dialect", value)) {
      dialect = ParseDialect(value);
    } else if (OptionValue(args, i, "--rows-per-insert", value)) {
      size_t used = 0;
      long long n = -1;
      try {
        // The whole value must be read as a number of at least 1, so "0", "5x", "" and an
        // out-of-range value, whose exception is swallowed leaving -1, are all refused.
        n = std::stoll(value, &used);
      } catch (const std::exception&) {
      }
      if (n < 1 || used != value.size()) {
        throw std::invalid_argument("--rows-per-insert needs a number of rows, 1 or more");
      }
      options.rows_per_insert = static_cast<size_t>(n);
    } else if (OptionValue(args, i, "-v", value) || OptionValue(args, i, "--variable", value)) {
      // "=x" and a word with no "=" are refused. "a=" gives an empty value, and "a=b=c" gives the
      // name a with the value "b=c".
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
  // No script named means standard input.
  if (scripts.empty()) scripts.push_back("-");
  if (!dialect) {
    std::string folder;
    // The dialect is sought in the folder of the output file: "jobs/x/cmds.txt" gives "jobs/x/".
    // Without an output, or without a slash in it, the folder is "", which makes JoinPath read
    // cnstring.txt from the current folder.
    if (size_t slash = output.find_last_of("/\\"); slash != std::string::npos) {
      folder = output.substr(0, slash + 1);
    }
    dialect = JobDialect(folder);
  }
  const sql::TDialect reading = dialect.value_or(sql::TDialect::kAnsi);

  // Every script is read before anything is written: one that cannot be
  // read leaves the output as it was. The converted text is written as it
  // is made, so that a large script is not held twice.
  std::vector<TScriptBytes> inputs;
  for (const std::string& script : scripts) {
    try {
      if (script == "-") {
        TStandardInput in;
        inputs.push_back(ReadScriptBytes(in));
      } else {
        TReadOnlyFile file(script);
        inputs.push_back(ReadScriptBytes(file));
        file.Close();
      }
    } catch (const Exception& e) {
      std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n",
                   script == "-" ? "<stdin>" : script.c_str(), e.Message().c_str());
      return kExitUnreadable;
    }
  }
  // The output is opened only after every input was read. Where it cannot be opened, written
  // starts false, and the && in the sink then skips fwrite on the null file.
  std::FILE* out = output.empty() ? stdout : std::fopen(output.c_str(), "wb");
  bool written = out != nullptr;
  const TCmdsSink sink = [&](std::string_view block) {
    written = written && std::fwrite(block.data(), 1, block.size(), out) == block.size();
  };
  bool failed = false;
  for (size_t k = 0; k < scripts.size(); ++k) {
    const std::string name = scripts[k] == "-" ? "<stdin>" : scripts[k];
    // Written as they come, in blocks: standard error is unbuffered, and a
    // COPY of many rows gives a finding for each.
    std::string text;
    // Findings are gathered and written in 64 KiB blocks, and whatever is left is written once the
    // script is done.
    const TFindingSink report = [&](const TFinding& f) {
      text += FormatFinding(name, f);
      text += '\n';
      if (text.size() >= (64u << 10)) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        text.clear();
      }
    };
    // options is shared by all scripts, so the path and key are set again for each. Standard input
    // has neither.
    options.script_path = scripts[k] == "-" ? "" : scripts[k];
    options.script_key.clear();
    if (!options.script_path.empty()) {
      std::error_code ec;
      const std::filesystem::path key = std::filesystem::weakly_canonical(scripts[k], ec);
      options.script_key = ec ? scripts[k] : key.string();
    }
    const TConversion c = ConvertScript(inputs[k].View(), reading, sink, &report, options);
    // Each input is freed as soon as it has been converted.
    inputs[k] = TScriptBytes();
    failed = failed || c.failed;
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (output.empty()) {
    std::fflush(stdout);
  } else if ((out != nullptr && std::fclose(out) != 0) || !written) {
    std::fprintf(stderr, "korvelin-job: %s cannot be written: %s\n", output.c_str(),
                 std::strerror(errno));
    return kExitUnreadable;
  }
  // Exit 1 where any script's conversion failed.
  return failed ? kExitFindings : kExitClean;
}

std::string StampText(const TLogStamp& s) {
  // "date time", followed by the ISO form in parentheses where the stamp's time could be read.
  std::string text = s.date + " " + s.time;
  if (s.when) text += " (" + IsoText(*s.when) + ")";
  return text;
}

// Why a log lacks its closing line, as far as it and the machine can tell.
std::string IncompleteText(const TLogReport& r, bool running) {
  // A run still going overrides every other reason.
  if (running) return "still running";
  std::string where;
  // The place comes from the last logged statement. Where statement 7 was logged without finishing
  // and the log ends mid-line, this gives "killed while writing a line in statement 7".
  if (!r.statements.empty()) {
    const TLoggedStatement& last = r.statements.back();
    where = (last.finished ? " after statement " : " in statement ") + std::to_string(last.number);
  } else if (r.listed) {
    where = " before the first statement ran";
  }
  switch (r.end) {
    case TLogEnd::kMidLine:
      return "killed while writing a line" + where;
    case TLogEnd::kBeforeRun:
      // Names cmds.txt where the connection string was read, and cnstring.txt otherwise.
      return std::string("stopped by a failure report: ") +
             (r.connection_read ? kStatementFile : kConnectionStringFile) +
             " could not be read (see the run's standard error)";
    case TLogEnd::kInListing:
    case TLogEnd::kInRun:
    case TLogEnd::kNone:
      break;
  }
  return "killed or stopped" + where;
}

int Log(const TArgs& args) {
  bool json = false, quiet = false;
  std::string dir;
  // Options are read without OptionValue, as none of log's options takes a value.
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a == "--quiet" || a == "-q") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw std::invalid_argument("unknown option '" + a + "'");
    } else if (dir.empty()) {
      dir = a;
    } else {
      throw std::invalid_argument("log takes one job folder");
    }
  }
  const std::string name = JoinPath(dir, "Korvelin.log");
  std::string bytes;
  try {
    bytes = ReadBytes(name);
  } catch (const Exception& e) {
    // With --json, standard output still gets an object, so a reader of the JSON always has a
    // state to look at.
    if (json) std::printf("{\"state\":\"no log\"}\n");
    std::fprintf(stderr, "korvelin-job: %s cannot be read: %s\n", name.c_str(),
                 e.Message().c_str());
    return kLogNone;
  }
  const TLogReport r = ReadLog(bytes, FormatSettings());
  // Swapping with an empty string releases the log's bytes before the report is printed, which
  // clear() alone would not do.
  std::string().swap(bytes);
  if (r.state == TLogState::kNotALog) {
    if (json) std::printf("%s\n", LogReportJson(r, false).c_str());
    std::fprintf(stderr, "korvelin-job: %s is not a log of korvelin\n", name.c_str());
    return kLogNone;
  }
  // The machine is asked about a running program only for a log without its closing line; an empty
  // folder is passed as ".".
  const bool running = r.state == TLogState::kIncomplete && KorvelinRunsIn(dir.empty() ? "." : dir);
  // Incomplete wins over failed statements, which win over complete.
  const int code = r.state == TLogState::kIncomplete ? kLogIncomplete
                   : r.failed > 0                    ? kLogFailed
                                                     : kLogComplete;
  if (json) {
    std::string text = LogReportJson(r, running) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return code;
  }

  std::string summary = name + ": loaded " + StampText(r.loaded) + "\n";
  if (r.finished) summary += name + ": finished " + StampText(*r.finished) + "\n";
  std::string counts = name + ": " + std::to_string(r.statements.size());
  if (r.listed) counts += " of " + std::to_string(*r.listed);
  counts += " statement(s) ran, " + std::to_string(r.failed) + " failed\n";
  summary += counts;
  std::string problems;
  for (const TLoggedStatement& st : r.statements) {
    if (!st.failed) continue;
    // A statement that has no finish time shows "?".
    problems += name + ": statement " + std::to_string(st.number) + " (" + st.start + " to " +
                (st.finished ? st.finish : std::string("?")) + ") failed: " + st.first_line + "\n";
    std::string message = "  Fatal Error: " + st.message;
    // Each line break becomes a break followed by two spaces, so later lines are indented under
    // "Fatal Error". The search resumes 3 characters on, past the inserted text, so the same break
    // is not found again.
    for (size_t at = 0; (at = message.find('\n', at)) != std::string::npos; at += 3) {
      message.replace(at, 1, "\n  ");
    }
    problems += message + "\n";
  }
  if (r.state == TLogState::kIncomplete) {
    problems += name + ": the run is incomplete: " + IncompleteText(r, running) + "\n";
  }
  // Quiet prints nothing for a complete run. Otherwise the counts and the problems go to standard
  // error rather than standard output.
  if (quiet) {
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

int New(const TArgs& args) {
  // Without --driver, the job is made for SQLite.
  TNewDriver driver = TNewDriver::kSqlite;
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (OptionValue(args, i, "--driver", value)) {
      std::optional<TNewDriver> d = NewDriverFromName(value);
      if (!d) throw std::invalid_argument("unknown driver '" + value + "'");
      driver = *d;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw std::invalid_argument("unknown option '" + args[i] + "'");
    } else if (dir.empty()) {
      dir = args[i];
    } else {
      throw std::invalid_argument("new takes one job folder");
    }
  }
  // Unlike check and log, new has no default folder.
  if (dir.empty()) throw std::invalid_argument("new needs the job folder to make");
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "korvelin-job: new: %s\n", message.c_str());
    return kExitUnreadable;
  };

  // The job runs the program installed beside this one.
  const std::string self = ProgramPath();
  // An empty program path, or no program file beside this tool, ends the verb before any folder is
  // made.
  const std::string program = FolderOf(self) + kInstalledProgram;
  if (self.empty() || !PathExists(program)) {
    return fail("no " + std::string(kInstalledProgram) + " beside korvelin-job (looked for " +
                program + "): the job would have no program to run");
  }
  // The folders are made before the files are looked for; a failure here writes nothing else.
  if (std::string why = MakeFolders(dir); !why.empty()) {
    return fail(dir + " cannot be made: " + why);
  }
  TNewJobFacts facts;
  const std::string folder = FullFolderPath(dir);
  if (folder.empty()) return fail("the full path of " + dir + " cannot be had");
  facts.folder = PathText(folder);
  // Windows is judged by the path delimiter; the flag also picks "a copy of" or "a link to" in the
  // output below.
  facts.windows = kPathDelim == '\\';
  facts.program = PathText(program);
  // Driver names are given to NewJobFiles only where the driver manager loads.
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
  // Files are removed in the reverse order of their making. The program is placed first, so a
  // failed file write also removes it.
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
    if (std::string why = WriteNewFile(path, f.bytes, f.owner_only); !why.empty()) {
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
  std::printf("next: read %s, then korvelin-job check %s\n",
              PathText(JoinPath(folder, "README.txt")).c_str(), facts.folder.c_str());
  std::fflush(stdout);
  return kExitClean;
}

int Main(int argc, char** argv) {
  // The arguments, without the program's own name. Help and version are answered without
  // initializing the application.
  TArgs args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no verb given");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    Usage(stdout);
    return kExitClean;
  }
  if (args[0] == "--version") {
    std::printf("korvelin-job %s\n", KORVELIN_VERSION);
    return kExitClean;
  }
  for (const TVerb& v : kVerbs) {
    if (args[0] != v.name) continue;
    // The run's own start: the user's regional settings and character set.
    user_charset = UserCharset();
    Application().Initialize();
    try {
      return v.run(TArgs(args.begin() + 1, args.end()));
    } catch (const std::invalid_argument& e) {
      return UsageError(std::string(v.name) + ": " + e.what(), v.usage_exit);
    }
  }
  return UsageError("unknown verb '" + args[0] + "'");
}

}  // namespace
}  // namespace korvelin::job

int main(int argc, char** argv) {
  try {
    return korvelin::job::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvelin-job: %s\n", e.what());
    return 2;
  }
}
