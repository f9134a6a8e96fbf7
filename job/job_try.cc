#include "job/job_try.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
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
// literals and quoted names are not looked into. Beside each word: how deep
// in parentheses it stands, whether a "(" follows it (a function's call),
// and the code byte before it ('2' for "@@"); and the literals of the part, unquoted, with
// the number of words before each.
struct TWords : std::vector<std::string> {
  std::vector<int> depth;
  std::vector<bool> call;
  std::vector<char> before;
  std::vector<std::pair<size_t, std::string>> literals;
};

// A literal's value: its prefix and quotes gone, doubled quotes and (where
// they apply) backslash escapes read.
std::string LiteralValue(std::string_view text, const sql::TToken& t) {
  std::string_view body = text.substr(t.begin, t.end - t.begin);
  if (t.quote == '$') {
    if (body.size() < 2 * t.tag_size) return "";
    return std::string(body.substr(t.tag_size, body.size() - 2 * t.tag_size));
  }
  const size_t open = body.find(t.quote);
  if (open == std::string_view::npos) return "";
  body.remove_prefix(open + 1);
  if (t.closed && !body.empty()) body.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (t.backslashes && body[i] == '\\' && i + 1 < body.size()) {
      const char c = body[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    } else if (body[i] == t.quote && i + 1 < body.size() && body[i + 1] == t.quote) {
      out += body[i++];
    } else {
      out += body[i];
    }
  }
  return out;
}

std::vector<TWords> Parts(std::string_view text, TDialect dialect) {
  std::vector<TWords> parts(1);
  sql::TSqlReader reader(dialect, text);
  int depth = 0;
  char last = 0;          // the last code byte that is not blank
  bool awaiting = false;  // the last word may be a call: the next code byte tells
  for (sql::TToken t; reader.Next(t);) {
    if (t.kind == sql::TTokenKind::kStatementEnd) {
      if (!parts.back().empty() || !parts.back().literals.empty()) parts.emplace_back();
      depth = 0;
      last = 0;
      awaiting = false;
      continue;
    }
    if (t.kind == sql::TTokenKind::kLiteral) {
      parts.back().literals.emplace_back(parts.back().size(), LiteralValue(text, t));
    }
    if (t.kind != sql::TTokenKind::kCode) {
      if (t.kind != sql::TTokenKind::kComment && t.kind != sql::TTokenKind::kLineBreak) {
        awaiting = false;
        last = t.kind == sql::TTokenKind::kQuotedName ? 'q' : '\'';
      }
      continue;
    }
    TWords& w = parts.back();
    for (size_t i = t.begin; i < t.end;) {
      const char c = text[i];
      if (!sql::IsWordByte(c)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
          ++i;
          continue;
        }
        if (awaiting && c == '(') w.call.back() = true;
        awaiting = false;
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        last = c == '@' && last == '@' ? '2' : c;  // '2': "@@", before a system variable
        ++i;
        continue;
      }
      size_t j = i;
      while (j < t.end && sql::IsWordByte(text[j])) ++j;
      std::string word(text.substr(i, j - i));
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      w.push_back(std::move(word));
      w.depth.push_back(depth);
      w.call.push_back(false);
      w.before.push_back(last);
      awaiting = true;
      last = 'w';
      i = j;
    }
  }
  if (parts.size() > 1 && parts.back().empty() && parts.back().literals.empty()) parts.pop_back();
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
// commit what they did): all DDL, and a few others. A temporary table's
// CREATE and DROP do not: TEMPORARY is a word of the statement's head, not
// a name further on (a column called `temporary`).
bool CommitsImplicitly(const TWords& w, size_t at = 0) {
  const std::string& first = WordAt(w, at);
  if (OneOf(first, {"CREATE", "DROP"})) {
    size_t i = at + 1;
    if (WordAt(w, i) == "OR" && WordAt(w, i + 1) == "REPLACE") i += 2;
    return !(WordAt(w, i) == "TEMPORARY" && WordAt(w, i + 1) == "TABLE");
  }
  const std::string& second = WordAt(w, at + 1);
  return OneOf(first, {"ALTER", "RENAME", "TRUNCATE", "GRANT", "REVOKE", "LOCK", "UNLOCK",
                       "ANALYZE", "CHECK", "OPTIMIZE", "REPAIR", "CACHE", "FLUSH", "RESET",
                       "INSTALL", "UNINSTALL", "CHANGE"}) ||
         (first == "LOAD" && second == "INDEX") ||
         (OneOf(first, {"START", "STOP"}) && OneOf(second, {"SLAVE", "REPLICA"})) ||
         (first == "SET" && second == "PASSWORD");
}

