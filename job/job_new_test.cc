/*
 * Tests the files made for a new job. For each database and platform, NewJobFiles must write a
 * connection string, a statement file and a README that the job's own checks accept.
 * ChooseNewDriver must prefer an installed driver of the database. The README must carry the
 * commands and quoting each platform needs, and NewDriverFromName must take the names that
 * --dialect takes. Each test builds its machine with Facts and reads a written file through File.
 */
#include "job/job_new.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "job/job_check.h"

namespace korvelin::job {
namespace {

// Looks a file up by name. A missing one is a non-fatal failure, and the pointer to an empty
// static file still lets the caller read ->bytes, which then fails to compare.
const TNewFile* File(const TNewJob& job, const std::string& name) {
  for (const TNewFile& f : job.files) {
    if (f.name == name) return &f;
  }
  ADD_FAILURE() << "no " << name;
  static const TNewFile none;
  return &none;
}

// A machine with fixed folder and program paths for each platform, so the expected texts below can
// spell them out. The drivers default to none installed.
TNewJobFacts Facts(bool windows, std::vector<std::string> drivers = {}) {
  TNewJobFacts f;
  f.windows = windows;
  f.folder = windows ? "C:\\Jobs\\nightly" : "/srv/korvelin/nightly";
  f.program = windows ? "C:\\Program Files\\Korvelin\\korvelin.exe" : "/usr/bin/korvelin";
  f.drivers = std::move(drivers);
  return f;
}

TEST(NewJob, EachDriverGetsAConnectionStringAndAStatementThatRuns) {
  struct {
    TNewDriver driver;
    bool windows;
    std::vector<std::string> drivers;  // as the driver manager lists them
    const char* cnstring;
    const char* cmds;
  } const cases[] = {
      {TNewDriver::kSqlite,
       false,
       {"PostgreSQL Unicode", "SQLite3", "SQLite"},
       "Driver=SQLite3;Database=/srv/korvelin/nightly/data.db\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TEXT NOT NULL);\n"
       "INSERT INTO korvelin_runs VALUES (datetime('now'));\n"},
      {TNewDriver::kSqlite,
       true,
       {},
       "Driver={SQLite3 ODBC Driver};Database=C:\\Jobs\\nightly\\data.db\r\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TEXT NOT NULL);\r\n"
       "INSERT INTO korvelin_runs VALUES (datetime('now'));\r\n"},
      {TNewDriver::kPostgres,
       false,
       {"PostgreSQL ANSI", "PostgreSQL Unicode"},
       "Driver={PostgreSQL Unicode};Server=<server>;Port=5432;Database=<database>;Uid=<user>;"
       "Pwd=<password>\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMPTZ NOT NULL DEFAULT now());\n"
       "INSERT INTO korvelin_runs DEFAULT VALUES;\n"},
      {TNewDriver::kPostgres,
       true,
       {"SQL Server", "PostgreSQL ANSI(x64)", "PostgreSQL Unicode(x64)"},
       "Driver={PostgreSQL Unicode(x64)};Server=<server>;Port=5432;Database=<database>;Uid=<user>;"
       "Pwd=<password>\r\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMPTZ NOT NULL DEFAULT now());\r\n"
       "INSERT INTO korvelin_runs DEFAULT VALUES;\r\n"},
      {TNewDriver::kMariaDb,
       false,
       {"MariaDB Unicode", "MariaDB"},
       "Driver={MariaDB Unicode};Server=<server>;Port=3306;Database=<database>;Uid=<user>;"
       "Pwd=<password>;OPTION=67108864\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP);\n"
       "INSERT INTO korvelin_runs () VALUES ();\n"},
      {TNewDriver::kMariaDb,
       true,
       {"MySQL ODBC 8.0 ANSI Driver", "MySQL ODBC 8.0 Unicode Driver"},
       "Driver={MySQL ODBC 8.0 Unicode Driver};Server=<server>;Port=3306;Database=<database>;"
       "Uid=<user>;Pwd=<password>;OPTION=67108864\r\n",
       "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP);\r\n"
       "INSERT INTO korvelin_runs () VALUES ();\r\n"},
      {TNewDriver::kSqlServer,
       false,
       {"FreeTDS"},
       "Provider=MSOLEDBSQL;Data Source=<server>;Initial Catalog=<database>;User ID=<user>;"
       "Password=<password>\n",
       "IF OBJECT_ID('korvelin_runs') IS NULL CREATE TABLE korvelin_runs (ran_at DATETIME2 NOT "
       "NULL DEFAULT SYSDATETIME());\n"
       "INSERT INTO korvelin_runs DEFAULT VALUES;\n"},
  };
  // Each case makes a job and then checks its files twice: against the fixed text, and against the
  // checks the job runs on its own files.
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the expected string to each failure, which tells the cases apart.
    SCOPED_TRACE(c.cnstring);
    const TNewJob job = NewJobFiles(c.driver, Facts(c.windows, c.drivers));
    ASSERT_EQ(job.error, "");
    EXPECT_EQ(job.program_name, c.windows ? "korvelin.exe" : "korvelin");
    // Exactly three files: cnstring.txt, cmds.txt and README.txt, the last of which is read in the
    // README test.
    ASSERT_EQ(job.files.size(), 3u);
    EXPECT_EQ(File(job, "cnstring.txt")->bytes, c.cnstring);
    // The connection string may hold a password, so it must be readable by its owner only.
    EXPECT_TRUE(File(job, "cnstring.txt")->owner_only);
    EXPECT_EQ(File(job, "cmds.txt")->bytes, c.cmds);

    // The checks of the run's own reading find nothing to warn of: the
    // statement is one, and the string reads as it stands but for its
    // placeholders (named as such), with the drivers listed.
    TDriverFacts drivers{true, c.drivers, {}};
    // With no drivers listed, the one ChooseNewDriver picks from none installed is put in the
    // list, so the check finds the string's driver among those installed.
    if (drivers.drivers.empty()) drivers.drivers = {ChooseNewDriver(c.driver, {}, c.windows)};
    const TConnectionCheck connection = CheckConnection(c.cnstring, drivers, false);
    const bool server = c.driver != TNewDriver::kSqlite;
    for (const TFinding& f : connection.findings) {
      // A result of 0 from find means the message begins with these words.
      const bool placeholders = f.message.find("still holds the placeholders") == 0;
      // A server's string comes with <server> and the like, which is an error until they are
      // filled in; any other finding may only be a note. The placeholder message must quote the
      // password's placeholder as well.
      EXPECT_EQ(f.severity, placeholders && server ? TSeverity::kError : TSeverity::kNote)
          << f.message;
      if (placeholders) {
        EXPECT_NE(f.message.find("=<password>"), std::string::npos) << f.message;
      }
    }
    // The errors are also counted, so a server string without its placeholder finding fails:
    // exactly one error for a server, and none for SQLite, whose string names a real file.
    EXPECT_EQ(std::count_if(connection.findings.begin(), connection.findings.end(),
                            [](const TFinding& f) { return f.severity == TSeverity::kError; }),
              server ? 1 : 0);
    // CheckConnection must find the dialect from the string, and cmds.txt must pass that dialect's
    // statement checks with no finding.
    ASSERT_TRUE(connection.dialect.has_value());
    EXPECT_TRUE(CheckStatements(c.cmds, *connection.dialect, TTextFacts{}).empty());
  }
}

TEST(NewJob, TheDriverIsTheDatabasesAmongThoseInstalledOrItsUsualName) {
  struct {
    TNewDriver driver;
    bool windows;
    std::vector<std::string> installed;
    const char* chosen;
  } const cases[] = {
      {TNewDriver::kSqlite, false, {}, "SQLite3"},
      {TNewDriver::kSqlite, true, {}, "SQLite3 ODBC Driver"},
      {TNewDriver::kSqlite, false, {"SQLite", "sqlite3 odbc"}, "sqlite3 odbc"},
      {TNewDriver::kPostgres, false, {"PostgreSQL ANSI"}, "PostgreSQL ANSI"},
      {TNewDriver::kPostgres, false, {"MariaDB Unicode"}, "PostgreSQL Unicode"},
      {TNewDriver::kPostgres, true, {}, "PostgreSQL Unicode(x64)"},
      {TNewDriver::kMariaDb, false, {"MySQL ODBC 8.0 Unicode Driver", "MariaDB"}, "MariaDB"},
      {TNewDriver::kMariaDb, true, {}, "MariaDB ODBC 3.1 Driver"},
  };
  // The cases show the rule. An installed driver of the database is taken in its own spelling
  // ('sqlite3 odbc', not 'SQLite'), and a MariaDB driver is taken over a MySQL one listed first.
  // With none of the database's drivers installed, the platform's usual name is used.
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseNewDriver(c.driver, c.installed, c.windows), c.chosen) << c.chosen;
  }
}

