// The converter's promise, for any bytes: the statements the run reads from
// the converted file, after its marker rewrite, are exactly the converter's
// statements (the dialect reader's, comments dropped, line breaks outside
// literals as blanks), none holds a line break, and none holds a "?" that
// the script did not have; for PostgreSQL and SQLite, each statement
// converted again is itself. The first byte chooses the dialect, unless
// KORVELIN_FUZZ_DIALECT names one (ansi, postgres, mysql, sqlserver,
// sqlite): then every input is read as that one, and a run of the target
// spends all its time on it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/param_markers.h"
#include "job/job_convert.h"
#include "platform/string_list.h"
#include "platform/text_file.h"
#include "run/input_files.h"
#include "sql/sql_reader.h"

namespace {

std::optional<korvelin::sql::TDialect> chosen;

// sqlcmd's "GO n" runs its batch n times, and the converter writes it n
// times: a few bytes of "GO 99999" make megabytes, and inputs that hold
// such counts took most of the target's time (some 14,000 runs a minute
// against 600,000 for the other dialects). Counts up to 16 cover the same
// code; larger ones are kept out of the corpus.
bool LargeRepeat(std::string_view script) {
  korvelin::sql::TSqlReader reader(korvelin::sql::TDialect::kSqlServer, script);
  korvelin::sql::TToken t;
  while (reader.Next(t)) {
    if (t.kind == korvelin::sql::TTokenKind::kStatementEnd && t.repeat > 16) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* name = std::getenv("KORVELIN_FUZZ_DIALECT"); name != nullptr && *name != '\0') {
    chosen = korvelin::sql::DialectFromName(name);
    if (!chosen) {
      std::fprintf(stderr, "KORVELIN_FUZZ_DIALECT: unknown dialect '%s'\n", name);
      std::exit(2);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace korvelin;
  if (size == 0) return 0;
  // The first byte stays the dialect's, so that one corpus serves all.
  const auto dialect = chosen.value_or(static_cast<korvelin::sql::TDialect>(data[0] % 5));
  const std::string script(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (dialect == korvelin::sql::TDialect::kSqlServer && LargeRepeat(script)) return -1;
  std::vector<std::string> expected;
  const job::TConversion c = job::ConvertScript(script, dialect, &expected);
  // The blocks that korvelin-job writes as it goes are the same text.
  // So are the findings it reports as it goes.
  std::string blocks;
  std::vector<std::string> reported;
  const job::TFindingSink report = [&](const job::TFinding& f) {
    reported.push_back(job::FormatFinding("", f));
  };
  const job::TConversion streamed = job::ConvertScript(
      script, dialect, [&](std::string_view b) { blocks.append(b); }, &report);
  if (blocks != c.cmds || streamed.statements != c.statements || streamed.failed != c.failed ||
      !streamed.findings.empty() || reported.size() != c.findings.size()) {
    std::abort();
  }
  for (size_t i = 0; i < reported.size(); ++i) {
    if (reported[i] != job::FormatFinding("", c.findings[i])) std::abort();
  }
  // Read from a source through a window of a few bytes, which every token
  // meets the end of, the text and the findings are the same again.
  {
    TMemorySource piecewise(script);
    job::TConvertOptions options;
    options.window = 1 + size % 7;
    std::string windowed;
    const job::TConversion w = job::ConvertScript(
        piecewise, dialect, [&](std::string_view b) { windowed.append(b); }, nullptr, options);
    if (windowed != c.cmds || w.findings.size() != c.findings.size()) std::abort();
    for (size_t i = 0; i < w.findings.size(); ++i) {
      if (job::FormatFinding("", w.findings[i]) != job::FormatFinding("", c.findings[i])) {
        std::abort();
      }
    }
  }
  TMemorySource source(c.cmds);
  TTextReader reader(source);
  TStringList statements;
  SplitStatements(reader, statements);
  if (statements.size() != expected.size()) std::abort();
  const auto marks = [](std::string_view s) { return std::count(s.begin(), s.end(), '?'); };
  for (size_t i = 0; i < statements.size(); ++i) {
    const TMarkerScan scan = RewriteParamMarkers(statements[i]);
    if (scan.text != expected[i] || scan.parameters != 0) std::abort();
    if (scan.text.find('\n') != std::string::npos) std::abort();
    // (GO n repeats a batch, so the count is per statement; sqlcmd's
    // $(NAME) repeats the value its :setvar gave.)
    const bool variables =
        dialect == korvelin::sql::TDialect::kSqlServer && script.find("$(") != std::string::npos;
    if (!variables && marks(scan.text) > marks(script)) std::abort();
    // Where one ";" reader reads both, each statement read again is that
    // one statement, unchanged: nothing in it ends it early (a leading
    // byte-order mark is dropped, a leading UTF-16 one makes a script
    // UTF-16, and a leading "." is read as a dot-command).
    const std::string_view s = expected[i];
    if ((dialect == sql::TDialect::kPostgres || dialect == sql::TDialect::kSqlite) &&
        !s.starts_with("\xEF\xBB\xBF") && !s.starts_with("\xFF\xFE") &&
        !s.starts_with("\xFE\xFF") && !s.starts_with('.')) {
      std::vector<std::string> again;
      job::ConvertScript(expected[i], dialect, &again);
      if (again != std::vector<std::string>{expected[i]}) std::abort();
    }
  }
  return 0;
}
