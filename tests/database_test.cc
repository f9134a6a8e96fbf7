// The program end to end against real databases: SQLite through its ODBC
// driver, and the PostgreSQL and MariaDB servers that scripts/test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "tests/job.h"

namespace korvelin::test {
namespace {

class Database : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = MakeDatabase(GetParam());
    if (HasFailure()) GTEST_SKIP() << "no " << GetParam() << " server";
    // A table of this test's own on the shared servers.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    table_ = kWindows ? "w_" : "t_";  // the Linux and the Windows suite run side by side
    for (char c : name.substr(0, name.find('/'))) {
      table_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    db_->Query(job_, "DROP TABLE IF EXISTS " + table_);
  }

  TRun RunStatements(const std::string& cmds, const std::vector<std::string>& env = {"LC_ALL=C"}) {
    job_.Write("cnstring.txt", db_->ConnectionString(job_));
    job_.Write("cmds.txt", cmds);
    TRun run = job_.Run(env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run;
  }
  std::string Query(const std::string& sql) { return db_->Query(job_, sql); }

  TJob job_;
  std::unique_ptr<TDatabase> db_;
  std::string table_;
};

TEST_P(Database, SuccessAndFailureLines) {
  const std::string create = "CREATE TABLE " + table_ + " (a INT);";
  const std::string bad = "SELECT * FROM nope_" + table_ + ";";
  RunStatements(create + "\n" + bad + "\n");
  EXPECT_TRUE(LinesMatch(job_.LogLines(), Head(db_->Masked(job_)) + Listing({create, bad}) +
                                              RunningHeader() + Ok(1) +
                                              Failed(2, Containing("nope_" + table_)) + Tail()));
  if (db_->Masked(job_) != db_->ConnectionString(job_)) {
    EXPECT_EQ(job_.LogBytes().find(db_->ConnectionString(job_)), std::string::npos);
  }
}

TEST_P(Database, StatementsShareOneSession) {
  const std::string t = table_;
  RunStatements("CREATE TABLE " + t +
                " (a INT);\n"
                "BEGIN;\nINSERT INTO " +
                t +
                " VALUES (1);\nCOMMIT;\n"
                "BEGIN;\nINSERT INTO " +
                t +
                " VALUES (2);\nROLLBACK;\n"
                "CREATE TEMPORARY TABLE tmp_" +
                t +
                " (a INT);\n"
                "INSERT INTO tmp_" +
                t +
                " VALUES (3);\n"
                "INSERT INTO " +
                t + " SELECT a FROM tmp_" + t + ";\n");
  EXPECT_EQ(job_.LogBytes().find("Fatal Error"), std::string::npos) << job_.LogBytes();
  EXPECT_EQ(Query("SELECT a FROM " + t + " ORDER BY a"), "1\n3");
}

TEST_P(Database, TransactionLeftOpenIsNotCommitted) {
  const std::string t = table_;
  Query("CREATE TABLE " + t + " (a INT)");
  RunStatements("BEGIN;\nINSERT INTO " + t + " VALUES (1);\n");
  EXPECT_EQ(job_.LogBytes().find("Fatal Error"), std::string::npos) << job_.LogBytes();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + t), "0");
}

TEST_P(Database, NamedMarkersBecomeNullParameters) {
  const std::string t = table_;
  RunStatements("CREATE TABLE " + t +
                " (a INT, b VARCHAR(20));\n"
                "INSERT INTO " +
                t +
                " (a, b) VALUES (:first, 'x:y');\n"
                "INSERT INTO " +
                t +
                " (a, b) VALUES (2, '::');\n"
                "INSERT INTO " +
                t + " (a, b)\nVALUES (:a, :b);\n");
  EXPECT_EQ(job_.LogBytes().find("Fatal Error"), std::string::npos) << job_.LogBytes();
  EXPECT_EQ(Query("SELECT COALESCE(a, -1), COALESCE(b, 'null') FROM " + t + " ORDER BY 1"),
            "-1\tx:y\n-1\tnull\n2\t::");
}

