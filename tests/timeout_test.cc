// Statements that run past the command timeout of 30 seconds: on a driver
// that enforces the timeout itself (PostgreSQL) and on drivers where the
// program has to cancel the statement (MariaDB, SQLite), and on SQL Server
// through FreeTDS to the loopback TDS server. Slow by nature.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/job.h"
#include "tests/private_server.h"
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
  const std::string name = c.database;
  auto db = MakeDatabase(name.starts_with("PostgreSQL") ? "PostgreSQL" : name);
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
    ::testing::Values(Slow{"PostgreSQL", "SELECT pg_sleep(40);", "Query timeout expired"},
                      // The session's own setting does not lift the program's limit.
                      Slow{"PostgreSQLWithoutStatementTimeout",
                           "SET statement_timeout = 0; SELECT pg_sleep(33);",
                           "Query timeout expired"},
                      Slow{"MariaDB", "SELECT SLEEP(40);", "Query timeout expired"},
                      Slow{"SQLite",
                           "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
                           "COUNT(*) FROM c;",
                           "Query timeout expired"}),
    [](const auto& info) { return std::string(info.param.database); });

struct Frozen {
  const char* database;
  std::function<std::unique_ptr<TPrivateServer>()> server;
  const char* statement;
};

void PrintTo(const Frozen& frozen, std::ostream* os) {
  *os << frozen.database;
}

class FrozenServer : public ::testing::TestWithParam<Frozen> {};

// The server freezes while a statement runs: the cancel at 30 seconds gets
// no answer (PostgreSQL's waits for the server to read it, MariaDB's for a
// new connection's greeting), and the call is given up 5 seconds later all
// the same. The next statement's connect is given up after the login
// timeout, and the run ends as usual.
TEST_P(FrozenServer, CancelThatGetsNoAnswerHoldsUpNothing) {
  const Frozen& c = GetParam();
  std::unique_ptr<TPrivateServer> server = c.server();
  ASSERT_FALSE(HasFailure());
  TJob job;
  job.Write("cnstring.txt", server->ConnectionString());
  job.Write("cmds.txt", std::string("SELECT 1;\n") + c.statement + "\nSELECT 3;\n");
  const pid_t pid = job.Start();
  job.LogReaches("--- Start #2");
  // The statement has reached the server.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server->Freeze();
  TRun run = job.Wait(pid, 30 + 5 + 15 + 2 + 20);
  server->Thaw();
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 21u);
  EXPECT_TRUE(LinesMatch(
      TLines(lines.end() - 21, lines.end()),
      Ok(1) +
          Failed(2,
                 "Query timeout expired, and the driver had not returned 5 seconds after the "
                 "statement was cancelled: its connection is given up, and the next statement "
                 "opens a new one") +
          Failed(3, "~[\\s\\S]+") + Tail()));
}

INSTANTIATE_TEST_SUITE_P(
    Korvelin, FrozenServer,
    ::testing::Values(Frozen{"PostgreSQL", [] { return std::make_unique<TPrivatePostgres>(); },
                             "SELECT pg_sleep(50);"},
                      Frozen{"MariaDB", [] { return std::make_unique<TPrivateMariaDb>(); },
                             "SELECT SLEEP(50);"}),
    [](const auto& info) { return std::string(info.param.database); });

// Command Timeout=0 in the connection string lifts the 30 seconds, the
// driver's own backstop behind them included.
TEST(CommandTimeout, ZeroInTheConnectionStringLiftsTheLimit) {
  auto db = MakeDatabase("PostgreSQL");
  ASSERT_FALSE(HasFailure());
  TJob job;
  job.Write("cnstring.txt", db->ConnectionString(job) + ";Command Timeout=0");
  job.Write("cmds.txt", "SELECT pg_sleep(34);\n");
  TRun run = job.Wait(job.Start(), 60);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_GT(run.seconds, 33);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 7, lines.end()), Ok(1) + Tail()));
}

