// `korvelin-job check [--connect] [--dialect D] [DIR]`: where a run of the
// job in DIR will not do what its files seem to say, read from cnstring.txt
// and cmds.txt as the run reads them (--connect: a connection opened as the
// run opens it, too). Exit codes: 0 nothing at warning or error level,
// 1 findings, 2 the job could not be read, 4 usage.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "job/cli/options.h"
#include "job/cli/verbs.h"
#include "job/job_check.h"
#include "job/job_folder.h"
#include "job/job_new_files.h"
#include "job/machine.h"
#include "job/odbc_connect.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/text_file.h"
#include "run/input_files.h"

namespace korvelin::job {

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

}  // namespace korvelin::job