const std::string kNotTried = ", so it is not tried (--allow-irreversible tries it)";
const std::string kIrreversible = ": no rollback undoes that" + kNotTried;

// What one part does that no rollback undoes, on PostgreSQL: empty when
// nothing the screen knows of.
std::string LastingOnPostgres(const TWords& w) {
  const std::string& first = WordAt(w, 0);
  if (first == "COPY") {
    for (size_t i = 1; i < w.size(); ++i) {
      if (w.depth[i] != 0) continue;
      if (w[i] == "PROGRAM") return "COPY ... PROGRAM runs a program on the server";
      if (w[i] == "TO" && WordAt(w, i + 1) != "STDOUT") {
        return "COPY ... TO a file writes the file on the server";
      }
    }
  }
  for (size_t i = 0; i < w.size(); ++i) {
    if (!w.call[i]) continue;
    const std::string& f = w[i];
    if (f.starts_with("DBLINK")) {
      return "dblink's " + f + " works on a connection of its own, whose work is its own";
    }
    if (f.find("REPLICATION_SLOT") != std::string::npos || f.starts_with("PG_LOGICAL_SLOT_") ||
        f.starts_with("PG_REPLICATION_ORIGIN")) {
      return f + " makes, moves or drops a replication slot at once (a slot holds WAL back)";
    }
    if (OneOf(f, {"PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND"})) {
      return f + " stops another session's work";
    }
    if (f == "LO_EXPORT") return "lo_export writes a file on the server";
    if (OneOf(f, {"PG_RELOAD_CONF", "PG_ROTATE_LOGFILE", "PG_SWITCH_WAL", "PG_PROMOTE",
                  "PG_FILE_WRITE", "PG_FILE_RENAME", "PG_FILE_UNLINK"})) {
      return f + " acts on the server itself";
    }
  }
  return "";
}

// The same on MariaDB and MySQL, for one part.
std::string LastingOnMysql(const TWords& w) {
  const std::string& first = WordAt(w, 0);
  const std::string& second = WordAt(w, 1);
  if (first == "SET") {
    for (size_t i = 1; i < w.size(); ++i) {
      // The keyword or @@GLOBAL.name, not a user variable called @global.
      if (w.depth[i] == 0 && w.before[i] != '@' &&
          OneOf(w[i], {"GLOBAL", "PERSIST", "PERSIST_ONLY"})) {
        return "SET " + w[i] + " changes the server's setting for every session";
      }
    }
  }
  if (OneOf(first, {"SHUTDOWN", "RESTART"})) return first + " stops the server";
  if (first == "KILL") return "KILL ends another session or its statement";
  if (first == "FLUSH") return "FLUSH acts on the server's caches, logs and locks";
  if ((first == "LOCK" || first == "UNLOCK") && OneOf(second, {"TABLE", "TABLES"})) {
    return first + " TABLES ends the transaction and holds or frees the session's table locks";
  }
  if (OneOf(first, {"INSTALL", "UNINSTALL"})) return first + " changes the server's plugins";
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "INTO" && OneOf(w[i + 1], {"OUTFILE", "DUMPFILE"}) && w.before[i + 1] == 'w') {
      return "INTO " + w[i + 1] + " writes a file on the server";
    }
  }
  return "";
}