// Another program that holds a lock for as long as it runs, started in the
// background by a shell; it is ended when this goes.
class THeldLock {
 public:
  // `command` keeps running while it holds the lock; `held`, run by a
  // shell, prints "yes" once the lock is in place; `release`, when given,
  // ends what outlives the command (a server's session).
  THeldLock(const std::string& command, const std::string& held, std::string release = "")
      : release_(std::move(release)) {
    pid_ = std::stoi(Shell("setsid sh -c " + ShellQuote(command) + " >/dev/null 2>&1 & echo $!"));
    for (int i = 0; i < 300 && Shell(held) != "yes"; ++i) usleep(100000);
    EXPECT_EQ(Shell(held), "yes") << "the lock was never taken";
  }
  ~THeldLock() {
    kill(-pid_, SIGKILL);
    if (!release_.empty()) Shell(release_);
  }
  THeldLock(const THeldLock&) = delete;
  THeldLock& operator=(const THeldLock&) = delete;

 private:
  pid_t pid_ = -1;
  std::string release_;
};

// A statement with markers describes its parameters before it runs; on a
// table that another session holds locked, describing waits as long as the
// lock does. Describing and running share the statement's 30 seconds, as
// the first statement and after another one.
TEST(CommandTimeout, DescribingParametersCountsTowardsTheStatementsTime) {
  TJob job;
  auto db = MakeDatabase("PostgreSQL");
  ASSERT_FALSE(HasFailure());
  const std::string t = "locked_" + std::to_string(getpid());
  db->Query(job, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (a INT)");
  const std::string psql =
      "PGPASSWORD=" + ShellQuote(RequireEnv("KORVELIN_PG_PASSWORD")) + " psql -X -q -h " +
      RequireEnv("KORVELIN_PG_HOST") + " -p " + RequireEnv("KORVELIN_PG_PORT") + " -U " +
      RequireEnv("KORVELIN_PG_USER") + " -d " + RequireEnv("KORVELIN_PG_DATABASE");
  {
    THeldLock lock(psql + " -c 'BEGIN' -c 'LOCK TABLE " + t +
                       " IN ACCESS EXCLUSIVE MODE' -c 'SELECT pg_sleep(300)'",
                   psql + " -At -c \"SELECT 'yes' FROM pg_locks WHERE relation = '" + t +
                       "'::regclass AND mode = 'AccessExclusiveLock' AND granted\"",
                   // The server's session sleeps on with the lock after its client is gone.
                   psql +
                       " -At -c \"SELECT pg_terminate_backend(pid) FROM pg_locks WHERE "
                       "relation = '" +
                       t + "'::regclass AND mode = 'AccessExclusiveLock'\"");
    job.Write("cnstring.txt", db->ConnectionString(job));
    job.Write("cmds.txt", "INSERT INTO " + t + " VALUES (:p);\nSELECT 1;\nINSERT INTO " + t +
                              " VALUES (:p);\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_LT(run.seconds, 2 * (30 + 5) + 10);
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 21u);
    // Where the driver cannot cancel describing, the session is given up
    // (the message says so) and the next statement opens another.
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 21, lines.end()),
                           Failed(1, "~Query timeout expired.*") + Ok(2) +
                               Failed(3, "~Query timeout expired.*") + Tail()));
  }
  EXPECT_EQ(db->Query(job, "SELECT count(*) FROM " + t), "0");
  db->Query(job, "DROP TABLE " + t);
}

// A SQLite database that another program holds locked: connecting waits for
// the lock, and a statement with markers connects once, not once for its
// describe step and again to run.
TEST(LoginTimeout, LockedSqliteDatabaseIsConnectedToOncePerStatement) {
  TJob job;
  const std::string file = job.Path("locked.db");
  Shell("sqlite3 " + ShellQuote(file) + " 'CREATE TABLE t (a INT)'");
  // The holder says it has the lock by creating a file.
  const std::string held = job.Path("held");
  THeldLock lock("python3 -c " +
                     ShellQuote("import sqlite3, sys, time\n"
                                "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                "c.execute('BEGIN EXCLUSIVE')\n"
                                "open(sys.argv[2], 'w').close()\n"
                                "time.sleep(300)\n") +
                     " " + ShellQuote(file) + " " + ShellQuote(held),
                 "test -e " + ShellQuote(held) + " && echo yes");
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + file);
  job.Write("cmds.txt", "INSERT INTO t VALUES (:p);\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.seconds, 15 + 2 + 8);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 9, lines.end()),
                         Failed(1, "Login timeout expired") + Tail()));
}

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