TEST(NewJob, ReadmeNamesTheTrapsAndHowToCheckTheJob) {
  const TNewJob job = NewJobFiles(TNewDriver::kPostgres, Facts(false));
  // The POSIX README of a server database must hold all the texts below: the parsing traps of
  // cmds.txt, the check and log commands for the folder, the program link and the placeholder
  // note.
  const std::string readme = File(job, "README.txt")->bytes;
  for (const char* text :
       {"A line that holds a ';' anywhere ends a statement", "joined with nothing between them",
        "':name' is a parameter, sent as NULL", "write '::' for a", "/* */ comments",
        "korvelin-job check /srv/korvelin/nightly\n", "korvelin-job log /srv/korvelin/nightly\n",
        "a link to /usr/bin/korvelin", "\n  /srv/korvelin/nightly/korvelin\n",
        "Replace <server>, <database>, <user> and <password>"}) {
    EXPECT_NE(readme.find(text), std::string::npos) << text << "\n" << readme;
  }
  // On POSIX no CR appears: every line ends in LF alone.
  EXPECT_EQ(readme.find('\r'), std::string::npos);

  // Windows: the copy, CR LF line ends, paths quoted as cmd.exe needs them.
  TNewJobFacts facts = Facts(true);
  // A folder with a space in it, so the commands must be double-quoted for cmd.exe.
  facts.folder = "C:\\My Jobs\\nightly";
  const std::string win = File(NewJobFiles(TNewDriver::kSqlite, facts), "README.txt")->bytes;
  EXPECT_NE(win.find("korvelin-job check \"C:\\My Jobs\\nightly\"\r\n"), std::string::npos) << win;
  EXPECT_NE(win.find("a copy of C:\\Program Files\\Korvelin\\korvelin.exe"), std::string::npos);
  EXPECT_NE(win.find("The database is data.db in this folder"), std::string::npos);
  // This SQLite README has no sentence about a file only its owner may read.
  EXPECT_EQ(win.find("only its owner may read"), std::string::npos);
  // Counts each LF and checks that the byte before it is CR. A count over ten shows the loop went
  // over many lines.
  size_t lf = 0;
  for (size_t at = 0; (at = win.find('\n', at)) != std::string::npos; ++at, ++lf) {
    EXPECT_EQ(win[at - 1], '\r');
  }
  EXPECT_GT(lf, 10u);

  // The line printed once the files are made names the README and the check command, quoted the
  // same way.
  EXPECT_EQ(NewJobFiles(TNewDriver::kSqlite, facts).next,
            "next: read \"C:\\My Jobs\\nightly\\README.txt\", then korvelin-job check \"C:\\My "
            "Jobs\\nightly\"");

  // POSIX: what the printed line names is quoted as a shell needs it, and
  // the README says how to see what the sample did.
  facts = Facts(false);
  // A single quote in the path: inside single quotes, a shell needs it written as '\'' (close the
  // quotes, an escaped quote, open them again).
  facts.folder = "/srv/it's here";
  const TNewJob quoted = NewJobFiles(TNewDriver::kSqlite, facts);
  const std::string posix = File(quoted, "README.txt")->bytes;
  EXPECT_NE(posix.find("korvelin-job log '/srv/it'\\''s here'\n"), std::string::npos) << posix;
  // SQLite gets a sqlite3 command that shows the sample's table, with its path quoted the same
  // way.
  EXPECT_NE(posix.find("sqlite3 '/srv/it'\\''s here/data.db' 'SELECT * FROM korvelin_runs;'"),
            std::string::npos)
      << posix;
  EXPECT_EQ(quoted.next,
            "next: read '/srv/it'\\''s here/README.txt', then korvelin-job check '/srv/it'\\''s "
            "here'");
}

