#include "job/job_try.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "job/job_log.h"
#include "platform/errors.h"
#include "run/statement_phases.h"

namespace korvelin::job {
namespace {

using TSteady = std::chrono::steady_clock;
using sql::TDialect;

// The words of one part of a statement text (the statements a text holding
// several of them is made of), upper case, from its code only: comments,
// literals and quoted names are not looked into.
using TWords = std::vector<std::string>;

std::vector<TWords> Parts(std::string_view text, TDialect dialect) {
  std::vector<TWords> parts(1);
  sql::TSqlReader reader(dialect, text);
  for (sql::TToken t; reader.Next(t);) {
    if (t.kind == sql::TTokenKind::kStatementEnd) {
      if (!parts.back().empty()) parts.emplace_back();
      continue;
    }
    if (t.kind != sql::TTokenKind::kCode) continue;
    for (size_t i = t.begin; i < t.end;) {
      if (!sql::IsWordByte(text[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < t.end && sql::IsWordByte(text[j])) ++j;
      std::string word(text.substr(i, j - i));
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      parts.back().push_back(std::move(word));
      i = j;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

const std::string& WordAt(const TWords& w, size_t i) {
  static const std::string kNone;
  return i < w.size() ? w[i] : kNone;
}

bool Has(const TWords& w, std::string_view word, size_t within = SIZE_MAX) {
  return std::find(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(within, w.size())),
                   word) != w.begin() + static_cast<std::ptrdiff_t>(std::min(within, w.size()));
}

bool OneOf(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Why one part is not tried: it would end the transaction or cannot run
// inside one. Empty when it is tried.
std::string EscapesTransaction(const TWords& w, TDialect dialect) {
  const std::string& first = WordAt(w, 0);
  const std::string& second = WordAt(w, 1);
  const std::string what = "it would end the try's transaction";
  if (first == "COMMIT") return "COMMIT: " + what;
  if (first == "ROLLBACK" && (dialect == TDialect::kSqlServer || second != "TO")) {
    return "ROLLBACK: " + what;
  }
  if (dialect == TDialect::kSqlServer) {
    if (first == "BEGIN" && OneOf(second, {"TRAN", "TRANSACTION", "DISTRIBUTED"})) {
      return "BEGIN TRANSACTION: " + what;
    }
  } else if (first == "BEGIN" && !(dialect == TDialect::kMysql && second == "NOT")) {
    return "BEGIN: " + what;
  } else if (first == "START" && second == "TRANSACTION") {
    return "START TRANSACTION: " + what;
  }
  if (dialect == TDialect::kPostgres || dialect == TDialect::kSqlite) {
    if (first == "END") return "END: " + what;
    if (first == "VACUUM") return "VACUUM cannot run inside a transaction";
  }
  if (dialect == TDialect::kPostgres) {
    if (first == "ABORT") return "ABORT: " + what;
    if (first == "PREPARE" && second == "TRANSACTION") return "PREPARE TRANSACTION: " + what;
    if (Has(w, "CONCURRENTLY", 5)) {
      return first + " ... CONCURRENTLY cannot run inside a transaction";
    }
    if (OneOf(first, {"CREATE", "DROP"}) && second == "TABLESPACE") {
      return first + " TABLESPACE cannot run inside a transaction";
    }
    if (first == "ALTER" && second == "SYSTEM")
      return "ALTER SYSTEM cannot run inside a transaction";
    if (first == "REINDEX" && OneOf(second, {"DATABASE", "SYSTEM"})) {
      return "REINDEX " + second + " cannot run inside a transaction";
    }
  }
  if (dialect == TDialect::kMysql) {
    if (first == "XA") return "XA: " + what;
    if (first == "SET" && Has(w, "AUTOCOMMIT", 4)) return "SET autocommit: " + what;
  }
  if (OneOf(first, {"CREATE", "DROP"}) && OneOf(second, {"DATABASE", "SCHEMA"}) &&
      (second == "DATABASE" || dialect == TDialect::kMysql)) {
    return first + " DATABASE cannot be undone by a rollback (or cannot run inside a transaction)";
  }
  return "";
}

// MariaDB and MySQL end the open transaction before these statements (and
// commit what they did): all DDL, and a few others.
bool CommitsImplicitly(const TWords& w) {
  const std::string& first = WordAt(w, 0);
  if (OneOf(first, {"CREATE", "DROP"})) return !Has(w, "TEMPORARY", 4);
  return OneOf(first, {"ALTER", "RENAME", "TRUNCATE", "GRANT", "REVOKE", "LOCK", "UNLOCK",
                       "ANALYZE", "CHECK", "OPTIMIZE", "REPAIR", "CACHE", "FLUSH", "RESET",
                       "INSTALL", "UNINSTALL", "CHANGE"}) ||
         (first == "LOAD" && WordAt(w, 1) == "INDEX") ||
         (OneOf(first, {"START", "STOP"}) && OneOf(WordAt(w, 1), {"SLAVE", "REPLICA"})) ||
         (first == "SET" && WordAt(w, 1) == "PASSWORD");
}

std::string WithSeparators(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

void AppendJsonField(std::string& out, const char* name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  JsonString(out, value);
}

void AppendJsonNumber(std::string& out, const char* name, long long value) {
  out += '"';
  out += name;
  out += "\":" + std::to_string(value);
}

const char* StateName(TTryState s) {
  switch (s) {
    case TTryState::kSucceeded:
      return "succeeded";
    case TTryState::kFailed:
      return "failed";
    case TTryState::kNotTried:
      break;
  }
  return "not tried";
}

// The first word, with the object's kind after CREATE, ALTER and DROP.
std::string KindOf(const TWords& w) {
  if (w.empty()) return "";
  std::string kind = w[0];
  if (OneOf(kind, {"CREATE", "ALTER", "DROP"})) {
    for (size_t i = 1; i < w.size() && i < 6; ++i) {
      if (OneOf(w[i], {"OR", "REPLACE", "UNIQUE", "TEMP", "TEMPORARY", "GLOBAL", "LOCAL",
                       "UNLOGGED", "IF", "NOT", "EXISTS", "DEFINER", "ALGORITHM"})) {
        continue;
      }
      kind += " " + w[i];
      break;
    }
  }
  return kind;
}

}  // namespace

const TTransactionSql& TransactionSql(TDialect dialect) {
  static const TTransactionSql kStandard = {"BEGIN", "SAVEPOINT korvelin_try",
                                            "RELEASE SAVEPOINT korvelin_try",
                                            "ROLLBACK TO SAVEPOINT korvelin_try", "ROLLBACK"};
  static const TTransactionSql kMysql = {"START TRANSACTION", "SAVEPOINT korvelin_try",
                                         "RELEASE SAVEPOINT korvelin_try",
                                         "ROLLBACK TO SAVEPOINT korvelin_try", "ROLLBACK"};
  static const TTransactionSql kSqlServer = {"BEGIN TRANSACTION", "SAVE TRANSACTION korvelin_try",
                                             nullptr, "ROLLBACK TRANSACTION korvelin_try",
                                             "ROLLBACK TRANSACTION"};
  if (dialect == TDialect::kMysql) return kMysql;
  if (dialect == TDialect::kSqlServer) return kSqlServer;
  return kStandard;
}

TScreening ScreenStatement(std::string_view statement, TDialect dialect) {
  TScreening s;
  if (statement.find(kTemplateMarker) != std::string_view::npos) {
    s.tried = false;
    s.reason =
        "it holds the sample file's marker: the run does not run it, and logs it as failed "
        "(\"" +
        std::string(kTemplateMessage) + "\")";
    return s;
  }
  for (const TWords& w : Parts(statement, dialect)) {
    if (std::string why = EscapesTransaction(w, dialect); !why.empty()) {
      s.tried = false;
      s.reason = std::move(why);
      return s;
    }
    if (dialect == TDialect::kMysql && CommitsImplicitly(w)) {
      s.tried = false;
      s.stops_rest = true;
      s.reason = KindOf(w) +
                 " commits implicitly on MariaDB/MySQL, which would end the try's transaction: "
                 "neither it nor any statement after it is tried";
      return s;
    }
  }
  return s;
}

std::string StatementKind(std::string_view statement, TDialect dialect) {
  return KindOf(Parts(statement, dialect).front());
}

bool WritesRows(std::string_view kind) {
  const std::string first(kind.substr(0, kind.find(' ')));
  return OneOf(
      first, {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE", "UPSERT", "COPY", "LOAD", "WITH"});
}

std::vector<std::string> RollbackLimits(std::string_view statement, TDialect dialect) {
  std::vector<std::string> out;
  auto add = [&out](std::string m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  };
  // Counters that a rollback leaves advanced: the words that take from
  // them, and what an INSERT takes without saying so.
  bool sequences = false;
  const char* sequence_message = nullptr;
  const char* insert_message = nullptr;
  for (const TWords& w : Parts(statement, dialect)) {
    const std::string& first = WordAt(w, 0);
    const bool next_value = Has(w, "NEXT") && Has(w, "VALUE");
    switch (dialect) {
      case TDialect::kPostgres:
        sequences = Has(w, "NEXTVAL") || Has(w, "SETVAL");
        sequence_message =
            "sequence values taken or set by nextval/setval stay advanced after the rollback";
        insert_message =
            "an INSERT into a table with a serial or identity column takes values from its "
            "sequence, which stay taken after the rollback";
        if (first == "NOTIFY" || Has(w, "PG_NOTIFY")) {
          add("NOTIFY is sent only when a transaction commits: the try's listeners hear nothing");
        }
        if (Has(w, "DBLINK_EXEC") || Has(w, "DBLINK")) {
          add("what dblink runs on the other database commits there on its own: the rollback "
              "does not undo it");
        }
        break;
      case TDialect::kMysql:
        sequences = Has(w, "NEXTVAL") || Has(w, "SETVAL") || next_value;
        sequence_message = "sequence values taken or set stay advanced after the rollback";
        insert_message =
            "an INSERT into a table with an AUTO_INCREMENT column advances its counter, which "
            "stays advanced after the rollback";
        break;
      case TDialect::kSqlServer:
        sequences = next_value;
        sequence_message = "sequence values taken by NEXT VALUE FOR stay taken after the rollback";
        insert_message =
            "an INSERT into a table with an IDENTITY column advances its seed, which stays "
            "advanced after the rollback";
        break;
      case TDialect::kSqlite:
      case TDialect::kAnsi:
        break;
    }
    if (sequences && sequence_message) {
      add(sequence_message);
    } else if (insert_message && OneOf(first, {"INSERT", "REPLACE", "MERGE", "UPSERT"})) {
      add(insert_message);
    }
  }
  return out;
}

std::vector<std::string> WrittenNames(std::string_view statement, TDialect dialect) {
  std::vector<std::string> names;
  for (const TWords& w : Parts(statement, dialect)) {
    if (!OneOf(WordAt(w, 0),
               {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE", "TRUNCATE", "LOAD", "WITH"})) {
      continue;
    }
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string& word = w[i];
      const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!plain || (word[0] >= '0' && word[0] <= '9')) continue;
      std::string lower = word;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
    }
  }
  return names;
}

std::string RowsText(long long rows) {
  return WithSeparators(rows) + (rows == 1 ? " row" : " rows");
}

std::vector<size_t> StatementFirstLines(TByteSource& cmds) {
  std::vector<size_t> lines;
  TTextReader reader(cmds);
  std::string line;
  size_t number = 0;
  size_t first = 0;  // of the statement under way; 0 while it has only blank lines
  while (!reader.Eof()) {
    reader.ReadLine(line);
    ++number;
    if (first == 0 && line.find_first_not_of(" \t\f\v") != std::string::npos) first = number;
    if (std::memchr(line.data(), ';', line.size()) != nullptr) {
      lines.push_back(first != 0 ? first : number);
      first = 0;
    }
  }
  return lines;
}

std::vector<TTryLimit> TryLimits(TADOCommand& command, const std::string& connection_string,
                                 const TStringList& statements, const std::vector<size_t>& lines,
                                 TDialect dialect) {
  std::vector<TTryLimit> out;
  std::vector<std::vector<std::string>> named(statements.size());
  std::vector<std::string> all;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (!ScreenStatement(statements[i], dialect).tried) continue;
    for (std::string& m : RollbackLimits(statements[i], dialect)) {
      out.push_back(TTryLimit{i + 1, i < lines.size() ? lines[i] : 0, std::move(m)});
    }
    if (dialect != TDialect::kPostgres && dialect != TDialect::kMysql) continue;
    named[i] = WrittenNames(statements[i], dialect);
    all.insert(all.end(), named[i].begin(), named[i].end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) return out;

  // How many tables the rollback does not reach have one of `names` for
  // their name (and, where `in_schema`, live in the job's schema or one of
  // `names`); -1 when the catalog cannot be asked. The names go into the
  // query as literals: they are plain names (letters, digits, "_"), none of
  // which needs quoting.
  const bool count_rows = command.CountRows();
  command.SetConnectionString(connection_string);
  command.SetCountRows(true);
  auto unreachable = [&](const std::string* names, size_t count, bool in_schema) -> long long {
    std::string list;
    for (size_t k = 0; k < count; ++k) list += (k == 0 ? "'" : ", '") + names[k] + "'";
    const std::string query =
        dialect == TDialect::kPostgres
            ? "SELECT 1 FROM pg_catalog.pg_foreign_table f JOIN pg_catalog.pg_class c ON c.oid = "
              "f.ftrelid JOIN pg_catalog.pg_foreign_server s ON s.oid = f.ftserver JOIN "
              "pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw WHERE w.fdwname <> "
              "'postgres_fdw' AND c.relname IN (" +
                  list + ")"
            : "SELECT 1 FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND "
              "ENGINE NOT IN ('InnoDB', 'ROCKSDB', 'TokuDB') AND LOWER(TABLE_NAME) IN (" +
                  list + ")" +
                  (in_schema
                       ? " AND (TABLE_SCHEMA = DATABASE() OR LOWER(TABLE_SCHEMA) IN (" + list + "))"
                       : "");
    try {
      command.SetCommandText(query);
      command.Execute();
    } catch (const Exception&) {
      return -1;
    }
    return command.RowCounts().fetched;
  };
  // Most databases have no such table among the names: one look at all of
  // them (a few hundred at a time) and the statements need none of their own.
  constexpr size_t kChunk = 200;
  long long any = 0;
  for (size_t from = 0; from < all.size() && any == 0; from += kChunk) {
    any = unreachable(all.data() + from, std::min(kChunk, all.size() - from), false);
  }
  for (size_t i = 0; i < statements.size() && any > 0; ++i) {
    if (named[i].empty()) continue;
    const long long found = unreachable(named[i].data(), named[i].size(), true);
    if (found <= 0) continue;
    out.push_back(TTryLimit{i + 1, i < lines.size() ? lines[i] : 0, "", true});
    out.back().message =
        dialect == TDialect::kPostgres
            ? "it names " + std::to_string(found) +
                  " foreign table(s) of a foreign-data wrapper other than postgres_fdw, whose "
                  "writes the rollback does not undo"
            : "it names " + std::to_string(found) +
                  " table(s) of an engine without transactions (MyISAM, Aria, MEMORY, ...), whose "
                  "changes the rollback does not undo";
  }
  command.SetCountRows(count_rows);
  // In statement order, as they are reported.
  std::stable_sort(out.begin(), out.end(),
                   [](const TTryLimit& a, const TTryLimit& b) { return a.number < b.number; });
  return out;
}

TTryReport TryStatements(TADOCommand& command, const std::string& connection_string,
                         const TStringList& statements, const std::vector<size_t>& lines,
                         const TTryOptions& options,
                         const std::function<void(const TTriedStatement&)>& done) {
  TTryReport r;
  const TTransactionSql& sql = TransactionSql(options.dialect);
  // The run's own budget for each statement.
  const int budget = command.CommandTimeout();
  std::optional<TSteady::time_point> deadline;
  if (options.max_time) {
    deadline = TSteady::now() + *options.max_time;
  } else if (budget > 0) {
    deadline = TSteady::now() + std::chrono::seconds(budget) * statements.size();
  }
  command.SetConnectionString(connection_string);
  command.SetCountRows(true);
  auto control = [&](const char* text) {
    command.SetCommandTimeout(budget);
    command.SetCommandText(text);
    command.Execute();
  };

  size_t at = 0;              // the statement under way
  bool in_statement = false;  // its own text is running (not a savepoint's)
  std::string stopped;        // why no statement from here on is tried
  auto finish = [&](TTriedStatement& s) {
    r.statements.push_back(s);
    if (done) done(s);
  };
  auto under_way = [&] {
    TTriedStatement s;
    s.number = at + 1;
    s.line = at < lines.size() ? lines[at] : 0;
    return s;
  };
  auto not_tried = [&](std::string why) {
    TTriedStatement s = under_way();
    s.message = std::move(why);
    finish(s);
  };

  auto try_one = [&] {
    if (!stopped.empty()) return not_tried(stopped);
    const std::string_view text = statements[at];
    const TScreening screening = ScreenStatement(text, options.dialect);
    if (!screening.tried) {
      if (screening.stops_rest) {
        stopped = "it follows statement " + std::to_string(at + 1) + ", which commits implicitly";
      }
      return not_tried(screening.reason);
    }
    for (const TTryLimit& l : options.limits) {
      if (l.refuses && l.number == at + 1) return not_tried(l.message);
    }
    int timeout = budget;
    bool cut = false;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - TSteady::now());
      if (left.count() <= 0) {
        stopped = "the try's time (--max-time) was up";
        return not_tried(stopped);
      }
      if (budget == 0 || left.count() < budget) {
        timeout = static_cast<int>(left.count());
        cut = true;
      }
    }
    try {
      control(sql.savepoint);
    } catch (const Exception& e) {
      stopped = "the transaction cannot go on: " + e.Message();
      return not_tried("its savepoint could not be set: " + e.Message());
    }

    TTriedStatement s = under_way();
    s.kind = StatementKind(text, options.dialect);
    in_statement = true;
    const auto started = TSteady::now();
    try {
      command.SetCommandTimeout(timeout);
      command.SetCommandText(std::string(text));
      command.Execute();
      s.state = TTryState::kSucceeded;
    } catch (const Exception& e) {
      s.state = TTryState::kFailed;
      s.message = e.Message();
    } catch (const std::bad_alloc&) {
      s.state = TTryState::kFailed;
      s.message = "Out of memory";
    }
    in_statement = false;
    s.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - started).count();
    if (s.state == TTryState::kSucceeded) {
      const TADOCommand::TRowCounts& counts = command.RowCounts();
      s.result_set = counts.result_set;
      if (counts.result_set) {
        s.rows = counts.fetched;
      } else if (WritesRows(s.kind)) {
        s.rows = counts.affected;
      }
      if (WritesRows(s.kind) && s.rows > 0) r.rows += s.rows;
    } else if (cut && s.message == "Query timeout expired") {
      s.message += " (the try's time, --max-time, was up)";
    }
    // Back to where the statement began, so that the next one starts from
    // the same state as in the run.
    try {
      if (s.state == TTryState::kFailed) control(sql.rollback_to);
      if (sql.release != nullptr) control(sql.release);
    } catch (const Exception& e) {
      stopped = "the transaction cannot go on: " + e.Message();
    }
    finish(s);
  };

  auto step = [&](size_t) {
    try {
      control(sql.begin);
    } catch (const Exception& e) {
      r.begin_error = e.Message();
      return;
    }
    for (; at < statements.size(); ++at) try_one();
    try {
      control(sql.rollback);
      r.rolled_back = true;
    } catch (const Exception& e) {
      r.rollback_error = e.Message();
    }
  };
  // A driver call that did not return: its connection, and the transaction
  // with it, is gone; nothing more is sent on a new one.
  auto given_up = [&](size_t, const Exception& e) {
    r.lost = e.Message();
    if (at < statements.size() && in_statement) {
      TTriedStatement s = under_way();
      s.kind = StatementKind(statements[at], options.dialect);
      s.state = TTryState::kFailed;
      s.message = e.Message();
      finish(s);
      ++at;
    }
    for (; at < statements.size(); ++at) not_tried("the connection was given up");
  };
  command.RunEach(1, step, given_up);

  for (const TTriedStatement& s : r.statements) {
    r.succeeded += s.state == TTryState::kSucceeded;
    r.failed += s.state == TTryState::kFailed;
    r.not_tried += s.state == TTryState::kNotTried;
  }
  return r;
}

std::string TriedText(const TTriedStatement& s) {
  const std::string ms = " (" + WithSeparators(s.milliseconds) + " ms)";
  switch (s.state) {
    case TTryState::kSucceeded: {
      std::string out = s.kind.empty() ? std::string("done") : s.kind;
      out += ": ";
      out += s.rows >= 0 ? RowsText(s.rows) : std::string("done");
      return out + ms;
    }
    case TTryState::kFailed:
      return "failed" + ms + ": Fatal Error: " + s.message;
    case TTryState::kNotTried:
      break;
  }
  return "not tried: " + s.message;
}

std::string TryReportJson(const TTryReport& r, const std::vector<TTryLimit>& limits,
                          TDialect dialect) {
  std::string out = "{";
  AppendJsonField(out, "dialect", sql::DialectName(dialect));
  out += ",\"limits\":[";
  for (size_t i = 0; i < limits.size(); ++i) {
    out += i ? ",{" : "{";
    AppendJsonNumber(out, "statement", static_cast<long long>(limits[i].number));
    out += ',';
    AppendJsonNumber(out, "line", static_cast<long long>(limits[i].line));
    out += ',';
    AppendJsonField(out, "message", limits[i].message);
    out += limits[i].refuses ? ",\"not_tried\":true}" : "}";
  }
  out += "],\"statements\":[";
  for (size_t i = 0; i < r.statements.size(); ++i) {
    const TTriedStatement& s = r.statements[i];
    out += i ? ",{" : "{";
    AppendJsonNumber(out, "statement", static_cast<long long>(s.number));
    out += ',';
    AppendJsonNumber(out, "line", static_cast<long long>(s.line));
    out += ',';
    AppendJsonField(out, "state", StateName(s.state));
    if (s.state != TTryState::kNotTried) {
      out += ',';
      AppendJsonField(out, "kind", s.kind);
      out += ',';
      AppendJsonNumber(out, "milliseconds", s.milliseconds);
    }
    if (s.state == TTryState::kSucceeded && s.rows >= 0) {
      out += ',';
      AppendJsonNumber(out, "rows", s.rows);
      out += s.result_set ? ",\"returned\":true" : ",\"returned\":false";
    }
    if (!s.message.empty()) {
      out += ',';
      AppendJsonField(out, s.state == TTryState::kFailed ? "error" : "reason", s.message);
    }
    out += '}';
  }
  out += "],";
  AppendJsonNumber(out, "succeeded", static_cast<long long>(r.succeeded));
  out += ',';
  AppendJsonNumber(out, "failed", static_cast<long long>(r.failed));
  out += ',';
  AppendJsonNumber(out, "not_tried", static_cast<long long>(r.not_tried));
  out += ',';
  AppendJsonNumber(out, "rows", r.rows);
  out += r.rolled_back ? ",\"rolled_back\":true" : ",\"rolled_back\":false";
  if (!r.begin_error.empty()) {
    out += ',';
    AppendJsonField(out, "begin_error", r.begin_error);
  }
  if (!r.rollback_error.empty()) {
    out += ',';
    AppendJsonField(out, "rollback_error", r.rollback_error);
  }
  if (!r.lost.empty()) {
    out += ',';
    AppendJsonField(out, "connection_given_up", r.lost);
  }
  return out + "}";
}

}  // namespace korvelin::job