// The server keeps the statement busy for a minute: the program cancels it
// at 30 seconds (FreeTDS sends ATTENTION), and the next statement runs in
// the same session.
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
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 19, lines.end()),
                         Ok(1) + Failed(2, "Query timeout expired") + Ok(3) + Tail()));
  std::vector<TJson> attentions = server.Records("attention");
  ASSERT_EQ(attentions.size(), 1u) << server.RecordText();
  EXPECT_EQ(attentions[0]["during"].Str(), "WAITFOR DELAY '00:01:00';");
  EXPECT_EQ(server.Records("login").size(), 1u) << server.RecordText();
  EXPECT_EQ(server.Records("batch").size(), 3u) << server.RecordText();
}

// A server that does not even read the cancel: the driver's call never
// returns, so it is given up 5 seconds after the cancel with its connection,
// and the next statement logs in anew and runs. The run ends as usual.
TEST(SqlServerTimeout, CallThatIgnoresItsCancelIsGivenUpAndTheRunGoesOn) {
  TTdsServer server(R"({"replies": [{"statement": "WAITFOR DELAY '00:02:00';",
                                     "items": [{"delay": 120, "deaf": true}]}]})");
  TJob job;
  job.Write("cnstring.txt", kSqlServer + server.DataSource());
  job.Write("cmds.txt", "SELECT 1;\nWAITFOR DELAY '00:02:00';\nSELECT 3;\nSELECT 4;\n");
  TRun run = job.Wait(job.Start(), 90);
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 24u);
  EXPECT_TRUE(LinesMatch(
      TLines(lines.end() - 24, lines.end()),
      Ok(1) +
          Failed(2,
                 "Query timeout expired, and the driver had not returned 5 seconds after the "
                 "statement was cancelled: its connection is given up, and the next statement "
                 "opens a new one") +
          Ok(3) + Ok(4) + Tail()));
  std::vector<TJson> logins = server.Records("login");
  ASSERT_EQ(logins.size(), 2u) << server.RecordText();
  std::vector<TJson> batches = server.Records("batch");
  ASSERT_EQ(batches.size(), 4u) << server.RecordText();
  EXPECT_EQ(batches[2]["connection"].Int(), logins[1]["connection"].Int());
  EXPECT_EQ(batches[3]["connection"].Int(), logins[1]["connection"].Int());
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

// A statement given up goes on in the driver on the thread it was left on;
// when that call crashes later, while the next statement runs, the last
// line names the statement whose call crashed, not the one running.
TEST(GivenUpCall, ThatCrashesLaterIsItsOwnStatementsCrash) {
#ifdef KORVELIN_CRASH_DRIVER
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  TJob job;
  job.Write("cnstring.txt", std::string("Driver=") + KORVELIN_CRASH_DRIVER);
  job.Write("cmds.txt", "SELECT 1;\nSELECT 'crash by SIGSEGV once held';\nSELECT 'hold';\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 128 + SIGSEGV);
  const std::string log = job.LogBytes();
  const size_t third = log.find("--- Start #3");
  ASSERT_NE(third, std::string::npos) << log;
  EXPECT_NE(
      log.find("Fatal Error: the ODBC driver crashed (SIGSEGV) during statement #2\r\n", third),
      std::string::npos)
      << log;
#else
  GTEST_SKIP() << "Linux only: an ODBC driver that unixODBC loads by its path";
#endif
}

}  // namespace
}  // namespace korvelin::test