TEST_P(Database, TextReachesTheDatabaseByteExactInEveryLocale) {
  const std::string t = table_;
  struct TCase {
    const char* locale;
    std::string text;    // "Grüße" in the locale's character set
    std::string stored;  // the text in the database, in hex of UTF-8
  };
  const std::string utf8 = "4772C3BCC39F65";
  const std::string utf8_euro = utf8 + "20E282AC";
  std::vector<TCase> cases;
  if (kWindows) {
    // The ANSI code page that Wine gives these locales is 1252 (also for
    // UTF-8 ones; the euro sign is 0x80), and 932 for Japanese.
    cases = {{"LC_ALL=C.UTF-8",
              "Gr\xFC\xDF"
              "e \x80",
              utf8_euro},
             {"LC_ALL=de_DE.UTF-8",
              "Gr\xFC\xDF"
              "e \x80",
              utf8_euro},
             // Code page 932: "日本".
             {"LC_ALL=ja_JP.UTF-8", "\x93\xFA\x96\x7B", "E697A5E69CAC"}};
  } else {
    cases = {{"LC_ALL=C",
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC",
              utf8_euro},
             {"LC_ALL=C.UTF-8",
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC",
              utf8_euro},
             {"LC_ALL=de_DE.ISO-8859-1",
              "Gr\xFC\xDF"
              "e",
              utf8}};
  }
  // Single-byte input gives the message back single-byte too.
  auto single_byte = [](const TCase& c) { return c.text[2] == '\xFC'; };
  Query("CREATE TABLE " + t + " (k VARCHAR(30), v VARCHAR(30))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    RunStatements("INSERT INTO " + t + " VALUES ('" + c.locale + "', '" + c.text +
                      "');\n"
                      "SELECT * FROM n" +
                      (single_byte(c) ? "\xF6" : "\xC3\xB6") + "pe;\n",
                  {c.locale});
    // The driver's message comes back in the locale's character set too.
    std::string fatal = job_.LogBytes().substr(job_.LogBytes().find("Fatal Error"));
    EXPECT_NE(fatal.find(single_byte(c) ? "n\xF6pe" : "n\xC3\xB6pe"), std::string::npos) << fatal;
  }
  std::string expected;
  for (const TCase& c : cases) {
    expected += std::string(expected.empty() ? "" : "\n") + c.locale + "\t" + c.stored;
  }
  EXPECT_EQ(Query("SELECT k, " + db_->HexOf("v") + " FROM " + t + " ORDER BY k"), expected);
}

TEST_P(Database, FailingPartOfAMultiStatementTextIsLogged) {
  const std::string t = table_;
  const std::string multi = "INSERT INTO " + t + " VALUES (1); SELECT * FROM nope_" + t +
                            "; INSERT INTO " + t + " VALUES (2);";
  RunStatements("CREATE TABLE " + t + " (a INT);\n" + multi + "\nINSERT INTO " + t +
                " VALUES (3);\n");
  // The SQLite driver takes one statement per text and runs none of these.
  const std::string error = db_->MultiStatements() ? "nope_" + t : "only one SQL statement allowed";
  TLines lines = job_.LogLines();
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 19, lines.end()),
                         Ok(1) + Failed(2, Containing(error)) + Ok(3) + Tail()));
  // The part after the failure never runs.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + t + " WHERE a = 2"), "0");
}

TEST_P(Database, UnreachableDatabaseFailsEveryStatementOnItsOwn) {
  job_.Write("cnstring.txt", db_->Unreachable(job_));
  job_.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job_.Run();
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job_.LogLines();
  ASSERT_GE(lines.size(), 16u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                         Failed(1, "~[\\s\\S]+") + Failed(2, "~[\\s\\S]+") + Tail()));
}

INSTANTIATE_TEST_SUITE_P(Korvelin, Database, ::testing::Values("SQLite", "PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });

TEST(PostgreSQL, DoubleColonsReachTheDatabaseAsOne) {
  TJob job;
  auto db = MakeDatabase("PostgreSQL");
  ASSERT_FALSE(::testing::Test::HasFailure());
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "SELECT '5'::::int;\nSELECT 5::::text || ':x';\n");
  ASSERT_EQ(job.Run().exit_code, 0);
  EXPECT_EQ(job.LogBytes().find("Fatal Error"), std::string::npos) << job.LogBytes();
}

// A script made by pg_dump: COPY ... FROM stdin, then its rows. ODBC cannot
// feed the rows (psqlODBC would wait for them for ever), so the statement
// fails at once, as COPY ... TO STDOUT does, and the run goes on.
TEST(PostgreSQL, CopyThroughTheClientFailsAtOnce) {
  TJob job;
  auto db = MakeDatabase("PostgreSQL");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string t = "film_" + std::to_string(getpid());
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "CREATE TEMPORARY TABLE " + t + " (id INT, title TEXT);\n" + "COPY " + t +
                            " (id, title) FROM stdin;\n" + "COPY (SELECT * FROM " + t +
                            ") TO STDOUT;\n" + "INSERT INTO " + t + " VALUES (1, 'x');\n");
  TRun run = job.Wait(job.Start(), 60);
  EXPECT_EQ(run.exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 26u);
  EXPECT_TRUE(LinesMatch(
      TLines(lines.end() - 26, lines.end()),
      Ok(1) + Failed(2, "~COPY \\.\\.\\. FROM STDIN cannot run through ODBC: .*psql's \\\\copy") +
          Failed(3, "~COPY \\.\\.\\. TO STDOUT cannot run through ODBC: .*psql's \\\\copy") +
          Ok(4) + Tail()));
}