TEST(NewJob, ARootFolderAndAPathTheSqliteDriverCannotTake) {
  TNewJobFacts facts = Facts(false);
  // For the root folder, the database path is joined without a doubled slash.
  facts.folder = "/";
  EXPECT_EQ(File(NewJobFiles(TNewDriver::kSqlite, facts), "cnstring.txt")->bytes,
            "Driver=SQLite3;Database=/data.db\n");
  // A ';' ends an attribute of a connection string, so SQLite's Database path cannot hold one: the
  // job returns an error and writes no files.
  facts.folder = "/srv/a;b";
  const TNewJob job = NewJobFiles(TNewDriver::kSqlite, facts);
  EXPECT_NE(job.error.find("holds ';'"), std::string::npos) << job.error;
  EXPECT_TRUE(job.files.empty());
  // A server's string names no path: the folder's name does not matter.
  EXPECT_EQ(NewJobFiles(TNewDriver::kPostgres, facts).error, "");

  // Names map to their database's driver, and a name of no database here ('oracle') maps to none.
  EXPECT_EQ(NewDriverFromName("postgres"), TNewDriver::kPostgres);
  EXPECT_EQ(NewDriverFromName("sqlserver"), TNewDriver::kSqlServer);
  EXPECT_FALSE(NewDriverFromName("oracle").has_value());
  // The names --dialect takes for the same databases.
  EXPECT_EQ(NewDriverFromName("mysql"), TNewDriver::kMariaDb);
  // Case does not matter.
  EXPECT_EQ(NewDriverFromName("MariaDB"), TNewDriver::kMariaDb);
  EXPECT_EQ(NewDriverFromName("postgresql"), TNewDriver::kPostgres);
  EXPECT_EQ(NewDriverFromName("mssql"), TNewDriver::kSqlServer);
  EXPECT_EQ(NewDriverFromName("sqlite3"), TNewDriver::kSqlite);
  // 'ansi' names no database, so it maps to none.
  EXPECT_FALSE(NewDriverFromName("ansi").has_value());
}

}  // namespace
}  // namespace korvelin::job
