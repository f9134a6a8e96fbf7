#include "job/job_try.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/statement_phases.h"

namespace korvelin::job {
namespace {

using sql::TDialect;

struct TScreenCase {
  TDialect dialect;
  std::string statement;
  bool tried;
  bool stops_rest;
};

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
  };
  for (const TScreenCase& c : cases) {
    const TScreening s = ScreenStatement(c.statement, c.dialect);
    EXPECT_EQ(s.tried, c.tried) << c.statement << ": " << s.reason;
    EXPECT_EQ(s.stops_rest, c.stops_rest) << c.statement;
    EXPECT_EQ(s.reason.empty(), c.tried) << c.statement;
  }
}

TEST(JobTry, NamesTheKindAndTheRows) {
  EXPECT_EQ(StatementKind("DELETE FROM t -- just one row WHERE id = 3;", TDialect::kSqlite),
            "DELETE");
  EXPECT_EQ(StatementKind("create or replace view v as select 1;", TDialect::kPostgres),
            "CREATE VIEW");
  EXPECT_EQ(StatementKind("DROP TABLE IF EXISTS t;", TDialect::kPostgres), "DROP TABLE");
  EXPECT_EQ(StatementKind("/* x */ ;", TDialect::kPostgres), "");
  EXPECT_TRUE(WritesRows("UPDATE"));
  EXPECT_FALSE(WritesRows("CREATE TABLE"));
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
  EXPECT_EQ(RollbackLimits("SELECT nextval('s');", TDialect::kPostgres).size(), 1u);
  EXPECT_EQ(RollbackLimits("SELECT 'nextval';", TDialect::kPostgres).size(), 0u);
  EXPECT_EQ(RollbackLimits("SELECT dblink_exec('c', 'DELETE FROM x');", TDialect::kPostgres).size(),
            1u);
  EXPECT_EQ(RollbackLimits("INSERT INTO t VALUES (1);", TDialect::kMysql).size(), 1u);
  EXPECT_EQ(RollbackLimits("INSERT INTO t VALUES (1);", TDialect::kSqlite).size(), 0u);
  EXPECT_EQ(WrittenNames("UPDATE app.t SET a = 'x' WHERE \"Q\" = 1;", TDialect::kPostgres),
            (std::vector<std::string>{"app", "t", "set", "a", "where"}));
  EXPECT_TRUE(WrittenNames("SELECT * FROM t;", TDialect::kPostgres).empty());
}

}  // namespace
}  // namespace korvelin::job
