// `korvelin-job try`: the job's statements run on the job's own connection
// exactly as the run sends them (the run's reader and splitter, its marker
// rewrite, its database command and per-statement timeout), inside one
// transaction that is always rolled back, to see what each would do.
//
// What a caller may rely on:
// - Every statement is its own unit, as in the run: a savepoint before it,
//   released after it or rolled back to, so that a failed statement does
//   not stop the next.
// - After every statement the database is asked whether the transaction
//   the try opened is still open and still the same one (TransactionSql's
//   `check`, and the savepoint's release or rollback). Where it is not, the
//   try stops there (`ended_at`): what the statements up to it did may be
//   committed. That check, not the screening, is what the report rests on.
// - A first screen (ScreenStatement) keeps from the database what would end
//   or escape the transaction, and what no rollback undoes (files and
//   programs on the server, other sessions, server settings, replication
//   slots, tables without transactions) unless `allow_irreversible`; on
//   MariaDB/MySQL, whose DDL commits implicitly, the first such statement
//   and every one after it are not tried. TryLimits names these before
//   anything is sent.
// - The try ends with a rollback; `rolled_back` is true only once the
//   database accepted it. A connection that was given up (a driver call that
//   did not return after its cancel) ends the try with `lost` set: nothing
//   more is sent, and the database rolls back when the program ends and the
//   connection goes with it.
// The screening and the texts are pure; TryStatements talks to the database.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/ado_command.h"
#include "platform/string_list.h"
#include "platform/text_file.h"
#include "sql/sql_reader.h"

namespace korvelin::job {

// The SQL that opens the try's transaction, brackets each statement and
// checks that the transaction still stands.
struct TTransactionSql {
  const char* begin;
  const char* mark;  // sent once after `begin`, to make the transaction known again; or nullptr
  // Returns one row while the transaction that `begin` opened is open, none
  // otherwise, and changes nothing; nullptr where the savepoint's release
  // is the only check.
  const char* check;
  const char* savepoint;
  const char* release;  // nullptr where savepoints are not released (SQL Server)
  const char* rollback_to;
  const char* rollback;
};
const TTransactionSql& TransactionSql(sql::TDialect dialect);

struct TScreening {
  bool tried = true;
  std::string reason;         // why not
  bool stops_rest = false;    // it commits implicitly: nothing after it is tried either
  bool irreversible = false;  // what it does outside the transaction: tried when allowed
};

// Whether a statement of the job is tried on `dialect`'s database. Each
// part of a text holding several statements is looked at, and on MariaDB
// and MySQL the statements inside a compound statement and the text that
// EXECUTE IMMEDIATE and PREPARE are given as a literal. Words are read by
// the dialect's token reader: names that are keywords, quoted names,
// literals and comments are not taken for statements.
TScreening ScreenStatement(std::string_view statement, sql::TDialect dialect,
                           bool allow_irreversible = false);

// The statement's kind for the report: its first word, with the object's
// kind after CREATE, ALTER and DROP ("CREATE TABLE"); "" for no word.
std::string StatementKind(std::string_view statement, sql::TDialect dialect);

// True for the kinds whose row counts are rows written (INSERT, UPDATE,
// DELETE, MERGE, REPLACE, ...).
bool WritesRows(std::string_view kind);

struct TRollbackLimit {
  std::string message;
  std::string lasting;  // what stays after the rollback, briefly; "" where nothing does
};

// What the rollback at the end cannot undo, or what the try cannot show,
// where the statement's own words touch it (sequence functions, NOTIFY).
std::vector<TRollbackLimit> RollbackLimits(std::string_view statement, sql::TDialect dialect);

// The names that a writing statement names after its kind's word, for
// asking the catalog about them: plain words as the database folds them
// (lower case), quoted names as written, each part of a qualified name on
// its own; empty for other statements.
std::vector<std::string> WrittenNames(std::string_view statement, sql::TDialect dialect);

// "1 row", "0 rows", "40,112 rows".
std::string RowsText(long long rows);

// The 1-based line of cmds.txt on which each statement's text begins (its
// first line that is not blank), by the run's own line reader and the
// run's rule that a line holding ";" ends a statement.
std::vector<size_t> StatementFirstLines(TByteSource& cmds);

enum class TTryState { kSucceeded, kFailed, kNotTried };

struct TTriedStatement {
  size_t number = 0;  // 1-based
  size_t line = 0;    // its first line in cmds.txt
  TTryState state = TTryState::kNotTried;
  std::string kind;
  bool result_set = false;  // it returned rows; `rows` counts them
  long long rows = -1;      // -1: no count to show
  long long milliseconds = 0;
  std::string message;  // failed: the run's error message; not tried: why
  // Tried, and the transaction did not stand after it: how that was seen.
  std::string ended;
};

struct TTryReport {
  std::string begin_error;  // the transaction could not be opened: nothing was tried
  std::vector<TTriedStatement> statements;
  std::string lost;  // the connection was given up, with this error
  // The statement after which the transaction did not stand (0: none), and
  // how that was seen: what it and the statements before it did may be
  // committed.
  size_t ended_at = 0;
  std::string ended;
  bool rolled_back = false;
  std::string rollback_error;
  // What the rollback did not undo, briefly, from the limits of the
  // statements tried and from the database's own word at the rollback.
  std::vector<std::string> not_undone;
  size_t succeeded = 0, failed = 0, not_tried = 0;
  long long rows = 0;  // rows written by the statements that succeeded
};

struct TTryLimit {
  size_t number = 0, line = 0;
  std::string message;
  // What the rollback would not undo is a statement's whole effect on a
  // table: the statement is not tried, for this reason.
  bool refuses = false;
  std::string lasting;  // what stays after the rollback if the statement is tried, briefly
};

struct TTryOptions {
  sql::TDialect dialect = sql::TDialect::kAnsi;
  // The whole try's time; none: the sum of the statements' budgets.
  std::optional<std::chrono::milliseconds> max_time;
  // From TryLimits: those that refuse a statement keep it from being tried.
  std::vector<TTryLimit> limits;
  // Statements whose effects no rollback undoes are tried too.
  bool allow_irreversible = false;
};

// Tries `statements` (with their first lines) through `command`, a fresh
// one; `done` is told of each statement once its outcome is known.
TTryReport TryStatements(TADOCommand& command, const std::string& connection_string,
                         const TStringList& statements, const std::vector<size_t>& lines,
                         const TTryOptions& options,
                         const std::function<void(const TTriedStatement&)>& done);

// Every limit of the rollback that the statements to be tried touch, so
// that it can be named before anything is sent: the statements the screen
// keeps back for what no rollback undoes (`refuses`), those their text
// shows (RollbackLimits), and, asked of the database's catalog through
// `command` before the try begins, the tables they name that a rollback
// does not reach (PostgreSQL's foreign tables, MariaDB/MySQL's tables of an
// engine without transactions: such a statement `refuses` unless
// `allow_irreversible`) and the tables an INSERT fills whose counter the
// rollback does not set back (serial, identity and AUTO_INCREMENT columns).
// A catalog that cannot be asked adds nothing.
std::vector<TTryLimit> TryLimits(TADOCommand& command, const std::string& connection_string,
                                 const TStringList& statements, const std::vector<size_t>& lines,
                                 sql::TDialect dialect, bool allow_irreversible = false);

// One line of the report for a statement, after "FILE:LINE: statement N: ".
std::string TriedText(const TTriedStatement& s);

// The report as one JSON object, `limits` being the up-front messages.
std::string TryReportJson(const TTryReport& r, const std::vector<TTryLimit>& limits,
                          sql::TDialect dialect);

}  // namespace korvelin::job