// A limit of MariaDB Connector/ODBC (3.1.15) that the run cannot get round:
// a statement that the driver reads as one without rows (an executable
// comment: mariadb-dump writes them) sends the text to the server and never
// reads the rows that come back. They hold the connection: every later
// statement of the session fails "Commands out of sync". Nothing through
// ODBC reads them: SQLMoreResults says there is nothing more, SQLFreeStmt
// and SQLCloseCursor free only the statement's own state, SQLFetch finds no
// result to fetch, and a new statement handle crashes the driver. The rows
// of a plain SELECT are read as usual.
TEST(MariaDB, RowsOfAnExecutableCommentHoldTheConnection) {
  TJob job;
  auto db = MakeDatabase("MariaDB");
  ASSERT_FALSE(::testing::Test::HasFailure());
  job.Write("cnstring.txt", db->ConnectionString(job));
  job.Write("cmds.txt", "SELECT 1 AS INFO;\n/*!50503 SELECT 1 AS INFO */;\nSELECT 3;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 19u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 19, lines.end()),
                         Ok(1) + Ok(2) + Failed(3, Containing("Commands out of sync")) + Tail()));
}

// The connection string with `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A routine body with ";" inside (Sakila's upd_film trigger, on one line):
// the MariaDB driver splits a statement text at its own ";" unless the
// multi-statement bit is set, and crashed on this one; the run sets the bit,
// also beside OPTION bits of the string's own.
TEST(MariaDB, RoutineBodyReachesTheServerWhole) {
  auto db = MakeDatabase("MariaDB");
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const char* option : {"", ";OPTION=2"}) {
    SCOPED_TRACE(option);
    TJob job;
    const std::string t = std::string(kWindows ? "w" : "t") + "_film_" + std::to_string(getpid());
    db->Query(job, "DROP TABLE IF EXISTS " + t + ", " + t + "_text");
    job.Write("cnstring.txt", Replaced(db->ConnectionString(job), ";OPTION=67108864", option));
    job.Write("cmds.txt",
              "CREATE TABLE " + t + " (film_id INT PRIMARY KEY, title VARCHAR(50));\n" +
                  "CREATE TABLE " + t + "_text (film_id INT PRIMARY KEY, title VARCHAR(50));\n" +
                  "CREATE TRIGGER upd_" + t + " AFTER UPDATE ON " + t +
                  " FOR EACH ROW BEGIN IF (old.title != new.title) OR (old.film_id != "
                  "new.film_id) THEN UPDATE " +
                  t +
                  "_text SET title=new.title, film_id=new.film_id WHERE film_id=old.film_id; END "
                  "IF; END;\n" +
                  "INSERT INTO " + t + " VALUES (1, 'ACADEMY DINOSAUR');\n" + "INSERT INTO " + t +
                  "_text VALUES (1, 'ACADEMY DINOSAUR');\n" + "UPDATE " + t +
                  " SET title = 'ACE GOLDFINGER' WHERE film_id = 1;\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 32u);
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 32, lines.end()),
                           Ok(1) + Ok(2) + Ok(3) + Ok(4) + Ok(5) + Ok(6) + Tail()));
    EXPECT_EQ(db->Query(job, "SELECT title FROM " + t + "_text"), "ACE GOLDFINGER");
    db->Query(job, "DROP TABLE IF EXISTS " + t + ", " + t + "_text");
  }
}

