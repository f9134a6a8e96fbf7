#include "sql/sql_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::sql {
namespace {

// The tokens of `text`, each as "kind:text".
std::vector<std::string> Tokens(TDialect d, std::string_view text) {
  static const char* kNames[] = {"code", "lf",  "lit",    "name", "comment",
                                 "kept", "end", "client", "copy"};
  std::vector<std::string> out;
  TSqlReader reader(d, text);
  TToken t;
  size_t at = 0;
  while (reader.Next(t)) {
    EXPECT_EQ(t.begin, at) << "tokens leave no gap";
    EXPECT_GT(t.end, t.begin);
    at = t.end;
    std::string_view s = text.substr(t.begin, t.end - t.begin);
    if (t.kind == TTokenKind::kCode) {
      // Blanks are code too; they are left out here for readable cases.
      size_t b = s.find_first_not_of(' ');
      if (b == std::string_view::npos) continue;
      s = s.substr(b, s.find_last_not_of(' ') - b + 1);
    }
    out.push_back(std::string(kNames[static_cast<int>(t.kind)]) + ":" + std::string(s) +
                  (t.closed ? "" : "<open>"));
  }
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
       {"code:SELECT", "name:`a;b`", "kept:/*!50003 x */", "end:;"}},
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
    EXPECT_EQ(Tokens(c.d, c.text), c.tokens) << DialectName(c.d) << ": " << c.text;
  }
}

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
  EXPECT_EQ(languages[0], "sql");
}

TEST(SqlReader, DialectNames) {
  EXPECT_EQ(DialectFromName("PostgreSQL"), TDialect::kPostgres);
  EXPECT_EQ(DialectFromName("mariadb"), TDialect::kMysql);
  EXPECT_EQ(DialectFromName("oracle"), std::nullopt);
  EXPECT_STREQ(DialectName(TDialect::kSqlServer), "sqlserver");
}

}  // namespace
}  // namespace korvelin::sql