// MariaDB's compound statements outside a routine: BEGIN NOT ATOMIC, IF,
// CASE, LOOP, WHILE, REPEAT (a label before them too). The statements in
// their body begin at a part's start and after these words or a label.
bool OpensCompound(const TWords& w) {
  const size_t at = w.size() > 1 && w.before[1] == ':' ? 1 : 0;  // after a label, "name:"
  const std::string& head = WordAt(w, at);
  return (head == "BEGIN" && WordAt(w, at + 1) == "NOT") ||
         OneOf(head, {"IF", "CASE", "LOOP", "WHILE", "REPEAT"});
}

bool StartsInnerStatement(const TWords& w, size_t i) {
  if (i == 0) return true;
  return w.before[i] == ':' ||
         OneOf(w[i - 1], {"ATOMIC", "BEGIN", "THEN", "ELSE", "DO", "LOOP", "REPEAT"});
}

// Why a statement the body of a compound statement holds would end the
// transaction; empty for none.
std::string CommitInCompound(const std::vector<TWords>& parts) {
  for (const TWords& w : parts) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (w.depth[i] != 0 || !StartsInnerStatement(w, i)) continue;
      const std::string& word = w[i];
      if (word == "BEGIN" || word == "END") continue;  // a block of the body
      if (CommitsImplicitly(w, i) || OneOf(word, {"COMMIT", "XA"}) ||
          (word == "ROLLBACK" && WordAt(w, i + 1) != "TO") ||
          (word == "START" && WordAt(w, i + 1) == "TRANSACTION")) {
        return "a compound statement whose body holds " + word +
               ", which commits (or ends) the transaction";
      }
    }
  }
  return "";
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

// MariaDB/MySQL: the job's schema, or one named in `list`.
std::string MysqlSchemaOf(const std::string& list, bool in_schema) {
  return in_schema ? " AND (TABLE_SCHEMA = DATABASE() OR LOWER(TABLE_SCHEMA) IN (" + list + "))"
                   : "";
}

// The catalog's tables that a rollback does not reach and whose name is in
// `list` (string constants, comma separated); where `in_schema`, only those
// of the job's schema or of a schema named in `list`. "" where the dialect
// has none.
std::string UnreachableTablesQuery(TDialect dialect, const std::string& list, bool in_schema) {
  std::string q;
  if (dialect == TDialect::kPostgres) {
    q = "SELECT 1 FROM pg_catalog.pg_foreign_table f JOIN pg_catalog.pg_class c ON c.oid = "
        "f.ftrelid JOIN pg_catalog.pg_foreign_server s ON s.oid = f.ftserver JOIN "
        "pg_catalog.pg_foreign_data_wrapper w ON w.oid = s.srvfdw WHERE w.fdwname <> "
        "'postgres_fdw' AND c.relname IN (" +
        list + ")";
  } else if (dialect == TDialect::kMysql) {
    q = "SELECT 1 FROM information_schema.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND "
        "ENGINE NOT IN ('InnoDB', 'ROCKSDB', 'TokuDB') AND LOWER(TABLE_NAME) IN (" +
        list + ")" + MysqlSchemaOf(list, in_schema);
  }
  return q;
}

// The same for the columns whose counter a rollback does not set back:
// PostgreSQL's identity columns and those whose default takes a sequence's
// next value, MariaDB/MySQL's AUTO_INCREMENT, SQL Server's IDENTITY.
std::string CounterTablesQuery(TDialect dialect, const std::string& list, bool in_schema) {
  std::string q;
  if (dialect == TDialect::kPostgres) {
    q = "SELECT 1 FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = "
        "a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace LEFT JOIN "
        "pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE "
        "a.attnum > 0 AND NOT a.attisdropped AND (a.attidentity <> '' OR "
        "pg_catalog.pg_get_expr(d.adbin, d.adrelid) LIKE '%nextval(%') AND c.relname IN (" +
        list + ")" +
        (in_schema ? " AND (n.nspname = ANY (pg_catalog.current_schemas(false)) OR n.nspname IN (" +
                         list + "))"
                   : "");
  } else if (dialect == TDialect::kMysql) {
    q = "SELECT 1 FROM information_schema.COLUMNS WHERE EXTRA LIKE '%auto_increment%' AND "
        "LOWER(TABLE_NAME) IN (" +
        list + ")" + MysqlSchemaOf(list, in_schema);
  } else if (dialect == TDialect::kSqlServer) {
    q = "SELECT 1 FROM sys.identity_columns WHERE LOWER(OBJECT_NAME(object_id)) IN (" + list + ")";
  }
  return q;
}

}  // namespace