// A failed statement inside BEGIN ... COMMIT leaves the transaction aborted,
// as the server has it (and psql -f does): all or nothing. Protocol=7.4-2
// asks for psqlODBC's own statement-level rollback; outside a transaction
// each statement stands alone either way.
TEST(PostgreSQL, FailedStatementAbortsItsTransaction) {
  auto db = MakeDatabase("PostgreSQL");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const char* kDuplicate = "~ERROR: duplicate key value violates unique constraint[\\s\\S]*";
  const char* kAborted =
      "~ERROR: current transaction is aborted, commands ignored until end of transaction "
      "block[\\s\\S]*";
  struct {
    const char* name;
    const char* protocol;
    bool transaction;
    TLines (*expected)(const char*, const char*);
    const char* rows;
  } cases[] = {
      {"default", "", true,
       [](const char* dup, const char* aborted) {
         return Ok(1) + Ok(2) + Failed(3, dup) + Failed(4, aborted) + Ok(5);
       },
       ""},
      {"statement level", ";Protocol=7.4-2", true,
       [](const char* dup, const char*) { return Ok(1) + Ok(2) + Failed(3, dup) + Ok(4) + Ok(5); },
       "1\n2"},
      {"autocommit", "", false,
       [](const char* dup, const char*) { return Ok(1) + Failed(2, dup) + Ok(3); }, "1\n2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJob job;
    const std::string t = std::string(kWindows ? "w" : "t") + "_abort_" + std::to_string(getpid());
    db->Query(job, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (a INT PRIMARY KEY)");
    job.Write("cnstring.txt", db->ConnectionString(job) + c.protocol);
    const std::string insert = "INSERT INTO " + t + " VALUES ";
    std::string cmds = insert + "(1);\n" + insert + "(1);\n" + insert + "(2);\n";
    if (c.transaction) cmds = "BEGIN;\n" + cmds + "COMMIT;\n";
    job.Write("cmds.txt", cmds);
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const TLines expected = c.expected(kDuplicate, kAborted) + Tail();
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - static_cast<long>(expected.size()), lines.end()),
                           expected));
    EXPECT_EQ(db->Query(job, "SELECT a FROM " + t + " ORDER BY a"), c.rows);
    db->Query(job, "DROP TABLE " + t);
  }
}

// Command Timeout in the connection string sets each statement's time, as
// an ADO program sets its command's; 0 waits without limit. The log shows
// the string as written; no driver sees the attribute.
TEST(CommandTimeout, ConnectionStringSetsEachStatementsTime) {
  struct {
    const char* database;
    const char* attribute;
    const char* slow;
    bool fails;
  } cases[] = {
      {"PostgreSQL", ";Command Timeout=1", "SELECT pg_sleep(3);", true},
      {"PostgreSQL", ";CommandTimeout=0", "SELECT pg_sleep(3);", false},
      {"SQLite", ";Command Timeout=1",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c;",
       true},
      {"MariaDB", ";command timeout = 1", "SELECT SLEEP(3);", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.database) + c.attribute);
    auto db = MakeDatabase(c.database);
    ASSERT_FALSE(::testing::Test::HasFailure());
    TJob job;
    job.Write("cnstring.txt", db->ConnectionString(job) + c.attribute);
    job.Write("cmds.txt", std::string(c.slow) + "\n" + c.slow + "\nSELECT 1;\n");
    TRun run = job.Wait(job.Start(), 60);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(LinesMatch(
        job.LogLines(),
        Head(db->Masked(job) + c.attribute) + Listing({c.slow, c.slow, "SELECT 1;"}) +
            RunningHeader() +
            (c.fails ? Failed(1, "Query timeout expired") + Failed(2, "Query timeout expired")
                     : Ok(1) + Ok(2)) +
            Ok(3) + Tail()));
    // Each statement has its own time.
    if (c.fails) {
      EXPECT_LT(run.seconds, 2 * (1 + 2) + 3);
    }
  }
}

TEST(CommandTimeout, ValueThatIsNoNumberFailsEveryStatement) {
  TJob job;
  auto db = MakeDatabase("SQLite");
  job.Write("cnstring.txt", db->ConnectionString(job) + ";Command Timeout=5s");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  EXPECT_EQ(job.Run().exit_code, 0);
  const std::string message =
      "Invalid connection string attribute Command Timeout: a whole number of seconds expected "
      "(0: no limit)";
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 16u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                         Failed(1, message) + Failed(2, message) + Tail()));
}

}  // namespace
}  // namespace korvelin::test
