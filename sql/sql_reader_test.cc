/*
 * Checks the reader against expected token and statement lists for each dialect: how quotes and
 * comments are split, where each client ends a statement, conditional comments, continued
 * PostgreSQL constants, settings applied mid-text, routine bodies and COPY rows, and dialect
 * names. The Tokens and Statements helpers run a reader over the whole text and turn its tokens
 * into strings, so each case is a plain vector comparison. Tokens also checks the coverage rule on
 * every run: no gaps, no empty tokens, and the last token ends at the text's end.
 */
#include "sql/sql_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::sql {
namespace {

// The tokens of `text`, each as "kind:text".
std::vector<std::string> Tokens(TDialect d, std::string_view text) {
  // Indexed by the token kind's integer value, so the order must follow TTokenKind's declaration,
  // and a new kind needs a name here.
  static const char* kNames[] = {"code", "lf",  "lit",    "name", "comment",
                                 "kept", "end", "client", "copy"};
  std::vector<std::string> out;
  TSqlReader reader(d, text);
  TToken t;
  // The end of the previous token; each token must start exactly here, which checks that tokens
  // leave no gap and do not overlap.
  size_t at = 0;
  while (reader.Next(t)) {
    EXPECT_EQ(t.begin, at) << "tokens leave no gap";
    // A zero-width token would let the loop run without advancing, so every token must hold at
    // least one byte.
    EXPECT_GT(t.end, t.begin);
    at = t.end;
    std::string_view s = text.substr(t.begin, t.end - t.begin);
    if (t.kind == TTokenKind::kCode) {
      // Blanks are code too; they are left out here for readable cases.
      size_t b = s.find_first_not_of(' ');
      // An all-blank code token is dropped from the output, but `at` has already moved past it, so
      // the coverage check still counts it.
      if (b == std::string_view::npos) continue;
      // Trims blanks at both ends, so " SELECT 1 " becomes "SELECT 1".
      s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    }
    // An unclosed token gets "<open>" appended, as in "lit:'open;\n<open>" for a literal running
    // to the end.
    out.push_back(std::string(kNames[static_cast<int>(t.kind)]) + ":" + std::string(s) +
                  (t.closed ? "" : "<open>"));
  }
  // After the last token, the tokens must have reached the end of the text.
  EXPECT_EQ(at, text.size());
  return out;
}

using V = std::vector<std::string>;

TEST(SqlReader, ReadsEachDialectsQuotesAndComments) {
  struct {
    TDialect d;
    const char* text;
    V tokens;
  } const cases[] = {
      {TDialect::kAnsi,
       "SELECT 'a;''b' -- c;\n;",
       {"code:SELECT", "lit:'a;''b'", "comment:-- c;", "lf:\n", "end:;"}},
      {TDialect::kAnsi,
       "x /* a /* b */ c */;",
       {"code:x", "comment:/* a /* b */", "code:c *", "code:/", "end:;"}},
      {TDialect::kPostgres,
       "x /* a /* b */ c */;",
       {"code:x", "comment:/* a /* b */ c */", "end:;"}},
      {TDialect::kPostgres,
       "SELECT E'a\\'b;', $q$;'$q$;",
       {"code:SELECT", "lit:E'a\\'b;'", "code:,", "lit:$q$;'$q$", "end:;"}},
      {TDialect::kPostgres, "SELECT 'a\\';", {"code:SELECT", "lit:'a\\'", "end:;"}},
      {TDialect::kPostgres,
       "SELECT $1, a$b$c;",
       {"code:SELECT", "code:$", "code:1, a$b$c", "end:;"}},
      {TDialect::kPostgres,
       "\\connect db\nSELECT 1;",
       {"client:\\connect db", "lf:\n", "code:SELECT 1", "end:;"}},
      {TDialect::kMysql,
       "SELECT \"a\\\";\" # x;\n;",
       {"code:SELECT", "lit:\"a\\\";\"", "comment:# x;", "lf:\n", "end:;"}},
      {TDialect::kMysql, "SELECT 1--2;", {"code:SELECT 1", "code:-", "code:-", "code:2", "end:;"}},
      {TDialect::kMysql,
       "SELECT `a;b` /*!50003 x */;",
       {"code:SELECT", "name:`a;b`", "kept:/*!50003", "code:x", "kept:*/", "end:;"}},
      {TDialect::kMysql,
       "DELIMITER $$\nBEGIN x; END$$\n",
       {"client:DELIMITER $$", "lf:\n", "code:BEGIN x", "code:;", "code:END", "end:$$", "lf:\n"}},
      {TDialect::kSqlServer,
       "SELECT [a]]b;], N'x';\nGO 2\n",
       {"code:SELECT", "name:[a]]b;]", "code:,", "lit:N'x'", "code:;", "lf:\n", "end:GO 2",
        "lf:\n"}},
      {TDialect::kSqlServer,
       ":setvar x 1\nSELECT 1 GO\n",
       {"client::setvar x 1", "lf:\n", "code:SELECT 1 GO", "lf:\n"}},
      {TDialect::kSqlite,
       ".mode csv\nSELECT [a;b], `c`;",
       {"client:.mode csv", "lf:\n", "code:SELECT", "name:[a;b]", "code:,", "name:`c`", "end:;"}},
      {TDialect::kSqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END;",
       {"code:CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 1", "code:;", "code:END", "end:;"}},
      {TDialect::kAnsi, "SELECT 'open;\n", {"code:SELECT", "lit:'open;\n<open>"}},
  };
  for (const auto& c : cases) {
    // The dialect name and the text are streamed in so a failure shows which case broke.
    EXPECT_EQ(Tokens(c.d, c.text), c.tokens) << DialectName(c.d) << ": " << c.text;
  }
}

// The statements of `text` as the reader ends them, each trimmed.
std::vector<std::string> Statements(TDialect d, std::string_view text) {
  std::vector<std::string> out;
  TSqlReader reader(d, text);
  TToken t;
  std::string statement;
  // Keeps the statement with its terminator, drops only leading blanks and line feeds, and adds
  // nothing when the piece is all blanks.
  auto flush = [&] {
    size_t b = statement.find_first_not_of(" \n");
    if (b != std::string::npos) out.push_back(statement.substr(b));
    statement.clear();
  };
  while (reader.Next(t)) {
    statement.append(text.substr(t.begin, t.end - t.begin));
    if (t.kind == TTokenKind::kStatementEnd) flush();
  }
  // Picks up text after the last statement end, such as a statement that has no terminator.
  flush();
  return out;
}

// Where each client ends a statement: psql counts parentheses and the
// BEGIN ... END of a routine's SQL body, sqlite3 ends a trigger only at
// "; END;", the mariadb client reads a conditional comment as code.
TEST(SqlReader, EndsStatementsWhereTheClientDoes) {
  struct {
    TDialect d;
    const char* text;
    V statements;
  } const cases[] = {
      {TDialect::kPostgres,
       "CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a VALUES (1); INSERT INTO b VALUES (2););\n"
       "SELECT 1;",
       {"CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a VALUES (1); INSERT INTO b VALUES "
        "(2););",
        "SELECT 1;"}},
      {TDialect::kPostgres,
       "CREATE FUNCTION f1(i int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT (i + 1); END;\n"
       "SELECT 2;",
       {"CREATE FUNCTION f1(i int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT (i + 1); END;",
        "SELECT 2;"}},
      {TDialect::kPostgres,
       "create or replace procedure p() language sql begin atomic select case when true then 1 "
       "end; select 2; end; select 3;",
       {"create or replace procedure p() language sql begin atomic select case when true then 1 "
        "end; select 2; end;",
        "select 3;"}},
      {TDialect::kPostgres, "BEGIN; SELECT 1; END;", {"BEGIN;", "SELECT 1;", "END;"}},
      {TDialect::kPostgres,
       "CREATE FUNCTION f(begin int) RETURNS int AS $$ BEGIN $$ LANGUAGE sql; SELECT ')';",
       {"CREATE FUNCTION f(begin int) RETURNS int AS $$ BEGIN $$ LANGUAGE sql;", "SELECT ')';"}},
      {TDialect::kPostgres, "SELECT 1); SELECT 2;", {"SELECT 1);", "SELECT 2;"}},
      {TDialect::kSqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT CASE WHEN 1 THEN 2 END; END; SELECT 3;",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT CASE WHEN 1 THEN 2 END; END;",
        "SELECT 3;"}},
      {TDialect::kSqlite,
       "CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET c = 1; END /* x */\n; SELECT "
       "1;",
       {"CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET c = 1; END /* x */\n;",
        "SELECT 1;"}},
      {TDialect::kSqlite,
       "CREATE TABLE trigger (x); SELECT 'end'; END;",
       {"CREATE TABLE trigger (x);", "SELECT 'end';", "END;"}},
      {TDialect::kMysql,
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN\n"
       "-- the end */;;\nSET NEW.b = '*/;;';\nEND */;;\nDELIMITER ;\n/*M!100100 SELECT 1 */;",
       {"DELIMITER ;;\n/*!50003 CREATE*/ /*!50003 TRIGGER t BEFORE INSERT ON a FOR EACH ROW "
        "BEGIN\n-- the end */;;\nSET NEW.b = '*/;;';\nEND */;;",
        "DELIMITER ;\n/*M!100100 SELECT 1 */;"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Statements(c.d, c.text), c.statements) << DialectName(c.d) << ": " << c.text;
  }
}

// A conditional comment's content is code: its literals, comments and line
// breaks are tokens of their own, and the comment's two ends are kept.
TEST(SqlReader, ReadsConditionalCommentsAsCode) {
  EXPECT_EQ(Tokens(TDialect::kMysql, "/*!50003 SET @a = 'x*/y' -- c */\n*/;"),
            (V{"kept:/*!50003", "code:SET @a =", "lit:'x*/y'", "comment:-- c */", "lf:\n",
               "kept:*/", "end:;"}));
  EXPECT_EQ(Tokens(TDialect::kMysql, "/*M!100100 x*/ /* y */"),
            (V{"kept:/*M!100100", "code:x", "kept:*/", "comment:/* y */"}));
}

// psql reads string constants that only whitespace with a line break (and
// "--" comments) parts as one constant, as the server does.
TEST(SqlReader, ReadsContinuedStringConstantsAsOne) {
  // 'foo' and 'bar' join because a line break parts them, and E'a\'' joins 'b' across a "--"
  // comment; 'c' 'd', parted by a blank alone, stay two literals.
  EXPECT_EQ(Tokens(TDialect::kPostgres, "SELECT 'foo'\n'bar' AS x, E'a\\'' -- c\n  'b', 'c' 'd';"),
            (V{"code:SELECT", "lit:'foo'\n'bar'", "code:AS x,", "lit:E'a\\'' -- c\n  'b'", "code:,",
               "lit:'c'", "lit:'d'", "end:;"}));
  // The closing quote of each part and the opening quote of the next are dropped; the doubled
  // quote inside 'b''c' stays.
  EXPECT_EQ(JoinedLiteral("E'a\\'' -- c\n  'b''c'", true), "E'a\\'b''c'");
  // A CRLF and an empty line between parts still join, giving 'xyz'.
  EXPECT_EQ(JoinedLiteral("'x'\r\n\n'y'\n'z'", false), "'xyz'");
}

// The statements of `text`, blanks trimmed, with `set` applied to the
// reader where the first one ends (as the converter follows a SET).
V Statements(TDialect d, std::string_view text, void (*set)(TSqlReader&)) {
  // Starts with one empty entry; each statement end opens the next, so the last entry holds
  // whatever follows the final terminator (often "").
  V out(1);
  TSqlReader reader(d, text);
  TToken t;
  bool first = true;
  while (reader.Next(t)) {
    if (t.kind == TTokenKind::kStatementEnd) {
      // The setting is applied only at the first statement end, so the cases show which following
      // bytes it reaches.
      if (first) set(reader);
      first = false;
      out.emplace_back();
    } else if (t.kind != TTokenKind::kLineBreak) {
      out.back() += text.substr(t.begin, t.end - t.begin);
    }
  }
  for (std::string& s : out) {
    // An all-blank entry becomes empty: the first erase clears it, and npos plus one wraps to zero
    // in the second.
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
  }
  return out;
}

// A setting takes effect where the client takes it: psql at the start of
// the next line, the mariadb client at the next byte.
TEST(SqlReader, FollowsTheSettingsHandedIn) {
  const auto off = [](TSqlReader& r) { r.SetStandardStrings(false); };
  const auto no_escapes = [](TSqlReader& r) { r.SetBackslashEscapes(false); };
  const auto ansi = [](TSqlReader& r) { r.SetAnsiQuotes(true); };
  // PostgreSQL: on the SET line, 'a\' still ends at its second quote; from the next line on, \'
  // escapes inside '...', N'...' and E'...', so the semicolons in 'it\'s;...' stay in the literal,
  // while U&'\' is read without escapes. MySQL takes its settings at once: with escapes off, 'a\'
  // closes at once; with ANSI_QUOTES, "a\" is a quoted name without escapes, but 'b\';' still
  // escapes.
  struct {
    TDialect d;
    void (*set)(TSqlReader&);
    const char* text;
    V statements;
  } const cases[] = {
      {TDialect::kPostgres,
       off,
       "SET x; SELECT 'a\\'; SELECT 1;\nSELECT 'it\\'s;DELETE FROM s;--', N'\\'', E'\\'', "
       "U&'\\';\n",
       {"SET x", "SELECT 'a\\'", "SELECT 1",
        "SELECT 'it\\'s;DELETE FROM s;--', N'\\'', E'\\'', U&'\\'", ""}},
      {TDialect::kMysql,
       no_escapes,
       "SET x; SELECT 'a\\'; SELECT \"b\\\";\n",
       {"SET x", "SELECT 'a\\'", "SELECT \"b\\\"", ""}},
      {TDialect::kMysql,
       ansi,
       "SET x; SELECT \"a\\\"; SELECT 'b\\';';\n",
       {"SET x", "SELECT \"a\\\"", "SELECT 'b\\';'", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Statements(c.d, c.text, c.set), c.statements) << DialectName(c.d) << ": " << c.text;
  }
}

// Expects the dollar-quoted function body and the DO block to be marked as bodies but not the
// $$x$$ in a SELECT; the COPY rows come as one token that includes the "\." line.
TEST(SqlReader, MarksRoutineBodiesAndCopyData) {
  const std::string text =
      "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql;\n"
      "SELECT $$x$$;\nCOPY t (a) FROM stdin;\n1\n\\.\nDO $d$ BEGIN END $d$;";
  TSqlReader reader(TDialect::kPostgres, text);
  TToken t;
  std::vector<bool> bodies;
  std::vector<std::string> languages;
  int copies = 0;
  while (reader.Next(t)) {
    if (t.kind == TTokenKind::kLiteral && t.quote == '$') bodies.push_back(t.body);
    if (t.kind == TTokenKind::kStatementEnd) languages.push_back(reader.Facts().language);
    if (t.kind == TTokenKind::kCopyData) {
      ++copies;
      EXPECT_EQ(text.substr(t.begin, t.end - t.begin), "1\n\\.\n");
    }
  }
  EXPECT_EQ(bodies, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(copies, 1);
  // Facts() after the first statement end gives the word after LANGUAGE in lower case.
  EXPECT_EQ(languages[0], "sql");
}

TEST(SqlReader, DialectNames) {
  // "PostgreSQL" is a synonym given in mixed case, so the lookup matches it regardless of case.
  EXPECT_EQ(DialectFromName("PostgreSQL"), TDialect::kPostgres);
  EXPECT_EQ(DialectFromName("mariadb"), TDialect::kMysql);
  EXPECT_EQ(DialectFromName("oracle"), std::nullopt);
  EXPECT_STREQ(DialectName(TDialect::kSqlServer), "sqlserver");
}

}  // namespace
}  // namespace korvelin::sql