// How each database is asked whether the try's transaction still stands,
// exactly, without changing it (no "::" casts: the command would read
// ":text" as a parameter's marker):
// - PostgreSQL: a transaction's id is never used again. `mark` forces one
//   at the start (txid_current, 64 bits with its epoch) and keeps it in a
//   setting local to the transaction; the check is that the id of the
//   transaction now open, asked without assigning one
//   (txid_current_if_assigned, the top transaction's also inside a
//   savepoint), is that one: after a COMMIT, even one followed by a new
//   BEGIN, it is NULL or another. Its start time would not do: two
//   transactions may start in the same microsecond.
// - MariaDB/MySQL: @@in_transaction says whether a transaction is open at
//   all; that it is the same one shows in the savepoint, which a commit
//   (an implicit one too) takes with it: its release after every statement
//   fails then. MySQL, which has no @@in_transaction, has the savepoint.
// - SQLite: the savepoint, which exists only inside the transaction that
//   set it (SQLite has no SQL that tells whether a transaction is open).
// - SQL Server: @@TRANCOUNT, 1 inside the try's BEGIN TRANSACTION (a
//   savepoint does not count), 0 once it has ended, 2 if a statement left
//   one of its own open.
const TTransactionSql& TransactionSql(TDialect dialect) {
  static const TTransactionSql kPostgres = {
      "BEGIN",
      "SELECT set_config('korvelin.try_xid', CAST(txid_current() AS text), true)",
      "SELECT 1 WHERE CAST(txid_current_if_assigned() AS text) = "
      "current_setting('korvelin.try_xid', true)",
      "SAVEPOINT korvelin_try",
      "RELEASE SAVEPOINT korvelin_try",
      "ROLLBACK TO SAVEPOINT korvelin_try",
      "ROLLBACK"};
  static const TTransactionSql kStandard = {"BEGIN",
                                            nullptr,
                                            nullptr,
                                            "SAVEPOINT korvelin_try",
                                            "RELEASE SAVEPOINT korvelin_try",
                                            "ROLLBACK TO SAVEPOINT korvelin_try",
                                            "ROLLBACK"};
  static const TTransactionSql kMysql = {"START TRANSACTION",
                                         nullptr,
                                         "SELECT 1 FROM DUAL WHERE @@in_transaction = 1",
                                         "SAVEPOINT korvelin_try",
                                         "RELEASE SAVEPOINT korvelin_try",
                                         "ROLLBACK TO SAVEPOINT korvelin_try",
                                         "ROLLBACK"};
  static const TTransactionSql kSqlServer = {"BEGIN TRANSACTION",
                                             nullptr,
                                             "SELECT 1 WHERE @@TRANCOUNT = 1",
                                             "SAVE TRANSACTION korvelin_try",
                                             nullptr,
                                             "ROLLBACK TRANSACTION korvelin_try",
                                             "ROLLBACK TRANSACTION"};
  if (dialect == TDialect::kPostgres) return kPostgres;
  if (dialect == TDialect::kMysql) return kMysql;
  if (dialect == TDialect::kSqlServer) return kSqlServer;
  return kStandard;
}

