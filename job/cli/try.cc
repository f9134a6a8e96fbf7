// `korvelin-job try [--json] [--max-time SECONDS] [--allow-irreversible]
// [--dialect D] [DIR]`: the job's statements run on its database as the run
// would send them, in one transaction that is rolled back, checked after
// every statement; what no rollback undoes is named first and not tried
// unless --allow-irreversible. Exit codes: 0 every statement succeeded,
// 1 statements failed or were not tried, 2 the job could not be tried or
// its transaction ended or its rollback failed, 4 usage.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "db/ado_command.h"
#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_check.h"
#include "job/job_folder.h"
#include "job/job_log.h"
#include "job/job_try.h"
#include "job/odbc_connect.h"
#include "platform/errors.h"
#include "platform/text_file.h"
#include "run/input_files.h"

namespace korvelin::job {

// Reads the options, then the connection string and statements as the run reads them, settles the
// dialect, names what no rollback undoes, and has TryStatements send each statement, printing a
// line for each as it returns; the summary and any alarm come last. The result is kExitUnreadable
// through fail, kExitFindings when any statement failed or was not tried, else kExitClean.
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
      // from_chars ignores the locale, so "1.5" is one and a half seconds even where the decimal
      // separator is a comma; a trailing unit such as "5s" leaves end short of the text's end and
      // is refused.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // !(seconds > 0) refuses NaN as well as zero and negatives, since NaN compares false; the
      // 1e7 cap keeps seconds * 1000 well inside long long.
      if (error != std::errc() || end != value.data() + value.size() || !(seconds > 0) ||
          seconds > 1e7) {
        throw std::invalid_argument("--max-time needs a number of seconds above 0");
      }
      // Rounded to the nearest millisecond: 2.25 gives 2250.5, and the cast keeps 2250.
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
  // In JSON mode an error object is written only while no report has gone out, so standard output
  // holds one JSON object at most. Standard output is flushed before the message goes to standard
  // error, which keeps the two in order on a shared terminal.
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
    // The file is opened a second time to find where each statement starts, so warnings and
    // per-statement lines can name file:line.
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
  // A driver that gives only the generic ANSI dialect is refused like one that gives none, and the
  // user is asked to name the dialect.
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
  // In JSON mode the text is dropped, because the report goes out as one object at the end;
  // otherwise it is written as it builds up, so each statement's line shows as soon as that
  // statement has run.
  auto flush = [&] {
    if (!json) std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    text.clear();
  };
  // What no rollback undoes is named before anything is sent.
  const std::vector<TTryLimit> limits =
      TryLimits(*command, connection_string, statements, lines, *dialect, allow_irreversible);
  // Each limit becomes a warning; those that refuse a statement, which happens without
  // --allow-irreversible, are marked "not tried".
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
        // Each line break in the statement's text gets two spaces after it, so continuation lines
        // are indented under the first. The search moves 3 past the inserted "\n  " so it does not
        // meet the same break again: "a\nb" becomes "a\n  b".
        for (size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 3) {
          line.replace(at, 1, "\n  ");
        }
        const std::string where =
            cmds_name + ":" + std::to_string(s.line) + ": statement " + std::to_string(s.number);
        text += where + ": " + line + "\n";
        // A non-empty s.ended means the transaction ended at this statement, and the warning goes
        // right under its line.
        if (!s.ended.empty()) text += where + ": error: " + ended_text(s.number, s.ended) + "\n";
        flush();
      });
  command.reset();
  // The JSON report is written once, after every statement; reported then keeps fail from writing
  // a second object.
  if (json) {
    text = TryReportJson(r, limits, *dialect) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    text.clear();
    reported = true;
  }
  // This is checked after the JSON report is out, so in JSON mode fail writes this error only to
  // standard error.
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
  // Any alarm gives kExitUnreadable even when every statement succeeded. Otherwise 5 succeeded, 0
  // failed and 1 not tried gives kExitFindings.
  if (!alarm.empty()) return fail(alarm);
  return r.failed + r.not_tried > 0 ? kExitFindings : kExitClean;
}

}  // namespace korvelin::job
