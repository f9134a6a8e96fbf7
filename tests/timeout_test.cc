// Statements that run past the command timeout of 30 seconds: on a driver
// that enforces the timeout itself (PostgreSQL) and on drivers where the
// program has to cancel the statement (MariaDB, SQLite). Slow by nature.
#include <gtest/gtest.h>

#include "tests/job.h"

namespace korvelin::test {
namespace {

struct Slow {
  const char* database;
  const char* statement;
  const char* message;
};

void PrintTo(const Slow& slow, std::ostream* os) {
  *os << slow.database;
}

class CommandTimeout : public ::testing::TestWithParam<Slow> {};

TEST_P(CommandTimeout, CancelsTheStatementAndGoesOnInTheSameSession) {
  const Slow& c = GetParam();
  TJob job;
  auto db = MakeDatabase(c.database);
  ASSERT_FALSE(HasFailure());
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", std::string("CREATE TEMPORARY TABLE session_mark (a INT);\n") +
                            c.statement + "\nINSERT INTO session_mark VALUES (1);\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GT(run.seconds, 29);
  EXPECT_LT(run.seconds, 40);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 19u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 19, lines.end()),
                         Ok(1) + Failed(2, c.message) + Ok(3) + Tail()));
}

INSTANTIATE_TEST_SUITE_P(
    Korvelin, CommandTimeout,
    ::testing::Values(Slow{"PostgreSQL", "SELECT pg_sleep(40);",
                           "~[\\s\\S]*canceling statement due to statement timeout[\\s\\S]*"},
                      Slow{"MariaDB", "SELECT SLEEP(40);", "Query timeout expired"},
                      Slow{"SQLite",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
                           "COUNT(*) FROM c;",
                           "Query timeout expired"}),
    [](const auto& info) { return std::string(info.param.database); });

}  // namespace
}  // namespace korvelin::test