TScreening ScreenStatement(std::string_view statement, TDialect dialect, bool allow_irreversible) {
  TScreening s;
  if (statement.find(kTemplateMarker) != std::string_view::npos) {
    s.tried = false;
    s.reason =
        "it holds the sample file's marker: the run does not run it, and logs it as failed "
        "(\"" +
        std::string(kTemplateMessage) + "\")";
    return s;
  }
  const std::vector<TWords> parts = Parts(statement, dialect);
  auto irreversible = [&](std::string what) {
    s.tried = false;
    s.irreversible = true;
    s.reason = std::move(what) + kIrreversible;
  };
  if (dialect == TDialect::kMysql && !allow_irreversible && OpensCompound(parts.front())) {
    if (std::string why = CommitInCompound(parts); !why.empty()) {
      irreversible(std::move(why));
      return s;
    }
  }
  for (const TWords& w : parts) {
    if (std::string why = EscapesTransaction(w, dialect); !why.empty()) {
      s.tried = false;
      s.reason = std::move(why);
      return s;
    }
    if (!allow_irreversible) {
      std::string lasting = dialect == TDialect::kPostgres ? LastingOnPostgres(w)
                            : dialect == TDialect::kMysql  ? LastingOnMysql(w)
                                                           : "";
      if (!lasting.empty()) {
        irreversible(std::move(lasting));
        s.stops_rest = dialect == TDialect::kMysql && CommitsImplicitly(w);
        return s;
      }
    }
    if (dialect == TDialect::kMysql) {
      // A statement given as text: what it runs is screened as it is.
      for (size_t i = 0; i + 1 < w.size(); ++i) {
        const bool immediate = w[i] == "EXECUTE" && w[i + 1] == "IMMEDIATE";
        const bool prepare = w[i] == "PREPARE" && WordAt(w, i + 2) == "FROM";
        if (!immediate && !prepare) continue;
        const size_t text_at = immediate ? i + 2 : i + 3;
        const auto literal = std::find_if(w.literals.begin(), w.literals.end(),
                                          [&](const auto& l) { return l.first == text_at; });
        if (literal == w.literals.end()) {
          if (!immediate || allow_irreversible) continue;
          irreversible("EXECUTE IMMEDIATE of a text known only when it runs");
          return s;
        }
        const TScreening inner = ScreenStatement(literal->second, dialect, allow_irreversible);
        if (inner.tried && !CommitsImplicitly(Parts(literal->second, dialect).front())) continue;
        s = inner;
        if (inner.tried) {
          s.tried = false;
          s.stops_rest = true;
          s.reason = "the text it runs commits implicitly";
        }
        s.reason = w[i] + " " + w[i + 1] + ": " + s.reason;
        return s;
      }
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

std::vector<TRollbackLimit> RollbackLimits(std::string_view statement, TDialect dialect) {
  std::vector<TRollbackLimit> out;
  auto add = [&out](std::string m, std::string lasting) {
    for (const TRollbackLimit& l : out) {
      if (l.message == m) return;
    }
    out.push_back(TRollbackLimit{std::move(m), std::move(lasting)});
  };
  const char* const advanced = "sequence values advanced";
  for (const TWords& w : Parts(statement, dialect)) {
    const bool next_value = Has(w, "NEXT") && Has(w, "VALUE");
    switch (dialect) {
      case TDialect::kPostgres:
        if (Has(w, "NEXTVAL") || Has(w, "SETVAL")) {
          add("sequence values taken or set by nextval/setval stay advanced after the rollback",
              advanced);
        }
        if (WordAt(w, 0) == "NOTIFY" || Has(w, "PG_NOTIFY")) {
          add("NOTIFY is sent only when a transaction commits: the try's listeners hear nothing",
              "");
        }
        break;
      case TDialect::kMysql:
        if (Has(w, "NEXTVAL") || Has(w, "SETVAL") || next_value) {
          add("sequence values taken or set stay advanced after the rollback", advanced);
        }
        break;
      case TDialect::kSqlServer:
        if (next_value) {
          add("sequence values taken by NEXT VALUE FOR stay taken after the rollback", advanced);
        }
        break;
      case TDialect::kSqlite:
      case TDialect::kAnsi:
        break;
    }
  }
  return out;
}

std::vector<std::string> WrittenNames(std::string_view statement, TDialect dialect) {
  std::vector<std::string> names;
  auto add = [&names](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  };
  sql::TSqlReader reader(dialect, statement);
  bool writing = false;  // in a part whose first word writes
  bool first = true;     // the part's first word is still to come
  for (sql::TToken t; reader.Next(t);) {
    if (t.kind == sql::TTokenKind::kStatementEnd) {
      writing = false;
      first = true;
      continue;
    }
    if (t.kind == sql::TTokenKind::kQuotedName) {
      if (!writing) continue;
      // The name inside its quotes, a doubled closing quote read as one.
      const std::string_view quoted = statement.substr(t.begin, t.end - t.begin);
      const char close = quoted[0] == '[' ? ']' : quoted[0];
      std::string name;
      for (size_t i = 1; i < quoted.size(); ++i) {
        if (quoted[i] == close) {
          if (i + 1 < quoted.size() && quoted[i + 1] == close) {
            name += quoted[++i];
            continue;
          }
          break;
        }
        name += quoted[i];
      }
      // MariaDB/MySQL and SQL Server compare names without regard to case
      // (as the catalog is asked); PostgreSQL keeps a quoted name's case.
      if (dialect != TDialect::kPostgres) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      add(std::move(name));
      continue;
    }
    if (t.kind != sql::TTokenKind::kCode) continue;
    for (size_t i = t.begin; i < t.end;) {
      if (!sql::IsWordByte(statement[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < t.end && sql::IsWordByte(statement[j])) ++j;
      std::string word(statement.substr(i, j - i));
      i = j;
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (first) {
        first = false;
        writing = OneOf(
            word, {"insert", "update", "delete", "merge", "replace", "truncate", "load", "with"});
        continue;
      }
      if (!writing || (word[0] >= '0' && word[0] <= '9')) continue;
      add(std::move(word));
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
                                 TDialect dialect, bool allow_irreversible) {
  std::vector<TTryLimit> out;
  auto limit = [&](size_t i, std::string message, bool refuses, std::string lasting) {
    out.push_back(TTryLimit{i + 1, i < lines.size() ? lines[i] : 0, std::move(message), refuses,
                            std::move(lasting)});
  };
  // The names each statement that is to be tried writes (all of them), and
  // those an INSERT fills (`filled`): the catalog is asked about them.
  std::vector<std::vector<std::string>> named(statements.size());
  std::vector<bool> fills(statements.size());
  std::vector<std::string> all, filled;
  for (size_t i = 0; i < statements.size(); ++i) {
    const TScreening screening = ScreenStatement(statements[i], dialect, allow_irreversible);
    if (!screening.tried) {
      if (screening.irreversible) limit(i, screening.reason, true, "");
      if (screening.stops_rest) break;  // nothing after it is tried
      continue;
    }
    if (allow_irreversible) {
      // Tried as asked: still named, and said at the end.
      const TScreening held = ScreenStatement(statements[i], dialect);
      if (held.irreversible) {
        std::string why = held.reason;
        if (why.ends_with(kNotTried)) why.resize(why.size() - kNotTried.size());
        limit(i, std::move(why), false,
              "what statement " + std::to_string(i + 1) + " did that no rollback undoes");
      }
    }
    for (TRollbackLimit& l : RollbackLimits(statements[i], dialect)) {
      limit(i, std::move(l.message), false, std::move(l.lasting));
    }
    if (dialect == TDialect::kSqlite || dialect == TDialect::kAnsi) continue;
    named[i] = WrittenNames(statements[i], dialect);
    all.insert(all.end(), named[i].begin(), named[i].end());
    const std::string kind = StatementKind(statements[i], dialect);
    fills[i] = OneOf(kind.substr(0, kind.find(' ')), {"INSERT", "REPLACE", "MERGE", "UPSERT"});
    if (fills[i]) filled.insert(filled.end(), named[i].begin(), named[i].end());
  }
  auto unique = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  unique(all);
  unique(filled);

  // How many tables of `query`'s kind have one of `names` for their name,
  // asked of the catalog, the names as string constants; -1 when it cannot
  // be asked. A name that would need more than its quotes doubled (a
  // backslash, which some sessions read as an escape) is not asked about.
  const bool count_rows = command.CountRows();
  command.SetConnectionString(connection_string);
  command.SetCountRows(true);
  using TCatalogQuery = std::string (*)(TDialect, const std::string&, bool);
  std::map<std::string, long long> asked;  // the same question, once
  auto count = [&](TCatalogQuery query, const std::string* names, size_t n,
                   bool in_schema) -> long long {
    std::string list;
    for (size_t k = 0; k < n; ++k) {
      if (names[k].find('\\') != std::string::npos || names[k].find('\0') != std::string::npos) {
        continue;
      }
      std::string quoted = "'";
      for (char c : names[k]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      list += (list.empty() ? "" : ", ") + quoted + "'";
    }
    if (list.empty()) return 0;
    const std::string text = query(dialect, list, in_schema);
    if (text.empty()) return 0;
    if (auto it = asked.find(text); it != asked.end()) return it->second;
    long long found = -1;
    try {
      command.SetCommandText(text);
      command.Execute();
      found = command.RowCounts().fetched;
    } catch (const Exception&) {
    }
    asked.emplace(text, found);
    return found;
  };
  // Most databases have no such table among the names: one look at all of
  // them (a few hundred at a time) and the statements need none of their own.
  auto any = [&](TCatalogQuery query, const std::vector<std::string>& names) {
    constexpr size_t kChunk = 200;
    for (size_t from = 0; from < names.size(); from += kChunk) {
      if (count(query, names.data() + from, std::min(kChunk, names.size() - from), false) > 0) {
        return true;
      }
    }
    return false;
  };
  const bool unreachable = any(UnreachableTablesQuery, all);
  const bool counters = any(CounterTablesQuery, filled);
  for (size_t i = 0; i < statements.size() && (unreachable || counters); ++i) {
    if (named[i].empty()) continue;
    if (unreachable) {
      if (const long long found =
              count(UnreachableTablesQuery, named[i].data(), named[i].size(), true);
          found > 0) {
        const std::string what =
            dialect == TDialect::kPostgres
                ? "it names " + std::to_string(found) +
                      " foreign table(s) of a foreign-data wrapper other than postgres_fdw, whose "
                      "writes the rollback does not undo"
                : "it names " + std::to_string(found) +
                      " table(s) of an engine without transactions (MyISAM, Aria, MEMORY, ...), "
                      "whose changes the rollback does not undo";
        if (allow_irreversible) {
          limit(i, what, false,
                dialect == TDialect::kPostgres ? "writes to foreign tables"
                                               : "changes to tables without transactions");
        } else {
          limit(i, what + kNotTried, true, "");
        }
        continue;
      }
    }
    if (counters && fills[i] &&
        count(CounterTablesQuery, named[i].data(), named[i].size(), true) > 0) {
      limit(i,
            dialect == TDialect::kPostgres
                ? "it fills a table with a serial or identity column, whose sequence's values "
                  "stay taken after the rollback"
            : dialect == TDialect::kMysql
                ? "it fills a table with an AUTO_INCREMENT column, whose counter stays advanced "
                  "after the rollback"
                : "it fills a table with an IDENTITY column, whose seed stays advanced after the "
                  "rollback",
            false,
            dialect == TDialect::kPostgres ? "sequence values advanced"
            : dialect == TDialect::kMysql  ? "AUTO_INCREMENT counters advanced"
                                           : "IDENTITY seeds advanced");
    }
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
  const char* check = sql.check;
  // Whether the transaction stands: the check's one row.
  auto stands = [&] {
    control(check);
    return command.RowCounts().fetched == 1;
  };

  size_t at = 0;              // the statement under way
  bool in_statement = false;  // its own text is running (not a savepoint's)
  TSteady::time_point started;
  std::string stopped;  // why no statement from here on is tried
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
    const TScreening screening = ScreenStatement(text, options.dialect, options.allow_irreversible);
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
    started = TSteady::now();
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
    // the same state as in the run; and the database asked whether the
    // try's transaction still stands (after the rollback to the savepoint:
    // PostgreSQL answers nothing in a failed transaction). A savepoint that
    // is gone went with the transaction that held it.
    const char* step = "";
    try {
      step = "the rollback to its savepoint failed";
      if (s.state == TTryState::kFailed) control(sql.rollback_to);
      step = "the check that the transaction stands failed";
      if (check != nullptr && !stands()) {
        s.ended = options.dialect == TDialect::kSqlServer ? "@@TRANCOUNT was no longer 1 after it"
                  : options.dialect == TDialect::kMysql
                      ? "no transaction was open after it (@@in_transaction)"
                      : "the transaction open after it was not the one the try began";
      }
      step = "its savepoint could not be released";
      if (s.ended.empty() && sql.release != nullptr) control(sql.release);
    } catch (const Exception& e) {
      s.ended = std::string(step) + ": " + e.Message();
    }
    if (!s.ended.empty()) {
      r.ended_at = at + 1;
      r.ended = s.ended;
      stopped = "statement " + std::to_string(at + 1) + " ended the try's transaction";
    }
    finish(s);
  };

  auto step = [&](size_t) {
    try {
      control(sql.begin);
      if (sql.mark != nullptr) control(sql.mark);
    } catch (const Exception& e) {
      r.begin_error = e.Message();
      return;
    }
    // The check's answer where the transaction surely stands.
    bool opened = true;
    try {
      if (check != nullptr) opened = stands();
    } catch (const Exception& e) {
      if (options.dialect != TDialect::kMysql) {
        r.begin_error = "it could not be checked: " + e.Message();
        opened = false;
      }
      check = nullptr;  // MySQL: no @@in_transaction; the savepoint is the check
    }
    if (!opened) {
      if (r.begin_error.empty()) r.begin_error = "the database did not open it";
      try {
        control(sql.rollback);
      } catch (const Exception&) {
      }
      return;
    }
    for (; at < statements.size(); ++at) try_one();
    try {
      control(sql.rollback);
      r.rolled_back = true;
      // MariaDB/MySQL warn at a rollback that did not reach a table
      // without transactions (1196): the database's own word on it.
      if (options.dialect == TDialect::kMysql && r.ended_at == 0) {
        control("SHOW WARNINGS");
        if (command.RowCounts().fetched > 0) {
          const std::string lasting = "changes to tables without transactions";
          if (std::find(r.not_undone.begin(), r.not_undone.end(), lasting) == r.not_undone.end()) {
            r.not_undone.push_back(lasting);
          }
        }
      }
    } catch (const Exception& e) {
      if (r.rolled_back) return;
      r.rollback_error = e.Message();
    }
  };
  // A driver call that did not return: its connection, and the transaction
  // with it, is gone; nothing more is sent, on it or on a new one.
  auto given_up = [&](size_t, const Exception& e) {
    r.lost = e.Message();
    const std::string_view reconnects = ", and the next statement opens a new one";
    if (r.lost.ends_with(reconnects)) r.lost.resize(r.lost.size() - reconnects.size());
    if (at < statements.size() && in_statement) {
      TTriedStatement s = under_way();
      s.kind = StatementKind(statements[at], options.dialect);
      s.state = TTryState::kFailed;
      s.message = r.lost;
      s.milliseconds =
          std::chrono::duration_cast<std::chrono::milliseconds>(TSteady::now() - started).count();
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
    if (s.state == TTryState::kNotTried) continue;
    for (const TTryLimit& l : options.limits) {
      if (l.number == s.number && !l.lasting.empty() &&
          std::find(r.not_undone.begin(), r.not_undone.end(), l.lasting) == r.not_undone.end()) {
        r.not_undone.push_back(l.lasting);
      }
    }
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
  out += ",\"not_undone\":[";
  for (size_t i = 0; i < r.not_undone.size(); ++i) {
    if (i > 0) out += ',';
    JsonString(out, r.not_undone[i]);
  }
  out += ']';
  if (r.ended_at > 0) {
    out += ',';
    AppendJsonNumber(out, "transaction_ended_at", static_cast<long long>(r.ended_at));
    out += ',';
    AppendJsonField(out, "transaction_ended", r.ended);
  }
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
