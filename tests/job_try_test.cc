// korvelin-job try end to end: the real tool on real job folders, against
// SQLite, the PostgreSQL and MariaDB servers that scripts/test starts, and
// the TDS server for the SQL Server providers. What each statement did is
// read from the report; that nothing was changed, from the databases' own
// dump tools, before and after, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/job.h"
#include "tests/job_tool.h"
#include "tests/private_server.h"
#include "tests/tds_server.h"

namespace korvelin::test {
namespace {

// A milliseconds figure in the report.
const std::string kMs = R"( \(\d[\d,]* ms\))";

// As the servers' superusers, through their sockets (trusted): what the
// job's own user may not do, to set a case up and to look at the server.
std::string PgAdmin(const std::string& sql) {
  const std::string data = RequireEnv("KORVELIN_PG_DATA");
  return Shell("psql -X -q -At -h " + ShellQuote(data.substr(0, data.rfind('/'))) + " -p " +
               RequireEnv("KORVELIN_PG_PORT") + " -U postgres -d " +
               RequireEnv("KORVELIN_PG_DATABASE") + " -c " + ShellQuote(sql) + " 2>&1");
}
std::string MyAdmin(const std::string& sql) {
  return Shell("mariadb --no-defaults -N -B -S " + ShellQuote(RequireEnv("KORVELIN_MY_SOCKET")) +
               " -u root " + RequireEnv("KORVELIN_MY_DATABASE") + " -e " + ShellQuote(sql) +
               " 2>&1");
}

class Try : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = MakeDatabase(GetParam());
    if (HasFailure()) GTEST_SKIP() << "no " << GetParam() << " server";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    table_ = kWindows ? "wtry_" : "try_";  // the Linux and the Windows suite run side by side
    for (char c : name.substr(0, name.find('/'))) {
      table_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    db_->Query(job_, "DROP TABLE IF EXISTS " + table_);
    db_->Query(job_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, v VARCHAR(20))");
    db_->Query(job_, "INSERT INTO " + table_ + " VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    job_.Write("cnstring.txt", db_->ConnectionString(job_));
  }
  void TearDown() override {
    if (db_) db_->Query(job_, "DROP TABLE IF EXISTS " + table_);
  }

  // The table as the database's own dump tool writes it.
  std::string Dump() const {
    const std::string t = ShellQuote(table_);
    if (GetParam() == "SQLite") {
      return Shell("sqlite3 " + ShellQuote(job_.Path("test.db")) + " '.dump " + table_ + "'");
    }
    if (GetParam() == "PostgreSQL") {
      return Shell("PGPASSWORD=" + ShellQuote(RequireEnv("KORVELIN_PG_PASSWORD")) +
                   " pg_dump --restrict-key=korvelin -h 127.0.0.1 -p " +
                   RequireEnv("KORVELIN_PG_PORT") + " -U " + RequireEnv("KORVELIN_PG_USER") +
                   " -t " + t + " " + RequireEnv("KORVELIN_PG_DATABASE"));
    }
    return Shell("MYSQL_PWD=" + ShellQuote(RequireEnv("KORVELIN_MY_PASSWORD")) +
                 " mariadb-dump --no-defaults --skip-dump-date -h 127.0.0.1 -P " +
                 RequireEnv("KORVELIN_MY_PORT") + " -u " + RequireEnv("KORVELIN_MY_USER") + " " +
                 RequireEnv("KORVELIN_MY_DATABASE") + " " + t);
  }

  TTool RunTry(const std::string& cmds, const std::string& options = "") {
    job_.Write("cmds.txt", cmds);
    return RunTool(job_, "try " + options + ShellQuote(job_.Dir()));
  }
  std::string Cmds() const { return job_.Dir() + "/cmds.txt"; }

  TJob job_;
  std::unique_ptr<TDatabase> db_;
  std::string table_;
};

// The statement meant to delete one row deletes all three; the report says
// so, every other statement goes on as in the run, and the table is as it
// was.
TEST_P(Try, ReportsWhatEachStatementDidAndChangesNothing) {
  const std::string t = table_;
  const std::string before = Dump();
  ASSERT_NE(before.find("three"), std::string::npos) << before;
  const bool mysql = GetParam() == "MariaDB";
  TTool r =
      RunTry("DELETE FROM " + t + " -- just one row\n WHERE id = 3;\n" + "INSERT INTO " + t +
             " VALUES (4, 'four');\n" + "UPDATE " + t + " SET v = 'x' WHERE id > 1;\n" +
             "SELECT * FROM nope_" + t + ";\n" + "SELECT * FROM " + t + ";\n" + "\nCOMMIT;\n" +
             "CREATE TABLE " + t + "_new (a INT);\n" + "DELETE FROM " + t + ";\n");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string c = Cmds();
  TLines expected = {
      "~" + c + ":1: statement 1: DELETE: 3 rows" + kMs,
      "~" + c + ":3: statement 2: INSERT: 1 row" + kMs,
      "~" + c + ":4: statement 3: UPDATE: 1 row" + kMs,
      "~" + c + ":5: statement 4: failed" + kMs + ": Fatal Error: .*nope_" + t + ".*",
      "~" + c + ":6: statement 5: SELECT: 1 row" + kMs,
      c + ":8: statement 6: not tried: COMMIT: it would end the try's transaction"};
  if (mysql) {
    expected =
        expected +
        TLines{
            c + ":9: statement 7: not tried: CREATE TABLE commits implicitly on MariaDB/MySQL, "
                "which "
                "would end the try's transaction: neither it nor any statement after it is tried",
            c + ":10: statement 8: not tried: it follows statement 7, which commits implicitly",
            c + ": 4 succeeded, 1 failed, 3 not tried; 5 rows written"};
  } else {
    expected = expected + TLines{"~" + c + ":9: statement 7: CREATE TABLE: done" + kMs,
                                 "~" + c + ":10: statement 8: DELETE: 1 row" + kMs,
                                 c + ": 6 succeeded, 1 failed, 1 not tried; 6 rows written"};
  }
  // The table has no serial or AUTO_INCREMENT column: no counter to warn of.
  expected.push_back(c + ": rolled back: nothing was changed");
  TLines lines;
  for (const std::string& line : Lines(r.out)) {
    // A driver's message may run on over lines of its own, indented.
    if (!line.starts_with("  ")) lines.push_back(line);
  }
  EXPECT_TRUE(LinesMatch(lines, expected)) << r.out << r.err;
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(db_->Query(job_, "SELECT COUNT(*) FROM " + t + "_new"), "");
}

// A table whose counter a rollback does not set back (PostgreSQL's serial,
// MariaDB's AUTO_INCREMENT; SQLite's AUTOINCREMENT is rolled back with the
// rest): the INSERT is warned of up front, the closing line says what was
// not undone, and the counter is indeed further on afterwards.
TEST_P(Try, ACounterTheRollbackLeavesAdvancedIsSaidSo) {
  const std::string t = table_ + "_c";
  const std::string column = GetParam() == "PostgreSQL" ? "id serial PRIMARY KEY"
                             : GetParam() == "MariaDB"  ? "id INT AUTO_INCREMENT PRIMARY KEY"
                                                        : "id INTEGER PRIMARY KEY AUTOINCREMENT";
  db_->Query(job_, "DROP TABLE IF EXISTS " + t);
  db_->Query(job_, "CREATE TABLE " + t + " (" + column + ", v VARCHAR(20))");
  db_->Query(job_, "INSERT INTO " + t + " (v) VALUES ('one')");
  // The id the next row gets, as the database's own client sees it.
  auto next_id = [&] {
    const std::string take = "INSERT INTO " + t + " (v) VALUES ('probe')";
    const std::string id = GetParam() == "PostgreSQL"
                               ? db_->Query(job_, take + " RETURNING id")
                               : db_->Query(job_, take + "; SELECT MAX(id) FROM " + t);
    db_->Query(job_, "DELETE FROM " + t + " WHERE v = 'probe'");
    return std::stol(id.substr(id.rfind('\n') + 1));
  };
  const long before = next_id();
  TTool r = RunTry("INSERT INTO " + t + " (v) VALUES ('two');\nSELECT v FROM " + t + ";\n");
  const long after = next_id();
  db_->Query(job_, "DROP TABLE IF EXISTS " + t);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string c = Cmds();
  if (GetParam() == "SQLite") {
    EXPECT_EQ(after, before + 1);
    EXPECT_NE(r.out.find(c + ": rolled back: nothing was changed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    return;
  }
  EXPECT_GT(after, before + 1);  // the try's INSERT took one
  EXPECT_NE(r.out.find(c + ":1: statement 1: warning: it fills a table with "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(c + ": rolled back; not undone: " +
                       (GetParam() == "PostgreSQL" ? "sequence values advanced"
                                                   : "AUTO_INCREMENT counters advanced")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("nothing was changed"), std::string::npos) << r.out;
}

// A statement that takes the try's savepoint away: the transaction is no
// longer the one the try keeps, and the try says so as loudly as for one
// that ended it (here the rollback at the end still undid everything).
TEST_P(Try, ASavepointThatVanishedStopsTheTryLoudly) {
  const std::string before = Dump();
  TTool r = RunTry("DELETE FROM " + table_ + " WHERE id = 1;\nRELEASE SAVEPOINT korvelin_try;\n" +
                       "DELETE FROM " + table_ + ";\n",
                   "--json ");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const TJson j = TJson::Parse(r.out);
  EXPECT_EQ(j["transaction_ended_at"].Int(), 2) << r.out;
  EXPECT_NE(j["transaction_ended"].Str().find("its savepoint could not be released: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(j["statements"][2]["state"].Str(), "not tried") << r.out;
  EXPECT_NE(r.err.find("korvelin-job: try: THE TRY'S TRANSACTION ENDED AT STATEMENT 2 ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Dump(), before);
}

TEST_P(Try, AJobThatDoesWhatItSaysExitsZeroAndJsonSaysTheSame) {
  const std::string before = Dump();
  TTool r =
      RunTry("UPDATE " + table_ + " SET v = 'y';\nSELECT id FROM " + table_ + ";\n", "--json ");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const TJson j = TJson::Parse(r.out);
  EXPECT_EQ(j["statements"].Size(), 2u) << r.out;
  EXPECT_EQ(j["statements"][0]["kind"].Str(), "UPDATE");
  EXPECT_EQ(j["statements"][0]["rows"].Int(), 3);
  EXPECT_EQ(j["statements"][1]["rows"].Int(), 3);
  EXPECT_EQ(j["statements"][1]["returned"].Str(), "true");
  EXPECT_EQ(j["succeeded"].Int(), 2);
  EXPECT_EQ(j["rows"].Int(), 3);
  EXPECT_EQ(j["rolled_back"].Str(), "true");
  EXPECT_EQ(Dump(), before);
}

// A try killed half way, its DELETE done and a statement still running:
// the database rolls back the session that is gone.
TEST_P(Try, KilledHalfWayLeavesTheDatabaseUntouched) {
  const std::string before = Dump();
  const std::string slow = GetParam() == "PostgreSQL" ? "SELECT pg_sleep(5);"
                           : GetParam() == "MariaDB"
                               ? "SELECT SLEEP(5);"
                               : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
                                 "c WHERE x < 2000000000) SELECT COUNT(*) FROM c;";
  job_.Write("cmds.txt", "DELETE FROM " + table_ + ";\n" + slow + "\n");
  std::string runner;
#ifdef KORVELIN_RUNNER
  runner = ShellQuote(KORVELIN_RUNNER) + " ";
#endif
  const std::string out = job_.Path("try.out");
  const int lock = LockWineLocale({"LC_ALL=C"});
  const pid_t pid = static_cast<pid_t>(
      std::stol(Shell("cd / && (env LC_ALL=C " + runner + ShellQuote(KORVELIN_JOB_BINARY) +
                      " try " + ShellQuote(ToolPath(job_.Dir())) + " >" + ShellQuote(out) +
                      " 2>/dev/null </dev/null & echo $!)")));
  bool deleted = false;
  for (int i = 0; i < 300 && !deleted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    deleted = ReadFile(out).find("DELETE: 3 rows") != std::string::npos;
  }
  kill(pid, SIGKILL);
  if (lock >= 0) close(lock);
  ASSERT_TRUE(deleted) << ReadFile(out);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the try still runs";
  EXPECT_EQ(ReadFile(out).find("rolled back"), std::string::npos) << ReadFile(out);
  // The rows are back for every session once the lost one's transaction
  // has ended: a write that waits for their locks gets them.
  const std::string wait = GetParam() == "PostgreSQL" ? "SET lock_timeout = '30s'; "
                           : GetParam() == "MariaDB"  ? "SET innodb_lock_wait_timeout = 30; "
                                                      : "";
  if (GetParam() == "SQLite") {
    EXPECT_EQ(db_->Query(job_, "PRAGMA busy_timeout = 30000; SELECT COUNT(*) FROM " + table_),
              "30000\n3");
  } else {
    EXPECT_EQ(db_->Query(job_, wait + "SELECT id FROM " + table_ + " ORDER BY id FOR UPDATE"),
              "1\n2\n3");
  }
  EXPECT_EQ(Dump(), before);
}

// The example of the README's "Writing cmds.txt", as it stands there.
TEST_P(Try, TheReadmesDeleteExampleDeletesEveryRowAndLeavesThemAll) {
  const std::string readme = ReadFile(KORVELIN_SOURCE_DIR "/README.md");
  const std::string first = "   DELETE FROM t -- just one row\n";
  const size_t at = readme.find(first);
  ASSERT_NE(at, std::string::npos);
  const size_t end = readme.find('\n', at + first.size());
  // Without the list's indentation of three blanks.
  const std::string example = readme.substr(at + 3, first.size() - 3) +
                              readme.substr(at + first.size() + 3, end - at - first.size() - 2);
  ASSERT_EQ(example, "DELETE FROM t -- just one row\n WHERE id = 3;\n");
  std::string cmds = example;
  cmds.replace(cmds.find(" t "), 3, " " + table_ + " ");
  const std::string before = Dump();
  TTool r = RunTry(cmds);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(
      LinesMatch(Lines(r.out), {"~" + Cmds() + ":1: statement 1: DELETE: 3 rows" + kMs,
                                Cmds() + ": 1 succeeded, 0 failed, 0 not tried; 3 rows written",
                                Cmds() + ": rolled back: nothing was changed"}))
      << r.out;
  EXPECT_EQ(Dump(), before);
}

INSTANTIATE_TEST_SUITE_P(JobTool, Try, ::testing::Values("SQLite", "PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });

TEST(JobToolTry, TheTrysTimeStopsTheStatementAndTheRest) {
  auto db = MakeDatabase("PostgreSQL");
  if (::testing::Test::HasFailure()) GTEST_SKIP() << "no PostgreSQL server";
  TJob job;
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "SELECT pg_sleep(10);\nSELECT 1;\n");
  TTool r = RunTool(job, "try --max-time 1 " + ShellQuote(job.Dir()));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_TRUE(LinesMatch(
      Lines(r.out),
      {"~" + c + ":1: statement 1: failed" + kMs +
           ": Fatal Error: Query timeout expired \\(the try's time, --max-time, was up\\)",
       c + ":2: statement 2: not tried: the try's time (--max-time) was up",
       c + ": 0 succeeded, 1 failed, 1 not tried; 0 rows written",
       c + ": rolled back: nothing was changed"}))
      << r.out;
}

// A rollback does not reach a MyISAM table: a statement that writes to one
// is not tried, and the report says why.
TEST(JobToolTry, MariaDbDoesNotTryAWriteToATableWithoutTransactions) {
  auto db = MakeDatabase("MariaDB");
  if (::testing::Test::HasFailure()) GTEST_SKIP() << "no MariaDB server";
  TJob job;
  const std::string t = kWindows ? "wtry_myisam" : "try_myisam";
  db->Query(job, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (a INT) ENGINE=MyISAM");
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "INSERT INTO " + t + " VALUES (1);\nSELECT 1;\n");
  TTool r = RunTool(job, "try " + ShellQuote(job.Dir()));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(":1: statement 1: not tried: it names 1 table(s) of an engine without "
                       "transactions (MyISAM, Aria, MEMORY, ...), whose changes the rollback does "
                       "not undo"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(db->Query(job, "SELECT COUNT(*) FROM " + t), "0");
  db->Query(job, "DROP TABLE " + t);
}

// A foreign table of a wrapper other than postgres_fdw: its writes are
// not the transaction's, so a statement that writes to one is not tried.
TEST(JobToolTry, PostgreSqlDoesNotTryAWriteToAForeignTable) {
  auto db = MakeDatabase("PostgreSQL");
  if (::testing::Test::HasFailure()) GTEST_SKIP() << "no PostgreSQL server";
  const std::string t = kWindows ? "wtry_foreign" : "try_foreign";
  auto admin = PgAdmin;
  admin("CREATE EXTENSION IF NOT EXISTS file_fdw");
  admin("CREATE SERVER " + t + " FOREIGN DATA WRAPPER file_fdw");
  admin("CREATE FOREIGN TABLE " + t + " (a int) SERVER " + t + " OPTIONS (filename '/dev/null')");
  admin("GRANT ALL ON " + t + " TO " + RequireEnv("KORVELIN_PG_USER"));
  TJob job;
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "INSERT INTO " + t + " VALUES (1);\nSELECT a FROM " + t + ";\n");
  TTool r = RunTool(job, "try " + ShellQuote(job.Dir()));
  admin("DROP SERVER " + t + " CASCADE");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_NE(r.out.find(c + ":1: statement 1: not tried: it names 1 foreign table(s) of a "
                           "foreign-data wrapper other than postgres_fdw, whose writes the "
                           "rollback does not undo"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(c + ":2: statement 2: SELECT: 0 rows"), std::string::npos) << r.out;
}

// Statements whose effects no rollback undoes, or that end the try's
// transaction on the way: each row's verdict is the server's own state,
// asked as its superuser before the try and after it. A statement the
// screen knows is named up front and not sent, and the state is as it
// was; one that ends the transaction all the same is caught by the check
// after it: the try stops there, says so loudly with exit code 2, and the
// state shows that it was right to.
struct TLastingCase {
  const char* database;  // "PostgreSQL" or "MariaDB"
  const char* name;
  std::string setup;  // as the superuser, before the try
  std::string cmds;   // "T" standing for the row's table
  std::string probe;  // as the superuser: the state compared before and after
  // The statement that ends the transaction: the probe changes, and the try
  // says so loudly (0: none).
  int ends_at = 0;
  std::string cleanup;
  std::string says;     // not tried: why; allowed: what was not undone
  std::string options;  // "--allow-irreversible ": tried all the same
};

std::vector<TLastingCase> LastingCases(const std::string& t) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  const std::string my_user = "'" + env("KORVELIN_MY_USER") + "'@";
  const std::string my_grant = "GRANT ALL ON *.* TO " + my_user +
                               "'127.0.0.1'; GRANT ALL ON *.* TO " + my_user + "'localhost'";
  const std::string my_revoke = "REVOKE ALL PRIVILEGES ON *.* FROM " + my_user +
                                "'127.0.0.1'; REVOKE ALL PRIVILEGES ON *.* FROM " + my_user +
                                "'localhost'";
  const std::string my_tables =
      "SELECT TABLE_NAME, ENGINE, TABLE_ROWS FROM "
      "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME LIKE '" +
      t + "%' ORDER BY 1; SELECT COUNT(*) FROM " + t;
  const std::string pg_conn =
      "host=127.0.0.1 port=" + env("KORVELIN_PG_PORT") + " dbname=" + env("KORVELIN_PG_DATABASE") +
      " user=" + env("KORVELIN_PG_USER") + " password=" + env("KORVELIN_PG_PASSWORD");
  const std::string kHeld = "--allow-irreversible";  // named in why it is not tried
  // The Linux and the Windows suite run side by side: a function of each.
  const std::string begin_args = kWindows ? "int" : "";
  const std::string copied = env("KORVELIN_PG_DATA") + "/" + t + "_copied";
  return {
      {"PostgreSQL", "COPY TO a file on the server", "GRANT pg_write_server_files TO korvelin",
       "COPY (SELECT 1) TO '" + copied + "';\n",
       "SELECT (pg_stat_file('" + copied + "', true)).size IS NOT NULL", 0,
       "REVOKE pg_write_server_files FROM korvelin", kHeld, ""},
      {"PostgreSQL", "dblink_send_query on a connection of its own",
       "CREATE EXTENSION IF NOT EXISTS dblink",
       "SELECT dblink_connect('k', '" + pg_conn +
           "');\nSELECT dblink_send_query('k', 'INSERT INTO " + t +
           " VALUES (9, ''nine'')');\nSELECT * FROM dblink_get_result('k') AS r(x text);\n",
       "SELECT id FROM " + t + " ORDER BY id", 0, "", kHeld, ""},
      {"PostgreSQL", "a replication slot", "ALTER ROLE korvelin REPLICATION",
       "SELECT pg_create_physical_replication_slot('" + t + "_slot');\n",
       "SELECT slot_name FROM pg_replication_slots", 0,
       "SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE slot_name = '" +
           t + "_slot'; ALTER ROLE korvelin NOREPLICATION",
       kHeld, ""},
      {"PostgreSQL", "a function named begin, then COMMIT, on one line", "",
       "CREATE FUNCTION begin(" + begin_args + ") RETURNS int LANGUAGE sql AS 'SELECT 1'; " +
           "COMMIT;\nDELETE FROM " + t + ";\n",
       "SELECT proname FROM pg_proc WHERE proname = 'begin' AND pronargs = " +
           std::to_string(begin_args.empty() ? 0 : 1) + "; SELECT id FROM " + t + " ORDER BY id",
       1, "DROP FUNCTION IF EXISTS \"begin\"(" + begin_args + ")", kHeld, ""},
      {"PostgreSQL", "dblink, tried when allowed", "CREATE EXTENSION IF NOT EXISTS dblink",
       "SELECT dblink_exec('" + pg_conn + "', 'INSERT INTO " + t + " VALUES (9, ''nine'')');\n",
       "SELECT id FROM " + t + " ORDER BY id", 0, "",
       "rolled back; not undone: what statement 1 did that no rollback undoes",
       "--allow-irreversible "},
      {"MariaDB", "a compound statement whose body commits", "",
       "BEGIN NOT ATOMIC CREATE TABLE " + t + "_x2 (a int); END;\n", my_tables, 0,
       "DROP TABLE IF EXISTS " + t + "_x2", kHeld, ""},
      {"MariaDB", "a compound statement whose body commits, tried when allowed", "",
       "DELETE FROM " + t + ";\nBEGIN NOT ATOMIC CREATE TABLE " + t +
           "_x2 (a int); END;\nSELECT 1;\n",
       my_tables, 2, "DROP TABLE IF EXISTS " + t + "_x2", "", "--allow-irreversible "},
      {"MariaDB", "a column named temporary", "",
       "DELETE FROM " + t + ";\nCREATE TABLE " + t + "_x3 (temporary int);\n", my_tables, 0,
       "DROP TABLE IF EXISTS " + t + "_x3",
       "statement 2: not tried: CREATE TABLE commits implicitly", ""},
      {"MariaDB", "a MyISAM table written with backquotes",
       "CREATE TABLE " + t + "_m (a INT) ENGINE=MyISAM",
       "INSERT INTO `" + t + "_m` VALUES (1);\nINSERT INTO `korvelin`.`" + t + "_m` VALUES (2);\n",
       my_tables + "; SELECT COUNT(*) FROM " + t + "_m", 0, "DROP TABLE " + t + "_m", kHeld, ""},
      {"MariaDB", "a MyISAM table, tried when allowed",
       "CREATE TABLE " + t + "_m (a INT) ENGINE=MyISAM", "INSERT INTO `" + t + "_m` VALUES (1);\n",
       "SELECT COUNT(*) FROM " + t + "_m", 0, "DROP TABLE " + t + "_m",
       "rolled back; not undone: changes to tables without transactions", "--allow-irreversible "},
      {"MariaDB", "SET GLOBAL", my_grant, "SET GLOBAL max_connections = 7;\n",
       "SELECT @@GLOBAL.max_connections", 0, my_revoke + "; SET GLOBAL max_connections = 151",
       kHeld, ""},
      // Last: on a try that sends it, the server is gone.
      {"MariaDB", "SHUTDOWN", my_grant, "SHUTDOWN;\n", "SELECT 1", 0, my_revoke, kHeld, ""},
  };
}

TEST(JobToolTry, WhatNoRollbackUndoesIsNotTriedAndAnEndedTransactionIsSaidLoudly) {
  const std::string t = kWindows ? "wtry_lasting" : "try_lasting";
  for (const TLastingCase& c : LastingCases(t)) {
    SCOPED_TRACE(std::string(c.database) + ": " + c.name);
    const bool mariadb = std::string(c.database) == "MariaDB";
    if (std::getenv(mariadb ? "KORVELIN_MY_PORT" : "KORVELIN_PG_PORT") == nullptr) continue;
    auto db = MakeDatabase(c.database);
    auto admin = mariadb ? MyAdmin : PgAdmin;
    TJob job;
    db->Query(job, "DROP TABLE IF EXISTS " + t);
    db->Query(job, "CREATE TABLE " + t + " (id INT PRIMARY KEY, v VARCHAR(20))");
    db->Query(job, "INSERT INTO " + t + " VALUES (1, 'one'), (2, 'two')");
    if (!c.setup.empty()) admin(c.setup);
    const std::string before = admin(c.probe);
    job.Write("cnstring.txt", db->ConnectionString(job));
    job.Write("cmds.txt", c.cmds);
    const TTool r = RunTool(job, "try " + c.options + ShellQuote(job.Dir()));
    const std::string after = admin(c.probe);
    if (!c.cleanup.empty()) admin(c.cleanup);
    db->Query(job, "DROP TABLE IF EXISTS " + t);
    const bool changes = c.ends_at > 0 || !c.options.empty();
    EXPECT_EQ(r.out.find("nothing was changed") == std::string::npos, changes) << r.out;
    if (changes) {
      EXPECT_NE(after, before) << r.out;
    } else {
      EXPECT_EQ(after, before) << r.out;
    }
    if (c.ends_at > 0) {
      const std::string n = std::to_string(c.ends_at);
      EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
      EXPECT_NE(
          r.out.find(":" + n + ": statement " + n + ": error: THE TRY'S TRANSACTION ENDED HERE"),
          std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("statement " + std::to_string(c.ends_at + 1) + ": not tried"),
                std::string::npos)
          << r.out;
    } else {
      // Not tried: named before anything was sent, and not sent; allowed:
      // tried, and what was not undone said at the end.
      EXPECT_EQ(r.exit_code, changes ? 0 : 1) << r.out << r.err;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      if (changes || c.says == "--allow-irreversible") {
        EXPECT_TRUE(r.out.starts_with(job.Dir() + "/cmds.txt:1: statement 1: warning: ")) << r.out;
      }
    }
  }
  if (const char* data = std::getenv("KORVELIN_PG_DATA")) {
    std::remove(
        (std::string(data) + "/" + t + "_copied").c_str());  // written by a try that sent it
  }
}

// A server that freezes while a statement runs: its cancel gets no answer,
// and the driver call is given up 5 seconds later. The statement's line
// shows the time it took, nothing more is sent (no line says that a new
// connection follows), and the try ends with exit code 2.
TEST(JobToolTry, AGivenUpStatementShowsItsTimeAndNothingMoreIsSent) {
  TPrivatePostgres server;
  ASSERT_FALSE(::testing::Test::HasFailure());
  TJob job;
  job.Write("cnstring.txt", server.ConnectionString());
  job.Write("cmds.txt", "SELECT pg_sleep(60);\nSELECT 1;\n");
  TTool r;
  std::thread tool([&] { r = RunTool(job, "try --max-time 3 " + ShellQuote(job.Dir())); });
  // Frozen once the statement runs on the server, as its own view says.
  const std::string ask =
      "echo \"SELECT 'is' || 'running' FROM pg_stat_activity WHERE query = "
      "'SELECT pg_sleep(60);'\" | isql -b -k " +
      ShellQuote(server.ConnectionString()) + " 2>&1";
  bool running = false;
  for (int i = 0; i < 600 && !running; ++i) {
    running = Shell(ask).find("isrunning") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (running) server.Freeze();
  tool.join();
  server.Thaw();
  ASSERT_TRUE(running) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_TRUE(LinesMatch(
      Lines(r.out),
      {"~" + c +
           ":1: statement 1: failed \\((?!0 ms)\\d[\\d,]* ms\\): Fatal Error: Query timeout "
           "expired, and the driver had not returned 5 seconds after the statement was "
           "cancelled: its connection is given up",
       c + ":2: statement 2: not tried: the connection was given up",
       c + ": 0 succeeded, 1 failed, 1 not tried; 0 rows written",
       "~" + c + ": error: THE CONNECTION WAS GIVEN UP \\(.*"}))
      << r.out;
  EXPECT_EQ(r.out.find("opens a new one"), std::string::npos) << r.out;
}

TEST(JobToolTry, NoConnectionIsExitCodeTwo) {
  TJob job;
  job.Write("cnstring.txt", MakeDatabase("SQLite")->Unreachable(job));
  job.Write("cmds.txt", "SELECT 1;\n");
  TTool r = RunTool(job, "try " + ShellQuote(job.Dir()));
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("korvelin-job: try: the job could not be tried: the transaction could not "
                       "be opened: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(RunTool(job, "try --max-time 0 " + ShellQuote(job.Dir())).exit_code, 4);  // usage
}

// A try of `cmds` through a SQL Server provider to `server`.
TTool TryOnTds(const TTdsServer& server, const TJob& job, const std::string& cmds,
               const std::string& options = "") {
  job.Write("cnstring.txt", "Provider=SQLOLEDB.1;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=s3cret;Initial Catalog=app");
  job.Write("cmds.txt", cmds);
  return RunTool(job, "try " + options + ShellQuote(job.Dir()));
}

std::vector<std::string> BatchTexts(const TTdsServer& server) {
  std::vector<std::string> texts;
  for (const TJson& b : server.Records("batch")) texts.push_back(b["text"].Str());
  return texts;
}

// The SQL Server providers: what the TDS server received, in order, and
// the report made of its replies.
TEST(JobToolTry, SqlServerGetsEachStatementBetweenSavepointsAndTheRollbackLast) {
  TTdsServer server(
      R"({"replies": [{"statement": "DELETE FROM t WHERE id = 3;", "items": [{"count": 3}]},
                      {"statement": "SELECT * FROM nope;", "items": [{"error": {"number": 208,
                        "state": 1, "class": 16, "message": "Invalid object name 'nope'."}}]},
                      {"statement": "SELECT a FROM t;", "items": [
                        {"columns": [["a", "int"]], "rows": [[1]], "repeat": 1234}]}]})");
  TJob job;
  TTool r =
      TryOnTds(server, job,
               "DELETE FROM t WHERE id = 3;\nSELECT * FROM nope;\nCOMMIT TRAN;\nSELECT a FROM "
               "t;\n");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_TRUE(LinesMatch(Lines(r.out),
                         {"~" + c + ":1: statement 1: DELETE: 3 rows" + kMs,
                          "~" + c + ":2: statement 2: failed" + kMs +
                              ": Fatal Error: \\[FreeTDS\\]\\[SQL Server\\]Invalid object name "
                              "'nope'",
                          c + ":3: statement 3: not tried: COMMIT: it would end the try's "
                              "transaction",
                          "~" + c + ":4: statement 4: SELECT: 1,234 rows" + kMs,
                          c + ": 2 succeeded, 1 failed, 1 not tried; 3 rows written",
                          c + ": rolled back: nothing was changed"}))
      << r.out << r.err;
  // After each statement, the transaction count: still the try's one.
  const std::string check = "SELECT 1 WHERE @@TRANCOUNT = 1";
  EXPECT_EQ(
      BatchTexts(server),
      (std::vector<std::string>{
          "BEGIN TRANSACTION", check, "SAVE TRANSACTION korvelin_try",
          "DELETE FROM t WHERE id = 3;", check, "SAVE TRANSACTION korvelin_try",
          "SELECT * FROM nope;", "ROLLBACK TRANSACTION korvelin_try", check,
          "SAVE TRANSACTION korvelin_try", "SELECT a FROM t;", check, "ROLLBACK TRANSACTION"}))
      << server.RecordText();
  EXPECT_EQ(server.Records("login").size(), 1u);
}

// A statement that ends the transaction by itself, as a procedure that
// commits does: the transaction count after it says so, and the try stops
// there, loudly, with exit code 2.
TEST(JobToolTry, SqlServerStopsWhereTheTransactionCountFell) {
  TTdsServer server(R"({"replies": [{"statement": "EXEC p;",
                                      "items": [{"trancount": 0}, {"count": 1}]}]})");
  TJob job;
  TTool r = TryOnTds(server, job, "UPDATE t SET a = 1;\nEXEC p;\nDELETE FROM t;\n");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_EQ(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c + ":2: statement 2: error: THE TRY'S TRANSACTION ENDED HERE"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(c + ":3: statement 3: not tried: "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("what statements 1 to 2 did may be committed"), std::string::npos) << r.err;
  const std::string check = "SELECT 1 WHERE @@TRANCOUNT = 1";
  EXPECT_EQ(BatchTexts(server),
            (std::vector<std::string>{"BEGIN TRANSACTION", check, "SAVE TRANSACTION korvelin_try",
                                      "UPDATE t SET a = 1;", check, "SAVE TRANSACTION korvelin_try",
                                      "EXEC p;", check, "ROLLBACK TRANSACTION"}))
      << server.RecordText();
}

TEST(JobToolTry, AFailedRollbackIsSaidLoudlyWithExitCodeTwo) {
  TTdsServer server(R"({"replies": [{"statement": "ROLLBACK TRANSACTION", "items": [{"error":
      {"number": 3903, "state": 1, "class": 16, "message": "No corresponding BEGIN."}}]}]})");
  TJob job;
  TTool r = TryOnTds(server, job, "UPDATE t SET a = 1;\n");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": error: THE ROLLBACK FAILED ("), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("korvelin-job: try: THE ROLLBACK FAILED ("), std::string::npos) << r.err;
}

// A server that does not even read the cancel: the driver drops the
// connection, the transaction with it, and nothing more is sent, on it or
// on a new one. That the transaction stands cannot be known after it: the
// try says so loudly.
TEST(JobToolTry, ALostConnectionEndsTheTryWithNothingMoreSent) {
  TTdsServer server(R"({"replies": [{"statement": "SELECT 1;",
                                      "items": [{"delay": 30, "deaf": true}]}]})");
  TJob job;
  TTool r = TryOnTds(server, job, "SELECT 1;\nUPDATE t SET a = 1;\n", "--max-time 1 ");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string c = job.Dir() + "/cmds.txt";
  EXPECT_NE(r.out.find(c + ":2: statement 2: not tried: statement 1 ended the try's transaction"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rolled back"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("korvelin-job: try: THE TRY'S TRANSACTION ENDED AT STATEMENT 1 ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(BatchTexts(server),
            (std::vector<std::string>{"BEGIN TRANSACTION", "SELECT 1 WHERE @@TRANCOUNT = 1",
                                      "SAVE TRANSACTION korvelin_try", "SELECT 1;"}))
      << server.RecordText();
  EXPECT_EQ(server.Records("login").size(), 1u);
}

}  // namespace
}  // namespace korvelin::test
