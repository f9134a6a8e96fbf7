// Statements that run past the command timeout of 30 seconds: on a driver
// that enforces the timeout itself (PostgreSQL) and on drivers where the
// program has to cancel the statement (MariaDB, SQLite), and on SQL Server
// through FreeTDS to the loopback TDS server. Slow by nature.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/job.h"
#include "tests/tds_server.h"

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

// A server that accepts the connection and never answers: each statement's
// connect gives up after the login timeout of 15 seconds.
TEST(LoginTimeout, SilentServerFailsEachStatementInBoundedTime) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);  // never accepted, never read
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  struct {
    const char* database;
    std::string connection_string;
  } cases[] = {
      {"PostgreSQL",
       "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + port + ";Database=x;Uid=x;Pwd=x"},
      {"MariaDB",
       "Driver={MariaDB Unicode};Server=127.0.0.1;Port=" + port + ";Database=x;Uid=x;Pwd=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    TJob job;
    job.Write("cnstring.txt", c.connection_string);
    job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_LT(run.seconds, 2 * (15 + 2) + 5);
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 16u);
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                           Failed(1, "~[\\s\\S]+") + Failed(2, "~[\\s\\S]+") + Tail()));
  }
  close(listener);
}

const char* kSqlServer = "Provider=SQLOLEDB;User ID=sa;Password=s3cret;Data Source=";

// The server keeps the statement busy for a minute: FreeTDS cancels it with
// ATTENTION at 30 seconds, and the next statement runs in the same session.
TEST(SqlServerTimeout, BusyStatementIsCancelledAndTheSessionGoesOn) {
  TTdsServer server(R"({"replies": [{"statement": "WAITFOR DELAY '00:01:00';",
                                     "items": [{"delay": 60}, {"count": 0}]}]})");
  TJob job;
  job.Write("cnstring.txt", kSqlServer + server.DataSource());
  job.Write("cmds.txt", "SELECT 1;\nWAITFOR DELAY '00:01:00';\nSELECT 3;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 19u);
  EXPECT_TRUE(LinesMatch(
      TLines(lines.end() - 19, lines.end()),
      Ok(1) + Failed(2, "~\\[FreeTDS\\]\\[SQL Server\\]Timeout expired") + Ok(3) + Tail()));
  std::vector<TJson> attentions = server.Records("attention");
  ASSERT_EQ(attentions.size(), 1u) << server.RecordText();
  EXPECT_EQ(attentions[0]["during"].Str(), "WAITFOR DELAY '00:01:00';");
  EXPECT_EQ(server.Records("login").size(), 1u) << server.RecordText();
  EXPECT_EQ(server.Records("batch").size(), 3u) << server.RecordText();
}

// A server that answers the pre-login and never the login: each
// statement's connect gives up after Connect Timeout.
TEST(SqlServerTimeout, SilentLoginIsGivenUpAfterConnectTimeout) {
  TTdsServer server(R"({"login": {"silent": true}})");
  TJob job;
  job.Write("cnstring.txt", kSqlServer + server.DataSource() + ";Connect Timeout=3");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  // Far more than twice the 3 seconds: a run that hangs fails.
  TRun run = job.Wait(job.Start(), 60);
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 16u);
  const char* error = "~\\[FreeTDS\\]\\[SQL Server\\][\\s\\S]+";
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                         Failed(1, error) + Failed(2, error) + Tail()));
  EXPECT_EQ(server.Records("login").size(), 2u) << server.RecordText();
}

}  // namespace
}  // namespace korvelin::test
