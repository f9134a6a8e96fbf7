// korvelin-job convert on the forms the dump tools write where a client
// reads a statement past a ';' or a line break (a rule's parentheses, a
// routine's BEGIN ATOMIC body, a trigger's CASE ... END, a conditional
// comment, a constant continued across lines, a dollar-quoted body): each
// script is run by its own client and, converted, by korvelin, and the two
// databases are compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/job.h"
#include "tests/job_tool.h"

namespace korvelin::test {
namespace {

// Converts the job's script.sql, which must convert without a finding,
// and writes cmds.txt with `first` before the converted statements.
void ConvertInto(TJob& job, const std::string& dialect, const std::string& first = "") {
  TTool t = RunTool(job, "convert --dialect " + dialect + " " + ShellQuote(job.Path("script.sql")));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  job.Write("cmds.txt", first + t.out + "\n");
}

std::string Squeezed(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

std::string PgEnv() {
  return "PGPASSWORD=" + ShellQuote(RequireEnv("KORVELIN_PG_PASSWORD")) +
         " PGHOST=" + RequireEnv("KORVELIN_PG_HOST") + " PGPORT=" + RequireEnv("KORVELIN_PG_PORT") +
         " PGUSER=" + RequireEnv("KORVELIN_PG_USER") +
         " PGDATABASE=" + RequireEnv("KORVELIN_PG_DATABASE") + " ";
}

// pg_dump of one schema, its name made "S" and pg_dump's random \restrict
// key left out: otherwise byte for byte, function bodies included.
std::string PgSchemaDump(const std::string& schema) {
  std::string dump = Shell(PgEnv() + "pg_dump --no-owner -n " + schema);
  dump = std::regex_replace(dump, std::regex(R"(\\(un)?restrict \S+)"), "");
  return std::regex_replace(dump, std::regex(schema), "S");
}

TEST(ConvertClient, PsqlScriptLeavesTheSameSchemaByteForByte) {
  if (std::getenv("KORVELIN_PG_PORT") == nullptr) GTEST_SKIP() << "no PostgreSQL server";
  TJob job;
  job.Write("script.sql",
            "CREATE TABLE t (x integer, s text);\n"
            "CREATE TABLE a (x integer);\n"
            "CREATE TABLE b (x integer);\n"
            "CREATE RULE r AS\n"
            "    ON INSERT TO t DO ( INSERT INTO a (x)\n"
            "  VALUES (new.x);\n"
            " INSERT INTO b (x)\n"
            "  VALUES ((new.x * 2));\n"
            ");\n"
            "CREATE FUNCTION f1(i integer) RETURNS integer\n"
            "    LANGUAGE sql\n"
            "    BEGIN ATOMIC\n"
            " SELECT CASE WHEN (i > 0) THEN (i + 1) ELSE 0 END AS \"case\";\n"
            "END;\n"
            "CREATE FUNCTION f2(i integer) RETURNS text\n"
            "    LANGUAGE plpgsql\n"
            "    AS $_$\n"
            "-- a comment: kept, as are the line breaks\r\n"
            "BEGIN\n"
            "  RETURN 'it''s ' || i || E'\\t' || '\\';  /* block; */\n"
            "END\n"
            "$_$;\n"
            "INSERT INTO t VALUES (1, 'foo'\n"
            "  -- continued\n"
            "'bar');\n"
            "INSERT INTO t VALUES (f1(2), f2(3));\n"
            "DO $$\n"
            "BEGIN\n"
            "  INSERT INTO t VALUES (9, 'from a DO block'); -- ;\n"
            "END $$;\n");
  const std::string tag = std::to_string(getpid());
  const std::string ref = "kc_ref_" + tag, conv = "kc_conv_" + tag;
  const std::string drop =
      "DROP SCHEMA IF EXISTS " + ref + " CASCADE; DROP SCHEMA IF EXISTS " + conv + " CASCADE;";
  Shell(PgEnv() + "psql -X -q -c " +
        ShellQuote(drop + "CREATE SCHEMA " + ref + "; CREATE SCHEMA " + conv) + " 2>&1");
  ConvertInto(job, "postgres", "SET search_path TO " + conv + ";\n");
  RunClean(job, PgConnectionString());
  const std::string psql =
      Shell(PgEnv() + "PGOPTIONS=" + ShellQuote("-c search_path=" + ref) +
            " psql -X -q -v ON_ERROR_STOP=1 -f " + ShellQuote(job.Path("script.sql")) + " 2>&1");
  EXPECT_EQ(psql, "");
  const std::string reference = PgSchemaDump(ref);
  EXPECT_NE(reference.find("foobar"), std::string::npos) << reference;
  EXPECT_NE(reference.find("-- a comment: kept"), std::string::npos) << reference;
  EXPECT_EQ(PgSchemaDump(conv), reference);
  Shell(PgEnv() + "psql -X -q -c " + ShellQuote(drop) + " 2>&1");
}

std::string Mariadb(const std::string& program, const std::string& arguments) {
  return Shell("MYSQL_PWD=" + ShellQuote(RequireEnv("KORVELIN_MY_PASSWORD")) + " " + program +
               " --no-defaults -h " + RequireEnv("KORVELIN_MY_HOST") + " -P " +
               RequireEnv("KORVELIN_MY_PORT") + " -u " + RequireEnv("KORVELIN_MY_USER") + " " +
               arguments + " " + RequireEnv("KORVELIN_MY_DATABASE") + " 2>&1");
}

std::string MyConnectionString() {
  return "Driver={MariaDB Unicode};Server=" + RequireEnv("KORVELIN_MY_HOST") +
         ";Port=" + RequireEnv("KORVELIN_MY_PORT") +
         ";Database=" + RequireEnv("KORVELIN_MY_DATABASE") +
         ";Uid=" + RequireEnv("KORVELIN_MY_USER") + ";Pwd=" + RequireEnv("KORVELIN_MY_PASSWORD") +
         ";OPTION=67108864";
}

TEST(ConvertClient, MariadbDumpsConditionalCommentsRunAsTheClientRunsThem) {
  if (std::getenv("KORVELIN_MY_PORT") == nullptr) GTEST_SKIP() << "no MariaDB server";
  TJob job;
  const std::string tag = "_" + std::to_string(getpid());
  std::string script =
      "CREATE TABLE kc_t (id INT, s TEXT);\n"
      "CREATE TABLE kc_log (what TEXT);\n"
      "DELIMITER ;;\n"
      "/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER kc_trg BEFORE INSERT "
      "ON kc_t FOR EACH ROW BEGIN\n"
      "  -- log it; then go on */\n"
      "  INSERT INTO kc_log VALUES (CONCAT('line one\n"
      "line two: ', NEW.s)); # the end */\n"
      "END */;;\n"
      "DELIMITER ;\n"
      "/*M!100100 INSERT INTO kc_t VALUES (1, 'MariaDB only') */;\n"
      "/*!40101 INSERT INTO kc_t VALUES (2, \"two\n"
      "lines\") */;\n";
  script = std::regex_replace(script, std::regex("kc_(t|log|trg)\\b"), "kc_$1" + tag);
  job.Write("script.sql", script);
  const std::string tables = "kc_t" + tag + ", kc_log" + tag;
  const std::string drop = "DROP TABLE IF EXISTS " + tables + ";";
  const std::string select =
      "SELECT HEX(s) FROM kc_t" + tag + " ORDER BY id; SELECT HEX(what) FROM kc_log" + tag +
      " ORDER BY what; SELECT TRIGGER_NAME, ACTION_TIMING, EVENT_MANIPULATION, "
      "ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE "
      "TRIGGER_NAME = 'kc_trg" +
      tag + "';";
  Mariadb("mariadb", "-e " + ShellQuote(drop));
  EXPECT_EQ(
      Mariadb("mariadb", "--default-character-set=utf8mb4 < " + ShellQuote(job.Path("script.sql"))),
      "");
  const std::string reference = Mariadb("mariadb", "-N -e " + ShellQuote(select));
  Mariadb("mariadb", "-e " + ShellQuote(drop));

  ConvertInto(job, "mysql");
  RunClean(job, MyConnectionString());
  const std::string converted = Mariadb("mariadb", "-N -e " + ShellQuote(select));
  Mariadb("mariadb", "-e " + ShellQuote(drop));
  // The rows byte for byte; the trigger up to its blanks and the line
  // break in its literal, which one line holds as "\n".
  EXPECT_NE(reference.find(Shell("printf 'line one\\nline two: MariaDB only' | xxd -p -u -c 0")),
            std::string::npos)
      << reference;
  const std::regex spelled(R"((\\n|\s)+)");
  EXPECT_EQ(std::regex_replace(converted, spelled, " "),
            std::regex_replace(reference, spelled, " "));
}

// The settings that move where a statement ends (psql's
// standard_conforming_strings, the mariadb client's sql_mode, SET NAMES),
// PostgreSQL's '?' operators, which the driver reads otherwise, and COPY
// rows:
// each script is run by its client and, converted, by korvelin, and the
// table s (and what `state` shows) must come out the same; or convert
// refuses the script at `refused_at`, exit non-zero.
struct TSettingCase {
  bool postgres;
  const char* script;  // after: CREATE TABLE s (v text); INSERT INTO s VALUES ('keep');
  size_t refused_at = 0;
  const char* state = "";  // MariaDB: more to compare, on kc_* names
};

const TSettingCase kSettingCases[] = {
    // One statement to psql, which takes the setting at the next line.
    {true,
     "SET escape_string_warning = off;\n"
     "SET standard_conforming_strings = off; INSERT INTO s VALUES ('a\\\\b');\n"
     "SELECT 'it\\'s done;DELETE FROM s;--';\n"
     "INSERT INTO s VALUES ('c\\'d'), (E'e\\\\f'), ('two\\\\\nlines');\n"
     "RESET standard_conforming_strings;\n"
     "INSERT INTO s VALUES ('g\\');\n"},
    {true,
     "BEGIN;\nSET standard_conforming_strings TO 'off';\nROLLBACK;\n"
     "INSERT INTO s VALUES ('h\\');\nINSERT INTO s VALUES ('i');\n"
     "BEGIN;\nSET LOCAL standard_conforming_strings = off;\nSELECT 'j\\';DELETE FROM s;--';\n"
     "COMMIT;\nINSERT INTO s VALUES ('k\\');\n"},
    {true, "SELECT 1;\nSELECT set_config('standard_conforming_strings', 'off', false);\n", 4},
    // Operators with '?', a parameter marker to the driver: a statement that
    // returns no rows goes in a form the driver passes on.
    {true,
     "CREATE TABLE j (d jsonb);\nINSERT INTO j VALUES ('{\"a\": 1}'), ('{\"b\": 2}');\n"
     "DELETE FROM j WHERE d ? 'b';\nINSERT INTO s SELECT d::text FROM j;\n"
     "INSERT INTO s SELECT 'all' FROM j WHERE d ?& array['a'];\n"},
    {true, "SELECT 1;\nSELECT '{}'::jsonb ? 'a';\n", 4},
    // COPY rows as the server reads them: a backslash before a line break.
    {true, "COPY s (v) FROM stdin;\ntwo\\\nlines\nthree\\\\\n\\.\n"},
    {true,
     "CREATE TABLE z ();\nCOPY z  FROM stdin;\n\n\n\\.\n"
     "INSERT INTO s SELECT count(*)::text FROM z;\n"},
    {true,
     "CREATE TABLE g (a int, g int GENERATED ALWAYS AS (a * 2) STORED, b text);\n"
     "COPY g FROM stdin;\n1\tq\n\\.\nINSERT INTO s SELECT a::text || g::text || b FROM g;\n"},
    // The idiom that takes the mode away; the save and restore of a dump.
    {false,
     "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\n"
     "INSERT INTO kc_s VALUES ('a\\');\n"
     "SET sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n"
     "SELECT 'it\\'s done;DELETE FROM kc_s;-- ';\n"
     "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n"
     "INSERT INTO kc_s VALUES ('b\\');\n"
     "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
     "INSERT INTO kc_s VALUES ('c\\'d');\n"},
    // ANSI_QUOTES: "..." is a name to the client too, backslashes and all.
    {false,
     "SET sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES');\n"
     "SELECT 1 AS \"a\\\";DELETE FROM kc_s;-- \";\n"
     "INSERT INTO kc_s VALUES ('after');\n"},
    {false, "SELECT 1;\nSET sql_mode = IF(1, 'ANSI_QUOTES', '');\n", 4},
    // SET NAMES of the UTF-8 family: a view records the client's session.
    {false, "SET NAMES utf8;\nCREATE VIEW kc_v AS SELECT 1 AS x;\n", 0,
     "SELECT CHARACTER_SET_CLIENT, COLLATION_CONNECTION FROM information_schema.VIEWS WHERE "
     "TABLE_NAME = 'kc_v'"},
    {false, "SET NAMES latin1;\nSELECT 1;\n", 3},
};

TEST(ConvertClient, SettingsThatMoveAStatementsEndRunAsTheClientRunsThem) {
  const bool pg = std::getenv("KORVELIN_PG_PORT") != nullptr;
  const bool my = std::getenv("KORVELIN_MY_PORT") != nullptr;
  if (!pg && !my) GTEST_SKIP() << "no server";
  const std::string tag = std::to_string(getpid());
  for (const TSettingCase& c : kSettingCases) {
    if (!(c.postgres ? pg : my)) continue;
    SCOPED_TRACE(c.script);
    TJob job;
    std::string script = c.postgres
                             ? "CREATE TABLE s (v text);\nINSERT INTO s VALUES ('keep');\n"
                             : "CREATE TABLE kc_s (v TEXT);\nINSERT INTO kc_s VALUES ('keep');\n";
    script += c.script;
    script = std::regex_replace(script, std::regex("kc_(s|v)\\b"), "kc_$1_" + tag);
    job.Write("script.sql", script);
    if (c.refused_at != 0) {
      TTool t = RunTool(job, "convert --dialect " + std::string(c.postgres ? "postgres" : "mysql") +
                                 " " + ShellQuote(job.Path("script.sql")));
      EXPECT_NE(t.exit_code, 0);
      EXPECT_NE((t.out + t.err).find("script.sql:" + std::to_string(c.refused_at) + ": error:"),
                std::string::npos)
          << t.out << t.err;
      continue;
    }
    std::string reference, converted;
    if (c.postgres) {
      const std::string ref = "kc_ref_" + tag, conv = "kc_conv_" + tag;
      const std::string drop =
          "DROP SCHEMA IF EXISTS " + ref + " CASCADE; DROP SCHEMA IF EXISTS " + conv + " CASCADE;";
      const auto psql = [&](const std::string& sql) {
        return Shell(PgEnv() + "psql -X -q -At -c " + ShellQuote(sql) + " 2>&1");
      };
      psql(drop + "CREATE SCHEMA " + ref + "; CREATE SCHEMA " + conv);
      const std::string out =
          Shell(PgEnv() + "PGOPTIONS=" + ShellQuote("-c search_path=" + ref) +
                " psql -X -q -o /dev/null -f " + ShellQuote(job.Path("script.sql")) + " 2>&1");
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      ConvertInto(job, "postgres", "SET search_path TO " + conv + ";\n");
      RunClean(job, PgConnectionString());
      reference = psql("SELECT v FROM " + ref + ".s ORDER BY v");
      converted = psql("SELECT v FROM " + conv + ".s ORDER BY v");
      psql(drop);
    } else {
      const std::string drop =
          "DROP TABLE IF EXISTS kc_s_" + tag + "; DROP VIEW IF EXISTS kc_v_" + tag + ";";
      const std::string select =
          "SELECT HEX(v) FROM kc_s_" + tag + " ORDER BY v;" +
          std::regex_replace(std::string(c.state), std::regex("kc_v"), "kc_v_" + tag);
      Mariadb("mariadb", "-e " + ShellQuote(drop));
      Mariadb("mariadb", "-f < " + ShellQuote(job.Path("script.sql")));
      reference = Mariadb("mariadb", "-N -e " + ShellQuote(select));
      Mariadb("mariadb", "-e " + ShellQuote(drop));
      ConvertInto(job, "mysql");
      RunClean(job, MyConnectionString());
      converted = Mariadb("mariadb", "-N -e " + ShellQuote(select));
      Mariadb("mariadb", "-e " + ShellQuote(drop));
    }
    EXPECT_NE(reference, "");
    EXPECT_EQ(converted, reference);
  }
}

std::string SqliteState(const std::string& db) {
  std::string dump = Shell("sqlite3 " + ShellQuote(db) + " .dump");
  return Squeezed(dump);
}

TEST(ConvertClient, SqliteDumpsTriggerWithCaseRunsWhole) {
  TJob job;
  job.Write("script.sql",
            "PRAGMA foreign_keys=OFF;\n"
            "BEGIN TRANSACTION;\n"
            "CREATE TABLE a (v INTEGER, k INTEGER);\n"
            "CREATE TRIGGER a_k AFTER INSERT ON a BEGIN\n"
            "  UPDATE a SET k = CASE WHEN v > 0 THEN 1 ELSE 0 END;\n"
            "END;\n"
            "INSERT INTO a (v) VALUES (5);\n"
            "INSERT INTO a (v) VALUES (-5);\n"
            "COMMIT;\n");
  ConvertInto(job, "sqlite");
  RunClean(job, "Driver=SQLite3;Database=" + job.Path("conv.db"));
  Shell("sqlite3 " + ShellQuote(job.Path("ref.db")) + " < " + ShellQuote(job.Path("script.sql")));
  const std::string reference = SqliteState(job.Path("ref.db"));
  EXPECT_NE(reference.find("VALUES(5,1)"), std::string::npos) << reference;
  EXPECT_EQ(SqliteState(job.Path("conv.db")), reference);
}

}  // namespace
}  // namespace korvelin::test
