/*
 * Tests the pure parts of the try, with no connection opened. It covers the screen that decides,
 * per dialect and with or without irreversible effects allowed, whether a statement is sent. It
 * also covers the report's kind names and row texts, the first lines that the run's split gives,
 * and the limits and names read from a statement's own words. Each table of cases is checked in a
 * loop that prints the statement, and the screen's reason, on a mismatch.
 */
#include "job/job_try.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/statement_phases.h"

namespace korvelin::job {
namespace {

using sql::TDialect;

// One statement as read for one dialect: whether the default screen lets it be tried, and whether
// it commits implicitly so that nothing after it is tried.
struct TScreenCase {
  TDialect dialect;
  std::string statement;
  bool tried;
  bool stops_rest;
};

// The cases come in look-alike pairs. ROLLBACK TO SAVEPOINT is tried while ROLLBACK is not. A
// COMMIT inside a literal or a comment is tried, while one after an INSERT in the same text is
// not. On MySQL a TEMPORARY table, or a keyword used as a column name, decides whether CREATE
// TABLE stops the rest. A SQLite literal holding kTemplateMarker is kept back.
TEST(JobTry, ScreensWhatWouldEndOrEscapeTheTransaction) {
  const TScreenCase cases[] = {
      {TDialect::kPostgres, "DELETE FROM t WHERE id = 3;", true, false},
      {TDialect::kPostgres, "commit;", false, false},
      {TDialect::kPostgres, "END;", false, false},
      {TDialect::kPostgres, "begin;", false, false},
      {TDialect::kPostgres, "ROLLBACK;", false, false},
      {TDialect::kPostgres, "ROLLBACK TO SAVEPOINT a;", true, false},
      {TDialect::kPostgres, "VACUUM t;", false, false},
      {TDialect::kPostgres, "CREATE INDEX CONCURRENTLY i ON t (a);", false, false},
      {TDialect::kPostgres, "CREATE UNIQUE INDEX CONCURRENTLY i ON t (a);", false, false},
      {TDialect::kPostgres, "CREATE DATABASE d;", false, false},
      {TDialect::kPostgres, "CREATE TABLE t (a int);", true, false},
      {TDialect::kPostgres, "INSERT INTO t VALUES (1); COMMIT;", false, false},
      {TDialect::kPostgres, "SELECT 'COMMIT'; -- COMMIT", true, false},
      {TDialect::kPostgres, "DO $$BEGIN PERFORM 1; END$$;", true, false},
      {TDialect::kSqlite, "VACUUM;", false, false},
      {TDialect::kSqlite, "END TRANSACTION;", false, false},
      {TDialect::kSqlite, "CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END;", true, false},
      {TDialect::kMysql, "CREATE TABLE t (a INT);", false, true},
      {TDialect::kMysql, "CREATE TEMPORARY TABLE t (a INT);", true, false},
      {TDialect::kMysql, "TRUNCATE t;", false, true},
      {TDialect::kMysql, "SET autocommit = 1;", false, false},
      {TDialect::kMysql, "SET @@autocommit = 1;", false, false},
      {TDialect::kMysql, "BEGIN NOT ATOMIC SELECT 1; END;", true, false},
      {TDialect::kMysql, "UPDATE t SET a = 1;", true, false},
      {TDialect::kSqlServer, "BEGIN TRAN;", false, false},
      {TDialect::kSqlServer, "BEGIN SELECT 1 END;", true, false},
      {TDialect::kSqlServer, "COMMIT TRANSACTION;", false, false},
      {TDialect::kSqlServer, "CREATE TABLE t (a INT);", true, false},
      {TDialect::kSqlite, std::string("SELECT '") + kTemplateMarker + "';", false, false},
      // A name that is a keyword is a name.
      {TDialect::kMysql, "CREATE TABLE x3 (temporary int);", false, true},
      {TDialect::kMysql, "CREATE OR REPLACE TEMPORARY TABLE t (a INT);", true, false},
      {TDialect::kMysql, "DROP TEMPORARY TABLE t;", true, false},
      {TDialect::kMysql, "UPDATE t SET `commit` = 1, flush = 2;", true, false},
      {TDialect::kPostgres, "SELECT begin, kill FROM t;", true, false},
  };
  // Each case checks three things: tried, stops_rest, and that a reason is given exactly when the
  // statement is not tried.
  for (const TScreenCase& c : cases) {
    const TScreening s = ScreenStatement(c.statement, c.dialect);
    EXPECT_EQ(s.tried, c.tried) << c.statement << ": " << s.reason;
    EXPECT_EQ(s.stops_rest, c.stops_rest) << c.statement;
    // Holds for every case, so a statement that is kept back always says why.
    EXPECT_EQ(s.reason.empty(), c.tried) << c.statement;
  }
}

// Only whether the default screen tries it; stops_rest is not checked for these cases.
struct TLastingCase {
  TDialect dialect;
  std::string statement;
  bool tried;  // by the first screen, unless irreversible effects are allowed
};

// What no rollback undoes, kept back unless the user allows it; the same
// words as names, literals or comments are not.
TEST(JobTry, ScreensWhatNoRollbackUndoes) {
  // On PostgreSQL, COPY to or from a file or program, dblink calls, slot functions, ending other
  // backends and lo_export are kept back, while COPY TO STDOUT and a column named "to" are tried.
  // On MySQL, GLOBAL and PERSIST settings are kept back but a user variable @global is not.
  // Compound statement bodies and the literal text of EXECUTE IMMEDIATE and PREPARE are screened
  // too. EXECUTE IMMEDIATE of a variable is kept back, its text not being a literal.
  const TLastingCase cases[] = {
      {TDialect::kPostgres, "COPY (SELECT 1) TO '/tmp/x';", false},
      {TDialect::kPostgres, "COPY t TO PROGRAM 'gzip > /tmp/x';", false},
      {TDialect::kPostgres, "COPY t FROM PROGRAM 'cat /tmp/x';", false},
      {TDialect::kPostgres, "COPY t TO STDOUT;", true},
      {TDialect::kPostgres, "COPY (SELECT 1 AS to) FROM '/tmp/x';", true},
      {TDialect::kPostgres, "SELECT public.dblink_exec('c', 'DELETE FROM x');", false},
      {TDialect::kPostgres, "SELECT dblink_send_query ('c', 'SELECT 1');", false},
      {TDialect::kPostgres, "SELECT dblink FROM t;", true},
      {TDialect::kPostgres, "SELECT pg_create_physical_replication_slot('s');", false},
      {TDialect::kPostgres, "SELECT pg_drop_replication_slot('s');", false},
      {TDialect::kPostgres, "SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL);", false},
      {TDialect::kPostgres, "SELECT pg_terminate_backend(42);", false},
      {TDialect::kPostgres, "SELECT pg_cancel_backend(42);", false},
      {TDialect::kPostgres, "SELECT lo_export(16400, '/tmp/x');", false},
      {TDialect::kPostgres, "SELECT 'pg_terminate_backend(1)'; -- lo_export(1)", true},
      {TDialect::kMysql, "SET GLOBAL max_connections = 7;", false},
      {TDialect::kMysql, "SET @@global.max_connections = 7;", false},
      {TDialect::kMysql, "SET PERSIST max_connections = 7;", false},
      {TDialect::kMysql, "SET @global = 1;", true},
      {TDialect::kMysql, "SET @x = (SELECT global FROM t);", true},
      {TDialect::kMysql, "SHUTDOWN;", false},
      {TDialect::kMysql, "KILL 12;", false},
      {TDialect::kMysql, "KILL QUERY 12;", false},
      {TDialect::kMysql, "FLUSH PRIVILEGES;", false},
      {TDialect::kMysql, "LOCK TABLES t WRITE;", false},
      {TDialect::kMysql, "INSTALL SONAME 'ha_example';", false},
      {TDialect::kMysql, "UNINSTALL PLUGIN example;", false},
      {TDialect::kMysql, "SELECT * FROM t INTO OUTFILE '/tmp/x';", false},
      {TDialect::kMysql, "SELECT a INTO DUMPFILE '/tmp/x' FROM t;", false},
      {TDialect::kMysql, "SELECT a INTO @outfile FROM t;", true},
      {TDialect::kMysql, "BEGIN NOT ATOMIC CREATE TABLE x2 (a int); END;", false},
      {TDialect::kMysql, "BEGIN NOT ATOMIC INSERT INTO t VALUES (1); END;", true},
      {TDialect::kMysql, "BEGIN NOT ATOMIC INSERT INTO t (`drop`, lock) VALUES (1, 2); END;", true},
      {TDialect::kMysql, "IF 1 THEN TRUNCATE t; END IF;", false},
      {TDialect::kMysql, "WHILE @i < 3 DO SET @i = @i + 1; ALTER TABLE t ADD c INT; END WHILE;",
       false},
      {TDialect::kMysql, "l: LOOP DROP TABLE t; LEAVE l; END LOOP l;", false},
      {TDialect::kMysql, "EXECUTE IMMEDIATE 'CREATE TABLE x (a int)';", false},
      {TDialect::kMysql, "EXECUTE IMMEDIATE 'SET GLOBAL max_connections = 7';", false},
      {TDialect::kMysql, "EXECUTE IMMEDIATE 'SELECT 1';", true},
      {TDialect::kMysql, "EXECUTE IMMEDIATE @text;", false},
      {TDialect::kMysql, "PREPARE s FROM 'DROP TABLE t';", false},
      {TDialect::kMysql, "PREPARE s FROM 'SELECT 1';", true},
  };
  for (const TLastingCase& c : cases) {
    const TScreening s = ScreenStatement(c.statement, c.dialect);
    EXPECT_EQ(s.tried, c.tried) << c.statement << ": " << s.reason;
    // Compares the reason with the result's own tried rather than the case's, so the two fields
    // are checked against each other even where the first expectation already failed.
    EXPECT_EQ(s.reason.empty(), s.tried) << c.statement;
  }
  // Allowed: tried, unless it would end the transaction outright.
  EXPECT_TRUE(ScreenStatement("SHUTDOWN;", TDialect::kMysql, true).tried);
  EXPECT_TRUE(ScreenStatement("SELECT dblink_exec('c', 'x');", TDialect::kPostgres, true).tried);
  EXPECT_TRUE(
      ScreenStatement("BEGIN NOT ATOMIC CREATE TABLE x2 (a int); END;", TDialect::kMysql, true)
          .tried);
  EXPECT_FALSE(ScreenStatement("COMMIT;", TDialect::kPostgres, true).tried);
  // A statement kept back for lasting effects is flagged irreversible, and its reason names the
  // --allow-irreversible option, so the user learns how to let it through.
  const TScreening shutdown = ScreenStatement("SHUTDOWN;", TDialect::kMysql);
  EXPECT_TRUE(shutdown.irreversible);
  EXPECT_NE(shutdown.reason.find("--allow-irreversible"), std::string::npos) << shutdown.reason;
}

// The kind skips comments and is upper-cased. "DELETE FROM t -- just one row ..." gives DELETE,
// "create or replace view" gives CREATE VIEW with OR REPLACE passed over, IF EXISTS is dropped,
// and a text of only a comment gives "".
TEST(JobTry, NamesTheKindAndTheRows) {
  EXPECT_EQ(StatementKind("DELETE FROM t -- just one row WHERE id = 3;", TDialect::kSqlite),
            "DELETE");
  EXPECT_EQ(StatementKind("create or replace view v as select 1;", TDialect::kPostgres),
            "CREATE VIEW");
  EXPECT_EQ(StatementKind("DROP TABLE IF EXISTS t;", TDialect::kPostgres), "DROP TABLE");
  EXPECT_EQ(StatementKind("/* x */ ;", TDialect::kPostgres), "");
  EXPECT_TRUE(WritesRows("UPDATE"));
  EXPECT_FALSE(WritesRows("CREATE TABLE"));
  // Only 1 takes the singular; digits are grouped in threes with commas, so 1234567 gives
  // "1,234,567 rows".
  EXPECT_EQ(RowsText(0), "0 rows");
  EXPECT_EQ(RowsText(1), "1 row");
  EXPECT_EQ(RowsText(999), "999 rows");
  EXPECT_EQ(RowsText(40112), "40,112 rows");
  EXPECT_EQ(RowsText(1234567), "1,234,567 rows");
}

TEST(JobTry, FirstLinesFollowTheRunsSplit) {
  TMemorySource cmds("SELECT 1;\n\n  \nDELETE FROM t\n WHERE id = 3;\n;\nSELECT 2\n");
  EXPECT_EQ(StatementFirstLines(cmds), (std::vector<size_t>{1, 4, 6}));
}

TEST(JobTry, SaysWhatTheRollbackCannotUndoWhereTheStatementTouchesIt) {
  // nextval as a call gives one limit whose lasting text is "sequence values advanced"; the same
  // word inside a literal gives none.
  EXPECT_EQ(RollbackLimits("SELECT nextval('s');", TDialect::kPostgres).size(), 1u);
  EXPECT_EQ(RollbackLimits("SELECT 'nextval';", TDialect::kPostgres).size(), 0u);
  EXPECT_EQ(RollbackLimits("SELECT nextval('s');", TDialect::kPostgres)[0].lasting,
            "sequence values advanced");
  // Whether a table's counter moves is the catalog's to say (TryLimits).
  EXPECT_EQ(RollbackLimits("INSERT INTO t VALUES (1);", TDialect::kMysql).size(), 0u);
  EXPECT_EQ(RollbackLimits("INSERT INTO t VALUES (1);", TDialect::kSqlite).size(), 0u);
  // Every word after the kind's word is kept, not only the table's, so set, a and where come
  // along. Plain words are folded to lower case, the quoted Q keeps its case, and the literal and
  // number are left out.
  EXPECT_EQ(WrittenNames("UPDATE app.t SET a = 'x' WHERE \"Q\" = 1;", TDialect::kPostgres),
            (std::vector<std::string>{"app", "t", "set", "a", "where", "Q"}));
  // On MySQL the backquoted `M``x` comes out as "m`x", its doubled backquote made one and its
  // letters folded; into and values are kept as words.
  EXPECT_EQ(WrittenNames("INSERT INTO `korvelin`.`M``x` VALUES (1);", TDialect::kMysql),
            (std::vector<std::string>{"into", "korvelin", "m`x", "values"}));
  // A statement that writes no rows names nothing.
  EXPECT_TRUE(WrittenNames("SELECT * FROM t;", TDialect::kPostgres).empty());
}

}  // namespace
}  // namespace korvelin::job
