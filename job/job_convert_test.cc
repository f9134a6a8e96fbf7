#include "job/job_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/param_markers.h"
#include "job/dribble_test.h"
#include "platform/string_list.h"
#include "platform/text_file.h"
#include "run/input_files.h"

namespace korvelin::job {
namespace {

void ExpectRoundTrip(const std::string& script, sql::TDialect dialect);

// The script read from a source a few bytes at a time, through windows of
// a few bytes (so that every token meets a window's end) and larger ones,
// converts to the same text and findings as read whole.
void ExpectStreamsAsWhole(const std::string& script, sql::TDialect dialect,
                          TConvertOptions options = {},
                          std::initializer_list<size_t> windows = {1, 2, 3, 4, 5, 6, 7, 64}) {
  const auto formatted = [](const std::vector<TFinding>& findings) {
    std::string text;
    for (const TFinding& f : findings) text += FormatFinding("s", f) + "\n";
    return text;
  };
  const TConversion whole = ConvertScript(script, dialect, nullptr, options);
  for (size_t window : windows) {
    options.window = window;
    TDribble source(script);
    std::string cmds;
    const TConversion streamed = ConvertScript(
        source, dialect, [&](std::string_view block) { cmds += block; }, nullptr, options);
    ASSERT_EQ(cmds, whole.cmds) << sql::DialectName(dialect) << ", window " << window << ": "
                                << script;
    ASSERT_EQ(formatted(streamed.findings), formatted(whole.findings))
        << sql::DialectName(dialect) << ", window " << window << ": " << script;
    ASSERT_EQ(streamed.statements, whole.statements);
    ASSERT_EQ(streamed.failed, whole.failed);
  }
}

struct TCase {
  sql::TDialect dialect;
  std::string script;
  std::string cmds;
  bool failed = false;
};

// The case converts to its text, whole and streamed alike.
void ExpectConverts(const TCase& c) {
  TConversion out = ConvertScript(c.script, c.dialect);
  EXPECT_EQ(out.cmds, c.cmds) << sql::DialectName(c.dialect) << ": " << c.script;
  EXPECT_EQ(out.failed, c.failed) << c.script;
  ExpectStreamsAsWhole(c.script, c.dialect);
}

TEST(ConvertScript, OneStatementALineAsTheRunReadsIt) {
  const TCase cases[] = {
      {sql::TDialect::kAnsi, "SELECT a\nFROM t; -- c\nSELECT 'x;y' /* z */ ;\n",
       "SELECT a FROM t;\nSELECT 'x;y';\n"},
      {sql::TDialect::kAnsi, "SELECT :a, 'b:c', x::int\n", "SELECT ::a, 'b:c', x::::int;\n"},
      {sql::TDialect::kAnsi, "SELECT 'a\nb';\nSELECT 2;", "SELECT 2;\n", true},
      {sql::TDialect::kPostgres,
       "CREATE FUNCTION f() RETURNS int AS $$\n  -- one\n  SELECT 1;\n$$ LANGUAGE sql;\n",
       "CREATE FUNCTION f() RETURNS int AS E'\\n  -- one\\n  SELECT 1;\\n' LANGUAGE sql;\n"},
      {sql::TDialect::kPostgres, "SELECT $a$x\ny$a$, 'p\\q\nr', E'e\ne';",
       "SELECT E'x\\ny', E'p\\\\q\\nr', E'e\\ne';\n"},
      {sql::TDialect::kPostgres, "DO $$ BEGIN x := 1; END $$;", "DO $$ BEGIN x ::= 1; END $$;\n"},
      {sql::TDialect::kPostgres, "\\connect db\nSELECT 1;", "SELECT 1;\n", true},
      {sql::TDialect::kPostgres,
       "COPY s.t (a, b) FROM stdin;\n1\t\\N\n2\tx\\ty\\nz\\\\\n\\.\nSELECT 1;\n",
       "INSERT INTO s.t (a, b) OVERRIDING SYSTEM VALUE VALUES ('1', NULL), ('2', "
       "E'x\ty\\nz\\\\');\nSELECT 1;\n"},
      {sql::TDialect::kPostgres, "COPY t FROM stdin WITH (FORMAT csv);\n1,2\n\\.\n",
       "INSERT INTO t OVERRIDING SYSTEM VALUE VALUES ('1', '2');\n"},
      {sql::TDialect::kMysql,
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n",
       "CREATE PROCEDURE p() BEGIN SELECT 1; END;\n"},
      {sql::TDialect::kMysql, "SELECT 'a\nb', \"c\rd\" # x\n, /*! 1 */ 2;",
       "SELECT 'a\\nb', \"c\\rd\"  , /*! 1 */ 2;\n"},
      {sql::TDialect::kSqlServer, "SELECT 1\nSELECT [a]];b]\nGO\nPRINT N'x\ny'\nGO 2\n",
       "SELECT 1 SELECT [a]];b];\nPRINT (N'x' + NCHAR(10) + N'y');\n"
       "PRINT (N'x' + NCHAR(10) + N'y');\n"},
      {sql::TDialect::kSqlServer, ":r other.sql\nSELECT 1;\n", "SELECT 1;\n", true},
      {sql::TDialect::kSqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n SELECT 1;\nEND;\nSELECT 'x\ny';",
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN  SELECT 1; END;\nSELECT ('x' || char(10) || "
       "'y');\n"},
      {sql::TDialect::kSqlite, ".mode csv\nSELECT 1;", "SELECT 1;\n", true},
      {sql::TDialect::kPostgres, "\xEF\xBB\xBFSELECT 1;\n\xEF\xBB\xBF;",
       "SELECT 1;\n\xEF\xBB\xBF;\n"},
  };
  for (const TCase& c : cases) ExpectConverts(c);
}

// The forms today's dump tools write, each one statement as their client
// sends it.
TEST(ConvertScript, KeepsWhatTheClientKeepsInOneStatement) {
  const TCase cases[] = {
      // pg_dump: a rule's actions in parentheses, a routine's SQL body.
      {sql::TDialect::kPostgres,
       "CREATE RULE r AS\n    ON INSERT TO public.t DO ( INSERT INTO public.a (x)\n  VALUES "
       "(new.x);\n INSERT INTO public.b (x)\n  VALUES (new.x);\n);\nSELECT 1;\n",
       "CREATE RULE r AS     ON INSERT TO public.t DO ( INSERT INTO public.a (x)   VALUES "
       "(new.x);  INSERT INTO public.b (x)   VALUES (new.x); );\nSELECT 1;\n"},
      {sql::TDialect::kPostgres,
       "CREATE FUNCTION public.f1(i integer) RETURNS integer\n    LANGUAGE sql\n    BEGIN ATOMIC\n"
       " SELECT CASE WHEN (i > 0) THEN (i + 1) ELSE 0 END AS \"case\";\nEND;\nCOMMIT;\n",
       "CREATE FUNCTION public.f1(i integer) RETURNS integer     LANGUAGE sql     BEGIN ATOMIC  "
       "SELECT CASE WHEN (i > 0) THEN (i + 1) ELSE 0 END AS \"case\"; END;\nCOMMIT;\n"},
      // Constants continued across lines: one constant.
      {sql::TDialect::kPostgres, "SELECT 'foo'\n'bar' AS x, E'a\\n' -- c\n  'b''c', 'd\ne'\n'f';",
       "SELECT 'foobar' AS x, E'a\\nb''c', E'd\\nef';\n"},
      // A body exactly, its line breaks, comments, quotes and backslashes.
      {sql::TDialect::kPostgres,
       "DO $$\r\nBEGIN -- it's\n  RAISE NOTICE 'a\\b: %', 1; \\g\nEND $$;",
       "DO E'\\r\\nBEGIN -- it''s\\n  RAISE NOTICE ''a\\\\b: %'', 1; \\\\g\\nEND ';\n"},
      // mysqldump: triggers in conditional comments, "--" comments and
      // literals with line breaks inside; MariaDB's own kind kept too.
      {sql::TDialect::kMysql,
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t "
       "BEFORE INSERT ON a FOR EACH ROW BEGIN\n  -- note it; */\n  SET NEW.b = 'x\ny'; # z\nEND "
       "*/;;"
       "\nDELIMITER ;\n/*M!100100 SET @m = 1 */;\n",
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT "
       "ON a FOR EACH ROW BEGIN      SET NEW.b = 'x\\ny';  END */;\n/*M!100100 SET @m = 1 */;\n"},
      // A routine made where sql_mode holds NO_BACKSLASH_ESCAPES: '\' is a
      // whole literal there, and a line break has no escape.
      {sql::TDialect::kMysql,
       "/*!50003 SET @saved = @@sql_mode */;\n/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' "
       "*/;\nSELECT 'a\\', 1;\nSELECT 'x\ny';\nSET sql_mode = @saved;\nSELECT 'x\ny';\n",
       "/*!50003 SET @saved = @@sql_mode */;\n/*!50003 SET sql_mode = 'NO_BACKSLASH_ESCAPES' "
       "*/;\nSELECT 'a\\', 1;\nSET sql_mode = @saved;\nSELECT 'x\\ny';\n",
       true},
      // sqlite3 .dump: a trigger whose body holds CASE ... END.
      {sql::TDialect::kSqlite,
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET k = CASE WHEN new.v > 0 THEN 1 "
       "ELSE 0 END;\nEND;\nCOMMIT;\n",
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN   UPDATE a SET k = CASE WHEN new.v > 0 THEN 1 "
       "ELSE "
       "0 END; END;\nCOMMIT;\n"},
  };
  for (const TCase& c : cases) {
    TConversion out = ConvertScript(c.script, c.dialect);
    EXPECT_EQ(out.cmds, c.cmds) << sql::DialectName(c.dialect) << ": " << c.script;
    EXPECT_EQ(out.failed, c.failed) << c.script;
    ExpectRoundTrip(c.script, c.dialect);
  }
}

// The settings that move where a statement ends, followed as the client
// follows them; a value convert cannot know refuses the rest.
TEST(ConvertScript, FollowsTheSettingsThatMoveAStatementsEnd) {
  using sql::TDialect;
  const TCase cases[] = {
      // psql takes the setting at the next line: one statement to it.
      {TDialect::kPostgres,
       "SET standard_conforming_strings = off; SELECT 'a\\';\nSELECT 'it\\'s done;DELETE FROM "
       "s;--';\nSELECT 'x\\'\ny';\nRESET standard_conforming_strings;\nSELECT 'b\\';\n",
       "SET standard_conforming_strings = off;\nSELECT 'a\\';\nSELECT 'it\\'s done;DELETE FROM "
       "s;--';\nSELECT E'x\\'\\ny';\nRESET standard_conforming_strings;\nSELECT 'b\\';\n"},
      {TDialect::kPostgres,
       "BEGIN;\nSET standard_conforming_strings = off;\nROLLBACK;\nSELECT 'a\\';\nSELECT 1;\n",
       "BEGIN;\nSET standard_conforming_strings = off;\nROLLBACK;\nSELECT 'a\\';\nSELECT 1;\n"},
      {TDialect::kPostgres,
       "SELECT 1;\nSELECT set_config('standard_conforming_strings', 'off', false);\nSELECT 2;\n",
       "SELECT 1;\n", true},
      // The idiom that takes the mode away; the save and restore of a dump.
      {TDialect::kMysql,
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = REPLACE(@@sql_mode, "
       "'NO_BACKSLASH_ESCAPES', '');\nSELECT 'it\\'s done;DELETE FROM s;--';\n",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = REPLACE(@@sql_mode, "
       "'NO_BACKSLASH_ESCAPES', '');\nSELECT 'it\\'s done;DELETE FROM s;--';\n"},
      {TDialect::kMysql,
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */;\nSELECT "
       "'a\\';\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\nSELECT 'b\\';c';\n",
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */;\nSELECT "
       "'a\\';\n/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\nSELECT 'b\\';c';\n"},
      // ANSI_QUOTES: "..." is a name, backslashes and all.
      {TDialect::kMysql,
       "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES');\nSELECT 1 AS \"a\\\";DELETE FROM "
       "s;-- \";\n",
       "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES');\nSELECT 1 AS \"a\\\";\nDELETE FROM "
       "s;\n"},
      {TDialect::kMysql, "SELECT 1;\nSET sql_mode = IF(1, 'ANSI', '');\nSELECT 2;\n", "SELECT 1;\n",
       true},
      // SET NAMES: the UTF-8 family in the form the driver passes on.
      {TDialect::kMysql,
       "SET NAMES utf8;\n/*!40101 SET NAMES utf8mb4 */;\nSET NAMES latin1;\nSELECT 1;\n",
       "/*!40101 SET NAMES utf8 */;\n/*!40101 SET NAMES utf8mb4 */;\nSELECT 1;\n", true},
  };
  for (const TCase& c : cases) ExpectConverts(c);
}

// PostgreSQL's operators with '?', which the driver reads as markers: in a
// form it passes on, or refused.
TEST(ConvertScript, WritesQuestionMarkOperatorsSoTheDriverPassesThemOn) {
  using sql::TDialect;
  const TCase cases[] = {
      {TDialect::kPostgres, "DELETE FROM j\n WHERE d ? 'b' AND d ?| array['c'];\n",
       "DO $korvelin$ BEGIN EXECUTE $korvelin_q$DELETE FROM j  WHERE d ? 'b' AND d ?| "
       "array['c']$korvelin_q$; END $korvelin$;\n"},
      {TDialect::kPostgres,
       "SELECT '?', \"?\", $$?$$;\nCREATE TABLE \"$korvelin$\" AS SELECT 1 WHERE '{}'::jsonb ?& "
       "'{}';\n",
       "SELECT '?', \"?\", $$?$$;\nDO $korvelin0$ BEGIN EXECUTE $korvelin_q0$CREATE TABLE "
       "\"$korvelin$\" AS SELECT 1 WHERE '{}'::::jsonb ?& '{}'$korvelin_q0$; END $korvelin0$;\n"},
      {TDialect::kPostgres,
       "SELECT d ? 'a' FROM j;\nUPDATE j SET d = '{}' WHERE d ? 'a' RETURNING d;\n", "", true},
      {TDialect::kMysql, "SELECT 1 WHERE ? = 1;\n", "SELECT 1 WHERE ? = 1;\n"},
  };
  for (const TCase& c : cases) ExpectConverts(c);
}

// The forms today's dump tools and clients write, each carried as the
// client runs it or refused with an error.
TEST(ConvertScript, CarriesTheFormsTheClientsRun) {
  using sql::TDialect;
  const TCase cases[] = {
      // pg_dump's guard of its own meta-commands: no finding.
      {TDialect::kPostgres, "\\restrict k3y\nSELECT 1;\n\\unrestrict k3y\n", "SELECT 1;\n"},
      {TDialect::kPostgres, "\\restrict k3y\n\\i x.sql\nSELECT 1;\n\\unrestrict k3y\n",
       "SELECT 1;\n", true},
      // COPY options, new spelling and old; a delimiter escaped in a field.
      {TDialect::kPostgres,
       "COPY t (a, b) FROM stdin (FORMAT text, DELIMITER '|', NULL '');\nx|y\n|z\\|w\n\\.\n",
       "INSERT INTO t (a, b) OVERRIDING SYSTEM VALUE VALUES ('x', 'y'), (NULL, 'z|w');\n"},
      {TDialect::kPostgres, "COPY t FROM stdin WITH DELIMITER AS '|' NULL AS '';\n|a\\\tb\n\\.\n",
       "INSERT INTO t OVERRIDING SYSTEM VALUE VALUES (NULL, 'a\tb');\n"},
      {TDialect::kPostgres, "COPY t FROM stdin WITH CSV HEADER;\nh,i\n1,\"a,\"\"b\"\"\nc\"\n\\.\n",
       "INSERT INTO t OVERRIDING SYSTEM VALUE VALUES ('1', E'a,\"b\"\\nc');\n"},
      {TDialect::kPostgres,
       "COPY t (a, \"B\", c) FROM stdin WITH (FORMAT csv, HEADER match, FORCE_NULL (\"B\"), "
       "FORCE_NOT_NULL (c), QUOTE '''', ESCAPE E'\\\\');\na,B,c\n'x\\'y','',\n,z,\\N\n\\.\n",
       "INSERT INTO t (a, \"B\", c) OVERRIDING SYSTEM VALUE VALUES ('x''y', NULL, ''), (NULL, 'z', "
       "E'\\\\N');\n"},
      {TDialect::kPostgres,
       "COPY t (a, b) FROM stdin (DEFAULT '\\D', ENCODING 'UTF8');\n\\D\t1\n\\.\n",
       "INSERT INTO t (a, b) OVERRIDING SYSTEM VALUE VALUES (DEFAULT, '1');\n"},
      // A table without columns: each empty line a row.
      {TDialect::kPostgres, "CREATE TABLE public.z (\n);\nCOPY public.z  FROM stdin;\n\n\n\\.\n",
       "CREATE TABLE public.z ( );\nINSERT INTO public.z DEFAULT VALUES;\nINSERT INTO public.z "
       "DEFAULT VALUES;\n"},
      {TDialect::kPostgres, "CREATE TABLE z ();\nCOPY z FROM stdin;\n\nx\n\\.\n",
       "CREATE TABLE z ();\nINSERT INTO z DEFAULT VALUES;\n", true},
      // Without a column list, the columns the server fills: not the
      // generated ones.
      {TDialect::kPostgres,
       "CREATE TABLE g (a int, \"G\" int GENERATED ALWAYS AS (a * 2) STORED, CHECK (a > 0), "
       "b text DEFAULT 'x,y', i int GENERATED ALWAYS AS IDENTITY);\nCOPY g FROM "
       "stdin;\n1\tq\t7\n\\.\n",
       "CREATE TABLE g (a int, \"G\" int GENERATED ALWAYS AS (a * 2) STORED, CHECK (a > 0), "
       "b text DEFAULT 'x,y', i int GENERATED ALWAYS AS IDENTITY);\nINSERT INTO g (a, b, i) "
       "OVERRIDING SYSTEM VALUE VALUES ('1', 'q', '7');\n"},
      // A backslash before a line break: the line break is in the value.
      {TDialect::kPostgres, "COPY t (a, b) FROM stdin;\nx\\\ny\t1\n\\\\\t2\nw\t3\\\\\n\\.\n",
       "INSERT INTO t (a, b) OVERRIDING SYSTEM VALUE VALUES (E'x\\ny', '1'), (E'\\\\', '2'), "
       "('w', E'3\\\\');\n"},
      {TDialect::kPostgres, "COPY t FROM stdin (FORMAT binary);\n\\.\nSELECT 1;\n", "SELECT 1;\n",
       true},
      {TDialect::kPostgres, "COPY t FROM stdin (ENCODING 'LATIN1');\nx\n\\.\n", "", true},
      {TDialect::kPostgres, "COPY t FROM stdin WHERE a > 1;\n2\n\\.\n", "", true},
      {TDialect::kPostgres, "COPY t FROM stdin (FORCE_QUOTE *);\n2\n\\.\n", "", true},
      {TDialect::kPostgres, "COPY t (a) FROM stdin (FORMAT csv, HEADER match);\nb\n1\n\\.\n", "",
       true},
      // A row COPY would refuse: its block is refused.
      {TDialect::kPostgres, "COPY t FROM stdin;\n1\t2\n3\n\\.\n", "", true},
      // A statement that is only a conditional comment returning rows.
      {TDialect::kMysql,
       "/*!50503 select CONCAT('storage engine: ', @@default_storage_engine) as INFO */;\n"
       "/*!40101 SET NAMES utf8 */;\n/*!80000 SELECT 1 */;\n/*! SHOW TABLES */;\n",
       "select CONCAT('storage engine: ', @@default_storage_engine) as INFO;\n"
       "/*!40101 SET NAMES utf8 */;\n/*!80000 SELECT 1 */;\nSHOW TABLES;\n"},
      // The client reads these; without a file reader they are refused, not sent.
      {TDialect::kMysql, "source other.sql\nSELECT 1;\n\\. b.sql\n", "SELECT 1;\n", true},
      // UTF-16 of either byte order.
      {TDialect::kSqlServer, std::string("\xFF\xFES\0E\0L\0E\0C\0T\0 \0'\0\xE9\0'\0", 22),
       "SELECT '\xC3\xA9';\n"},
      {TDialect::kSqlServer, std::string("\xFE\xFF\0S\0E\0L\0E\0C\0T\0 \0'\0\xE9\0'", 22),
       "SELECT '\xC3\xA9';\n"},
      // sqlcmd's variables; one without a value fails its batch.
      {TDialect::kSqlServer,
       ":setvar Tab items\n:setvar who \"a \"\"b\"\"\"\nSELECT * FROM $(TAB) WHERE n = "
       "'$(who)'\nGO\n"
       "SELECT $(nothing)\nGO\nSELECT 2\nGO\n",
       "SELECT * FROM items WHERE n = 'a \"b\"';\nSELECT 2;\n", true},
  };
  for (const TCase& c : cases) ExpectConverts(c);
}

TEST(ConvertScript, CopyRowsGoInBlocksOfTheChosenSize) {
  TConvertOptions options;
  options.rows_per_insert = 2;
  TConversion c = ConvertScript("COPY t FROM stdin;\n1\n2\n3\n\\.\n", sql::TDialect::kPostgres,
                                nullptr, options);
  EXPECT_EQ(c.cmds,
            "INSERT INTO t OVERRIDING SYSTEM VALUE VALUES ('1'), ('2');\nINSERT INTO t OVERRIDING "
            "SYSTEM VALUE VALUES ('3');\n");
  // By default a new statement starts past a megabyte.
  std::string script = "COPY t FROM stdin;\n";
  for (int i = 0; i < 300000; ++i) script += "row " + std::to_string(i) + "\n";
  c = ConvertScript(script + "\\.\n", sql::TDialect::kPostgres);
  EXPECT_EQ(std::count(c.cmds.begin(), c.cmds.end(), '\n'), 5) << c.cmds.size();
  ExpectStreamsAsWhole(script + "\\.\n", sql::TDialect::kPostgres, {}, {5, 4096});
  // Long runs of comments and blank lines between statements.
  std::string comments;
  for (int i = 0; i < 2000; ++i) comments += "-- comment " + std::to_string(i) + "\n\n";
  ExpectStreamsAsWhole("SELECT 1;\n" + comments + "SELECT 2\n" + comments + ";\n" + comments,
                       sql::TDialect::kPostgres, {}, {3, 64});
  ASSERT_FALSE(c.findings.empty());
  EXPECT_EQ(c.findings.back().message,
            "COPY t FROM stdin cannot go through ODBC: its 300000 row(s) are written as 5 INSERT "
            "statement(s) of up to 1 MiB (a bad row fails its statement's rows, not the whole "
            "COPY)");
}

TEST(ConvertScript, FollowsIncludesAsEachClientDoes) {
  const std::map<std::string, std::string> files = {
      {"a.sql", "SELECT 'a';\n"},
      {"dir/main.sql", ""},
      {"dir/b.sql", "SELECT 'b';\n\\i loop.sql\n"},
      {"loop.sql", "\\i dir/main.sql\n"},
      {"part.sql", "SELECT 2\n:r $(next)\n"},
      {"next.sql", "SELECT 3\n"},
      {"bad.sql", "SELECT 1;\nSELECT 'x\n"},
  };
  TConvertOptions options;
  options.read_include = [&](const std::string& path,
                             std::string& error) -> std::optional<TIncludedFile> {
    auto f = files.find(path);
    if (f == files.end()) {
      error = "No such file or directory";
      return std::nullopt;
    }
    return TIncludedFile{path, f->second};
  };
  options.script_path = "dir/main.sql";
  options.script_key = "dir/main.sql";
  const struct {
    sql::TDialect dialect;
    std::string script, cmds;
    std::vector<std::string> findings;
  } cases[] = {
      // \i from the current folder, \ir from the including file's; a cycle refused.
      {sql::TDialect::kPostgres,
       "SELECT 0;\n\\i a.sql\n\\ir b.sql\n\\include missing.sql\n",
       "SELECT 0;\nSELECT 'a';\nSELECT 'b';\n",
       {"3: error: loop.sql:1: 'dir/main.sql' includes itself (a cycle of includes, which the "
        "clients would follow without end): left out",
        "4: error: 'missing.sql' cannot be read: No such file or directory; left out"}},
      {sql::TDialect::kMysql, "source a.sql;\n\\. a.sql\n", "SELECT 'a';\nSELECT 'a';\n", {}},
      {sql::TDialect::kSqlite,
       ".read 'a.sql'\n.read bad.sql\n",
       "SELECT 'a';\nSELECT 1;\n",
       {"2: error: bad.sql:2: literal never closed: statement left out"}},
      // sqlcmd reads the file into the batch.
      {sql::TDialect::kSqlServer,
       ":setvar next next.sql\nSELECT 1\n:r part.sql\nGO\n",
       "SELECT 1 SELECT 2 SELECT 3;\n",
       {}},
  };
  for (const auto& c : cases) {
    TConversion out = ConvertScript(c.script, c.dialect, nullptr, options);
    EXPECT_EQ(out.cmds, c.cmds) << c.script;
    ExpectStreamsAsWhole(c.script, c.dialect, options);
    std::vector<std::string> findings;
    for (const TFinding& f : out.findings) {
      if (f.severity != TSeverity::kNote) findings.push_back(FormatFinding("", f).substr(1));
    }
    EXPECT_EQ(findings, c.findings) << c.script;
  }
}

TEST(EscapeMarkers, DoublesTheColonsTheScanSeesOutsideItsQuotes) {
  EXPECT_EQ(EscapeMarkers("a:b 'c:d' \"e:f\" `g:h` i::j"), "a::b 'c:d' \"e:f\" `g:h` i::::j");
  // The scan's one flag: a backtick closes what an apostrophe opened.
  EXPECT_EQ(EscapeMarkers("'a` :b"), "'a` ::b");
}

// The run reads each converted statement, after its marker rewrite, exactly
// as the converter meant it, and makes no marker of its own.
void ExpectRoundTrip(const std::string& script, sql::TDialect dialect) {
  ExpectStreamsAsWhole(script, dialect);
  std::vector<std::string> expected;
  TConversion c = ConvertScript(script, dialect, &expected);
  TMemorySource source(c.cmds);
  TTextReader reader(source);
  TStringList statements;
  SplitStatements(reader, statements);
  ASSERT_EQ(statements.size(), expected.size()) << script << "\n=> " << c.cmds;
  size_t script_marks = static_cast<size_t>(std::count(script.begin(), script.end(), '?'));
  for (size_t i = 0; i < statements.size(); ++i) {
    TMarkerScan scan = RewriteParamMarkers(statements[i]);
    EXPECT_EQ(scan.text, expected[i]) << script;
    EXPECT_EQ(scan.parameters, 0) << script;
    // Per statement: GO n repeats a batch.
    EXPECT_LE(static_cast<size_t>(std::count(scan.text.begin(), scan.text.end(), '?')),
              script_marks)
        << script;
    // Where one ";" reader reads both, each statement read again is that
    // one statement, unchanged: nothing in it ends it early.
    // (A byte-order mark at the start is dropped, as a script's; a
    // statement that starts with "." there was SQL, read again a
    // dot-command.)
    if ((dialect == sql::TDialect::kPostgres || dialect == sql::TDialect::kSqlite) &&
        !expected[i].starts_with("\xEF\xBB\xBF") && !expected[i].starts_with('.')) {
      std::vector<std::string> again;
      ConvertScript(expected[i], dialect, &again);
      EXPECT_EQ(again, std::vector<std::string>{expected[i]}) << script;
    }
  }
}

// Scripts the fuzzer found.
TEST(ConvertScript, RoundTripsWhatTheFuzzerFound) {
  ExpectRoundTrip("CREATE FUNCTION f() AS $$ a \\g\r b; $$;", sql::TDialect::kPostgres);
  // A "$" that ends a dollar quote may start the next one.
  ExpectRoundTrip("SELECT $a$x\ny$a$$b$ z $b$;", sql::TDialect::kPostgres);
  // A lone carriage return parts two tokens.
  ExpectRoundTrip("SELECT 1 -\r- 2;", sql::TDialect::kSqlite);
}

TEST(ConvertScript, RoundTripsThroughTheRunsReaderForAnyScript) {
  const std::vector<std::string> pieces = {"SELECT ",
                                           "a",
                                           " ",
                                           "\n",
                                           "\r\n",
                                           ";",
                                           ":",
                                           "::",
                                           ":x",
                                           "'",
                                           "\"",
                                           "`",
                                           "[",
                                           "]",
                                           "$$",
                                           "$t$",
                                           "--",
                                           "#",
                                           "/*",
                                           "*/",
                                           "/*!",
                                           "E'",
                                           "N'",
                                           "\\",
                                           "\\.",
                                           "?",
                                           "GO",
                                           "\nGO\n",
                                           "DELIMITER //\n",
                                           "//",
                                           "END",
                                           "CREATE TRIGGER ",
                                           "BEGIN ",
                                           "(",
                                           ")",
                                           "CREATE FUNCTION f() BEGIN ATOMIC ",
                                           "CASE ",
                                           "/*M!",
                                           "/*!5",
                                           "'\n'",
                                           "'\n-- c\n'",
                                           "CREATE FUNCTION f() AS ",
                                           "COPY t FROM stdin;\n",
                                           "\t",
                                           "\\N",
                                           "\x1a",
                                           "x",
                                           ".x\n",
                                           "DO ",
                                           "\xEF\xBB\xBF"};
  std::mt19937 random(17);
  for (sql::TDialect d : {sql::TDialect::kAnsi, sql::TDialect::kPostgres, sql::TDialect::kMysql,
                          sql::TDialect::kSqlServer, sql::TDialect::kSqlite}) {
    for (int round = 0; round < 3000; ++round) {
      std::string script;
      const int n = static_cast<int>(random() % 24);
      for (int i = 0; i < n; ++i) script += pieces[random() % pieces.size()];
      ExpectRoundTrip(script, d);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace korvelin::job
