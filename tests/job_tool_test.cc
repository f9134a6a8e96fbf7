// korvelin-job end to end: the real tool on real job folders, the converted
// files run by the real korvelin against real databases and compared with
// the same scripts run by the databases' own clients.
#include "tests/job_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/job.h"
#include "tests/private_server.h"

namespace korvelin::test {
namespace {

TEST(JobTool, CheckReportsEachTrapCompilerStyle) {
  TJob job;
  // This cnstring.txt ends in a line feed, while the clean job's below does not; both forms are
  // read.
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db") + "\n");
  job.Write("cmds.txt",
            "SELECT a\nFROM t;\n"
            "INSERT INTO t VALUES ('x;\ny');\n"
            "SELECT 1 -- first\n, 2;\n"
            "SELECT :who;\n"
            "SELECT 1;\nSELECT 2\n");
  // With mode 0600 the file-mode check cannot add a line to the exact list of expected lines.
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  const std::string cmds = job.Dir() + "/cmds.txt";
  EXPECT_EQ(t.exit_code, 1) << t.out << t.err;
  // The order counts: the dialect note comes first, then one finding per statement in file order,
  // then the leftover text after the last ';'.
  EXPECT_TRUE(LinesMatch(
      Lines(t.out),
      {cmds + ": note: read as sqlite SQL (from the driver)",
       cmds + ":2: statement 1: warning: line joined to the one before without a blank: the "
              "database gets 'aFROM'",
       Containing(
           ":3: statement 2: warning: statement ends inside a string literal opened on line 3"),
       Containing(
           ":4: statement 3: warning: statement ends inside a string literal opened on line 4"),
       Containing(
           ":5: statement 4: warning: '--' comment on a line that is not the statement's last"),
       cmds + ":7: statement 5: note: ':who' is a parameter marker: it is sent as '?' with the "
              "value NULL (write '::' for a ':')",
       cmds + ":9: warning: text after the last line that holds a ';' is not run 'SELECT 2'"}));
}

// The opposite case: nothing to report except the note that says how the text is read. A note
// alone keeps the exit code at 0.
TEST(JobTool, CheckOfACleanJobSaysSoWithExitCodeZero) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt", "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n");
  // Mode 0644 is left on purpose. A connection string without a password gives no reason to warn
  // about who may read it.
  chmod(job.Path("cnstring.txt").c_str(), 0644);  // no password: anyone may read it
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  // Compared whole and without a final line feed, because Shell drops the last line feed of
  // standard output.
  EXPECT_EQ(t.out, job.Dir() + "/cmds.txt: note: read as sqlite SQL (from the driver)");
}

// The sample statements kept in the source tree, paired with a relative database name. check must
// point at both: the template marker in statements 1 and 2, and the relative path in cnstring.txt.
TEST(JobTool, CheckOfTheSampleStatementsNamesTheTemplateAndARelativeDatabase) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=korvelin-sample.db");
  job.Write("cmds.txt", ReadFile(KORVELIN_SOURCE_DIR "/run/sample/cmds.txt"));
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  // The template-marker errors also give exit code 1. Code 2 is for a job that cannot be read at
  // all.
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("cnstring.txt:1: warning: Database=korvelin-sample.db is a relative path"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("cmds.txt:1: statement 1: error: holds the template marker"),
            std::string::npos);
  EXPECT_NE(t.out.find("cmds.txt:2: statement 2: error: holds the template marker"),
            std::string::npos);
}

// A connection string that holds a password must warn while other users may read it. It must also
// never print the password.
TEST(JobTool, CheckWarnsOfAPasswordOthersMayRead) {
  KORVELIN_LINUX_ONLY("file modes (on Windows the check does not look into ACLs)");
  TJob job;
  job.Write("cnstring.txt", "Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=u;Pwd=secret");
  job.Write("cmds.txt", "SELECT 1;\n");
  chmod(job.Path("cnstring.txt").c_str(), 0644);
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("cnstring.txt:1: warning: cnstring.txt holds a password and other users "
                       "may read it"),
            std::string::npos)
      << t.out;
  // The password's text must not appear anywhere in the report.
  EXPECT_EQ(t.out.find("secret"), std::string::npos);
  // After the mode is tightened, the same job checks with exit code 0, so the mode alone caused
  // the warning.
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.out;
}

// A driver name the driver manager does not have is an error, and the message goes on to list the
// installed drivers.
TEST(JobTool, CheckNamesADriverTheDriverManagerDoesNotKnow) {
  TJob job;
  job.Write("cnstring.txt", "Driver={No Such Driver};Database=x");
  job.Write("cmds.txt", "SELECT 1;\n");
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("error: the driver manager knows no driver named 'No Such Driver' "
                       "(installed: "),
            std::string::npos)
      << t.out;
}

// The same bytes are judged against the character set of the locale given in env. A non-ASCII
// UTF-8 sequence is clean under a UTF-8 locale and is a warning under ISO-8859-1.
TEST(JobTool, CheckComparesTheTextWithTheCharacterSetOfTheRunsLocale) {
  KORVELIN_LINUX_ONLY("the locale's character set (Windows reads the ANSI code page)");
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=/x.db");
  job.Write("cmds.txt", "SELECT 1;\nINSERT INTO t VALUES ('K\xC3\xB6ln');\n");
  // The env argument replaces LC_ALL=C for this one run only.
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()), "LC_ALL=de_DE.UTF-8");
  EXPECT_EQ(t.exit_code, 0) << t.out;
  t = RunTool(job, "check " + ShellQuote(job.Dir()), "LC_ALL=de_DE.ISO-8859-1");
  EXPECT_EQ(t.exit_code, 1) << t.out;
  EXPECT_NE(t.out.find("cmds.txt:2: warning: text in UTF-8, while the run reads it as ISO-8859-1"),
            std::string::npos)
      << t.out;
  // With the byte-order mark the run reads it as UTF-8 under any locale.
  job.Write("cmds.txt", "\xEF\xBB\xBFSELECT 1;\nINSERT INTO t VALUES ('K\xC3\xB6ln');\n");
  // The byte-order mark overrides the locale. The note that the mark is dropped does not raise the
  // exit code.
  t = RunTool(job, "check " + ShellQuote(job.Dir()), "LC_ALL=de_DE.ISO-8859-1");
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_NE(t.out.find("cmds.txt:1: note: the UTF-8 byte-order mark is dropped"), std::string::npos)
      << t.out;
  // Latin-1 text where the run hands the bytes on as UTF-8.
  job.Write("cmds.txt", "SELECT 1;\nINSERT INTO t VALUES ('K\xF6ln');\n");
  // The reverse mismatch: a single high byte that is not valid UTF-8, under a UTF-8 locale.
  t = RunTool(job, "check " + ShellQuote(job.Dir()), "LC_ALL=C.UTF-8");
  EXPECT_EQ(t.exit_code, 1) << t.out;
  EXPECT_NE(t.out.find("cmds.txt:2: warning: text that is not UTF-8"), std::string::npos) << t.out;
}

// A job that cannot be read at all ends with exit code 2. The message goes to standard error, and
// standard output stays empty.
TEST(JobTool, CheckThatCannotReadTheJobExitsWithTwo) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=/x.db");
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_EQ(t.out, "");
  // Compared with its final line feed. Standard error is read back from a file, so Shell does not
  // strip it.
  EXPECT_EQ(t.err, "korvelin-job: " + job.Dir() + "/cmds.txt cannot be read: File not found\n");
  // An unknown dialect is a usage error, exit code 4. It wins over the missing cmds.txt, which
  // would give 2.
  t = RunTool(job, "check --dialect cobol " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_NE(t.err.find("unknown dialect 'cobol'"), std::string::npos) << t.err;
  // A device would be read for ever.
  ASSERT_EQ(symlink("/dev/zero", job.Path("cmds.txt").c_str()), 0);
  t = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find("cmds.txt cannot be read: The input is a device, not a file\n"),
            std::string::npos)
      << t.err;
}

// --connect opens the connection the run would open and names driver, version and server. The
// regex accepts any driver name and version number.
TEST(JobTool, CheckConnectOpensTheConnectionAsTheRunWould) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt", "SELECT 1;\n");
  TTool t = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  EXPECT_TRUE(std::regex_search(
      t.out, std::regex(R"(cnstring.txt:1: note: connected through \S+ [0-9.]+ to SQLite 3\.)")))
      << t.out;

  // NoCreat=1 together with a folder that does not exist makes the open fail. A failed connect is
  // a finding of check, exit code 1, not a tool error.
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("no/such/t.db") + ";NoCreat=1");
  t = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.out;
  EXPECT_NE(t.out.find("cnstring.txt:1: error: connect failed: "), std::string::npos) << t.out;
}

// A login that the server refuses is tried once by check --connect and by
// try, whatever the number of statements: the server's log counts them.
TEST(JobTool, CheckConnectAndTryTryARefusedLoginOnce) {
  // A private server with connection logging turned on, so ConnectionsReceived can count each
  // login attempt.
  TPrivatePostgres server("-c log_connections=on");
  // Stops here if the server could not be started; nothing below would mean anything without it.
  ASSERT_FALSE(HasFailure());
  TJob job;
  WriteRefusedLoginJob(job, server, 50);
  TTool t = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.out;
  EXPECT_NE(t.out.find("cnstring.txt:1: error: login refused: [08001] "), std::string::npos)
      << t.out;
  // One refused login, however many statements the job holds.
  EXPECT_EQ(server.ConnectionsReceived(), 1u);
  // try ends with exit code 2. The server's refusal text may be on either stream, so both are
  // searched.
  t = RunTool(job, "try " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2) << t.out << t.err;
  EXPECT_NE((t.out + t.err).find("role \"nobody\" does not exist"), std::string::npos)
      << t.out << t.err;
  // The count adds up across both calls: one attempt from check and exactly one more from try.
  EXPECT_EQ(server.ConnectionsReceived(), 2u);
}

// The schema of an SQLite database up to whitespace, and its data as the
// shell dumps it, byte for byte.
std::string SqliteDump(const std::string& db) {
  // The schema rows come from sqlite_master in name order and are then flattened to single blanks.
  // Statements that differ only in line breaks therefore compare equal.
  std::string schema = Shell("sqlite3 " + ShellQuote(db) +
                             " \"SELECT type, name, sql FROM sqlite_master ORDER BY name\"");
  schema = std::regex_replace(schema, std::regex(R"(\s+)"), " ");
  std::string data;
  // Only the INSERT lines of .dump are kept, so the comparison covers the rows byte for byte.
  // Schema text and transaction lines are already covered above or left out.
  for (const std::string& line : Lines(Shell("sqlite3 " + ShellQuote(db) + " .dump"))) {
    if (line.starts_with("INSERT")) data += line + "\n";
  }
  return schema + "\n--\n" + data;
}

// A script in the sqlite3 shell's style is converted and run through korvelin into conv.db. The
// shell runs the original into ref.db, and the two databases are compared.
TEST(JobTool, ConvertedSqliteScriptRunsAsTheShellRunsIt) {
  TJob job;
  const std::string script =
      "-- a script in the sqlite3 shell's style\n"
      ".headers on\n"
      "CREATE TABLE item (id INTEGER PRIMARY KEY, \"name\" TEXT, [note] TEXT, `n` INT DEFAULT 0);\n"
      "CREATE TABLE log (what TEXT);\n"
      "CREATE TRIGGER item_log AFTER INSERT ON item BEGIN\n"
      "  INSERT INTO log VALUES ('added: ' || new.name);\n"
      "  UPDATE item SET n = n + 1 WHERE id = new.id;\n"
      "END;\n"
      "INSERT INTO item (name, note) VALUES ('a;b', 'two\n"
      "lines'), /* inline */ ('c:d', 'x -- not a comment');\n"
      "INSERT INTO item (name, note)\n"
      "  VALUES ('it''s', 'a:b' || ':c');  -- colons in literals\n"
      "SELECT 1\n";
  // The script holds identifiers in three quoting styles and a trigger body with inner ';'. It has
  // literals that hold ';', ':', '--' and a line break, and a last statement without ';'.
  job.Write("script.sql", script);
  TTool t = RunTool(job, "convert --dialect sqlite -o " + ShellQuote(job.Path("cmds.txt")) + " " +
                             ShellQuote(job.Path("script.sql")));
  // The .headers dot-command cannot be sent through ODBC. Leaving it out is reported as an error,
  // so the exit code is 1, yet cmds.txt is still written.
  EXPECT_EQ(t.exit_code, 1) << t.err;  // the dot-command is left out
  EXPECT_NE(t.err.find("script.sql:2: error: client command '.headers on' cannot go through "
                       "ODBC: left out"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("script.sql:9: note: a literal holds a line break"), std::string::npos)
      << t.err;

  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("conv.db"));
  // The converted cmds.txt must pass check with no finding. The conversion must not leave behind a
  // trap that check itself reports.
  TTool check = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(check.exit_code, 0) << "a converted job checks clean:\n" << check.out;

  // A statement that fails shows up as "Fatal Error" in the log, not in the run's exit code, so
  // the log is searched as well.
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(job.LogBytes().find("Fatal Error"), std::string::npos) << job.LogBytes();
  // The shell's output and errors are discarded. It prints the .headers and SELECT results, and
  // only the database file is compared.
  Shell("sqlite3 " + ShellQuote(job.Path("ref.db")) + " < " + ShellQuote(job.Path("script.sql")) +
        " >/dev/null 2>&1");
  EXPECT_EQ(SqliteDump(job.Path("conv.db")), SqliteDump(job.Path("ref.db")));
}

// A schema dump without its schema's name, comments and differences in
// whitespace: the server keeps routine bodies as written, and the converted
// ones have their line breaks as blanks and no comments.
std::string PostgresDump(const std::string& schema) {
  // The password goes through PGPASSWORD, so pg_dump never prompts for it.
  const std::string env = "PGPASSWORD=" + ShellQuote(RequireEnv("KORVELIN_PG_PASSWORD")) + " ";
  const std::string login =
      " -h " + RequireEnv("KORVELIN_PG_HOST") + " -p " + RequireEnv("KORVELIN_PG_PORT") + " -U " +
      RequireEnv("KORVELIN_PG_USER") + " " + RequireEnv("KORVELIN_PG_DATABASE");
  // --no-owner leaves out ownership lines, which would otherwise name the login role in both
  // dumps.
  std::string dump = Shell(env + "pg_dump --no-owner -n " + schema + login);
  // The schema's name becomes "S" everywhere, so the ref and conv schemas dump to the same text.
  // The name is used as a regex, and it holds only letters, digits and '_'.
  dump = std::regex_replace(dump, std::regex(schema), "S");
  dump = std::regex_replace(dump, std::regex(R"(--[^\n]*|\\(un)?restrict \S+)"), "");
  // Block comments, nested ones from the inside out.
  const std::regex block(R"(/\*([^*/]|\*[^/]|/[^*])*\*/)");
  for (std::string before; before != dump;) {
    before = dump;
    dump = std::regex_replace(dump, block, " ");
  }
  // Whitespace is collapsed last, after the comments are gone, so the blanks a comment leaves
  // behind merge with their neighbours.
  return std::regex_replace(dump, std::regex(R"(\s+)"), " ");
}

// -X skips any psqlrc, so the user's settings cannot change the run. PGOPTIONS passes server
// options, such as a search_path. Errors are merged into the returned text.
std::string Psql(const std::string& options, const std::string& arguments) {
  return Shell("PGPASSWORD=" + ShellQuote(RequireEnv("KORVELIN_PG_PASSWORD")) + " PGOPTIONS=" +
               ShellQuote(options) + " psql -X -q -h " + RequireEnv("KORVELIN_PG_HOST") + " -p " +
               RequireEnv("KORVELIN_PG_PORT") + " -U " + RequireEnv("KORVELIN_PG_USER") + " -d " +
               RequireEnv("KORVELIN_PG_DATABASE") + " " + arguments + " 2>&1");
}

// A psql-style script with things only psql handles: \set, dollar-quoted bodies with nested
// comments, plpgsql ':=', COPY FROM stdin with escaped values, E'' and $q$ literals, '::' casts
// and a DO block.
TEST(JobTool, ConvertedPsqlScriptRunsAsPsqlRunsIt) {
  if (std::getenv("KORVELIN_PG_PORT") == nullptr) GTEST_SKIP() << "no PostgreSQL server";
  TJob job;
  const std::string script =
      "-- a script in psql's style\n"
      "\\set ON_ERROR_STOP off\n"
      "CREATE TABLE item (id int PRIMARY KEY, name text NOT NULL, note text, n int DEFAULT 0);\n"
      "CREATE TABLE audit (what text);\n"
      "CREATE FUNCTION bump(i int) RETURNS int AS $$\n"
      "  -- one more\n"
      "  SELECT i + 1;  /* nested /* comment */ here */\n"
      "$$ LANGUAGE sql;\n"
      "CREATE FUNCTION audit_item() RETURNS trigger LANGUAGE plpgsql AS $body$\n"
      "DECLARE\n"
      "  tag text := 'item:' || NEW.id;  -- a colon in a literal, := outside\n"
      "BEGIN\n"
      "  INSERT INTO audit VALUES (tag || E'\\t' || NEW.name);\n"
      "  NEW.n := bump(NEW.n);\n"
      "  RETURN NEW;\n"
      "END\n"
      "$body$;\n"
      "CREATE TRIGGER item_audit BEFORE INSERT ON item FOR EACH ROW EXECUTE FUNCTION "
      "audit_item();\n"
      "COPY item (id, name, note) FROM stdin;\n"
      "1\talice\t\\N\n"
      "2\tbob's\ta\\tb\\nc\n"
      "3\tc:d\t\\\\x\n"
      "\\.\n"
      "INSERT INTO item (id, name, note) VALUES (4, 'two\n"
      "lines', $q$dollar; 'quoted'$q$), (5, '5'::text || 'x', E'it\\'s');\n"
      "DO $$ BEGIN UPDATE item SET n = n * 10 WHERE id > 3; END $$;\n"
      "SELECT count(*) FROM item\n";
  job.Write("script.sql", script);
  // Without -o the converted statements are written to standard output, so they arrive in t.out.
  // Notes and errors go to standard error.
  TTool t = RunTool(job, "convert --dialect postgres " + ShellQuote(job.Path("script.sql")));
  // \set is dropped and reported as an error, so the exit code is 1 even though the conversion
  // completes.
  EXPECT_EQ(t.exit_code, 1) << t.err;  // \set is left out
  EXPECT_NE(t.err.find("script.sql:2: error: client command '\\set ON_ERROR_STOP off'"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.err.find("script.sql:19: note: COPY item FROM stdin cannot go through ODBC: its 3 "
                       "row(s) are written as 1 INSERT statement(s)"),
            std::string::npos)
      << t.err;

  // The process id goes into the schema names so that runs sharing the server do not drop each
  // other's schemas.
  const std::string tag = std::to_string(getpid());
  const std::string ref = "kj_ref_" + tag, conv = "kj_conv_" + tag;
  // Leftovers from an earlier run with the same id are dropped before both schemas are created
  // empty.
  Psql("", "-c " + ShellQuote("DROP SCHEMA IF EXISTS " + ref + " CASCADE; DROP SCHEMA IF EXISTS " +
                              conv + " CASCADE; CREATE SCHEMA " + ref + "; CREATE SCHEMA " + conv));
  // The SET line sends every object of the converted run into the conv schema. The "\n" puts back
  // the line feed Shell took off t.out.
  job.Write("cmds.txt", "SET search_path TO " + conv + ";\n" + t.out + "\n");
  job.Write("cnstring.txt", PgConnectionString());
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  // --connect makes check log in the way the run will. It must report the psqlodbc driver and the
  // server's own version.
  TTool check = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("note: connected through psqlodbc"), std::string::npos) << check.out;
  // The server's version as the server gives it (SHOW server_version's
  // number), not the driver's ODBC form of it.
  std::string version = Psql("", "-A -t -c 'SHOW server_version'");
  // Keeps only the first word, so a value followed by build details is reduced to the number
  // alone.
  version = version.substr(0, version.find_first_of(" \n"));
  EXPECT_NE(check.out.find(" to PostgreSQL " + version + "\n"), std::string::npos)
      << check.out << " (server_version " << version << ")";

  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(job.LogBytes().find("Fatal Error"), std::string::npos) << job.LogBytes();
  // The reference run sets search_path through PGOPTIONS, because the original script carries no
  // SET line.
  Psql("-c search_path=" + ref, "-f " + ShellQuote(job.Path("script.sql")));
  const std::string converted = PostgresDump(conv), reference = PostgresDump(ref);
  // Makes sure the reference really holds the COPY rows, so two empty dumps cannot pass as equal.
  EXPECT_NE(reference.find("alice"), std::string::npos) << reference;
  EXPECT_EQ(converted, reference);
  // Removes both schemas. This is reached only when no ASSERT above has stopped the test.
  Psql("", "-c " + ShellQuote("DROP SCHEMA " + ref + " CASCADE; DROP SCHEMA " + conv + " CASCADE"));
}

// MYSQL_PWD supplies the password, and --no-defaults keeps option files out of the run. Errors
// come back merged with the output.
std::string Mariadb(const std::string& program, const std::string& arguments) {
  return Shell("MYSQL_PWD=" + ShellQuote(RequireEnv("KORVELIN_MY_PASSWORD")) + " " + program +
               " --no-defaults -h " + RequireEnv("KORVELIN_MY_HOST") + " -P " +
               RequireEnv("KORVELIN_MY_PORT") + " -u " + RequireEnv("KORVELIN_MY_USER") + " " +
               arguments + " 2>&1");
}

// The tables and triggers up to whitespace in the stored trigger bodies,
// which the server keeps as written (the client drops their comments).
std::string MariadbDump(const std::string& tables) {
  // Dumps only the listed tables and their triggers, without comments. --compact removes the lines
  // that would otherwise differ between the two dumps.
  std::string dump = Mariadb("mariadb-dump", "--skip-comments --compact --triggers " +
                                                 RequireEnv("KORVELIN_MY_DATABASE") + " " + tables);
  // Trigger bodies are stored as written, so only runs of whitespace are flattened.
  return std::regex_replace(dump, std::regex(R"(\s+)"), " ");
}

// A client-style script with things only the client understands: a DELIMITER change, trigger and
// procedure bodies with inner ';', a conditional comment, and '#' and '--' comments. It also has
// escaped and double-quoted literals, one spanning two lines, and a final CALL that fails in both
// runs.
TEST(JobTool, ConvertedMariadbScriptRunsAsTheClientRunsIt) {
  if (std::getenv("KORVELIN_MY_PORT") == nullptr) GTEST_SKIP() << "no MariaDB server";
  TJob job;
  std::string script =
      "# a script in the mariadb client's style\n"
      "CREATE TABLE kj_item (id INT PRIMARY KEY, name VARCHAR(40), note TEXT, n INT DEFAULT 0)\n"
      "  /*!ENGINE=InnoDB */;\n"
      "CREATE TABLE kj_audit (what VARCHAR(80));\n"
      "DELIMITER //\n"
      "CREATE TRIGGER kj_item_audit BEFORE INSERT ON kj_item FOR EACH ROW\n"
      "BEGIN\n"
      "  -- count and record; a ; inside the body\n"
      "  SET NEW.n = NEW.n + 1;\n"
      "  INSERT INTO kj_audit VALUES (CONCAT('item:', NEW.id, ';', NEW.name));\n"
      "END//\n"
      "CREATE PROCEDURE kj_add(IN i INT, IN s VARCHAR(40))\n"
      "BEGIN\n"
      "  INSERT INTO kj_item (id, name) VALUES (i, s);\n"
      "END//\n"
      "DELIMITER ;\n"
      "INSERT INTO kj_item (id, name, note) VALUES (1, 'it\\'s', \"two\n"
      "lines\"), (2, \"a:b\", 'x -- y');  -- a comment\n"
      "CALL kj_add(3, 'c');\n"
      "/* a comment */ CALL kj_add(4, `kj_add`.x) ;\n";
  const std::string tag = "_" + std::to_string(getpid());
  // Each kj_item, kj_audit or kj_add gets the process id appended, so that with id 1234 kj_item
  // becomes kj_item_1234. Runs sharing the database then do not collide.
  script = std::regex_replace(script, std::regex("kj_(item|audit|add)"), "kj_$1" + tag);
  job.Write("script.sql", script);
  TTool t = RunTool(job, "convert --dialect mysql " + ShellQuote(job.Path("script.sql")));
  // DELIMITER is consumed during the conversion and reported as nothing, so the exit code is 0.
  EXPECT_EQ(t.exit_code, 0) << t.err;
  const std::string tables = "kj_item" + tag + " kj_audit" + tag;
  const std::string drop = "DROP TABLE IF EXISTS kj_item" + tag + ", kj_audit" + tag +
                           "; DROP PROCEDURE IF EXISTS kj_add" + tag + ";";
  const std::string database = RequireEnv("KORVELIN_MY_DATABASE");
  // The tables and procedure are dropped first, because they may be left over from an earlier run
  // with the same id.
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));
  // --force lets the client carry on past the failing last CALL, as the run does. utf8mb4 matches
  // the character set the Unicode driver uses.
  Mariadb("mariadb", "--default-character-set=utf8mb4 --force " + database + " < " +
                         ShellQuote(job.Path("script.sql")));
  // The reference is dumped, then dropped, so the converted run starts from the same empty state.
  const std::string reference = MariadbDump(tables);
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));

  // The "\n" puts back the last line feed that Shell removed from the converted output.
  job.Write("cmds.txt", t.out + "\n");
  const std::string cs = "Driver={MariaDB Unicode};Server=" + RequireEnv("KORVELIN_MY_HOST") +
                         ";Port=" + RequireEnv("KORVELIN_MY_PORT") + ";Database=" + database +
                         ";Uid=" + RequireEnv("KORVELIN_MY_USER") +
                         ";Pwd=" + RequireEnv("KORVELIN_MY_PASSWORD");
  // Trigger and procedure bodies hold ";": the run sets the driver's option
  // that lets one text hold several statements, and check warns where the
  // string keeps the driver from it.
  job.Write("cnstring.txt", cs + ";MULTI_STATEMENTS=0");
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  TTool check = RunTool(job, "check " + ShellQuote(job.Dir()));
  // The warning gives exit code 1. Without the option, the same job checks clean with --connect.
  EXPECT_EQ(check.exit_code, 1) << check.out;
  EXPECT_NE(check.out.find("cmds.txt:3: statement 3: warning: a ';' inside the statement"),
            std::string::npos)
      << check.out;
  job.Write("cnstring.txt", cs);
  check = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
  EXPECT_EQ(check.exit_code, 0) << check.out;
  // The run's exit code stays 0 even though a statement fails. The failure shows only in the log.
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string log = job.LogBytes();
  // The last CALL fails in both: an unknown column.
  EXPECT_NE(log.find("Fatal Error: "), std::string::npos) << log;
  // The first and last "Fatal Error: " are the same one, so exactly one statement failed: the last
  // CALL with its unknown column.
  EXPECT_EQ(log.find("Fatal Error: "), log.rfind("Fatal Error: ")) << log;
  const std::string converted = MariadbDump(tables);
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));
  // The dump writes the line break as "\n". Finding it shows the two-line literal reached the
  // table, so the comparison below is not between two empty dumps.
  EXPECT_NE(reference.find("two\\nlines"), std::string::npos) << reference;
  EXPECT_EQ(converted, reference);
}

// No SQL Server here: the converted batches are compared with the cmds.txt
// they must give, and the job is checked with a SQL Server provider's string.
TEST(JobTool, ConvertedSqlcmdScriptGivesOneStatementABatch) {
  // A CRLF script in sqlcmd's style: a :setvar, nested block comments, a bracket name with "]]"
  // inside, GO in two cases, and a final "GO 2" that runs its batch twice.
  TJob job;
  job.Write("script.sql",
            ":setvar app nightly\r\n"
            "/* set-up /* nested */ still a comment */\r\n"
            "CREATE TABLE [order items] ([id]] x] INT PRIMARY KEY, name NVARCHAR(40));\r\n"
            "GO\r\n"
            "CREATE PROCEDURE add_item @id INT, @name NVARCHAR(40) AS\r\n"
            "BEGIN\r\n"
            "  -- one row\r\n"
            "  INSERT INTO [order items] VALUES (@id, @name);\r\n"
            "END\r\n"
            "go\r\n"
            "EXEC add_item 1, N'two\r\nlines'\r\n"
            "SELECT 'a:b', CAST(1 AS INT) -- the end\r\n"
            "GO 2\r\n");
  TTool t = RunTool(job, "convert --dialect sqlserver -o " + ShellQuote(job.Path("cmds.txt")) +
                             " " + ShellQuote(job.Path("script.sql")));
  // :setvar is taken in by the conversion, so nothing is left out and the exit code is 0.
  EXPECT_EQ(t.exit_code, 0) << t.err;  // :setvar sets a variable
  // Standard error holds this single note and nothing else, because it is compared whole.
  EXPECT_EQ(t.err,
            job.Path("script.sql") +
                ":11: note: a literal holds a line break or a Ctrl-Z byte, which cmds.txt cannot "
                "hold: written as ('...' + CHAR(10) + '...')\n");
  // The two statements of the last batch become one cmds.txt statement. The CRLF inside the N''
  // literal becomes N'' parts joined by NCHAR(13) and NCHAR(10).
  const std::string batch =
      "EXEC add_item 1, (N'two' + NCHAR(13) + NCHAR(10) + N'lines') SELECT 'a:b', CAST(1 AS "
      "INT);\n";
  // Line breaks in the procedure body become blanks and the "-- one row" comment is removed, which
  // leaves the run of blanks after BEGIN. GO 2 writes the last batch twice.
  EXPECT_EQ(
      ReadFile(job.Path("cmds.txt")),
      "CREATE TABLE [order items] ([id]] x] INT PRIMARY KEY, name NVARCHAR(40));\n"
      "CREATE PROCEDURE add_item @id INT, @name NVARCHAR(40) AS BEGIN      INSERT INTO [order "
      "items] VALUES (@id, @name); END;\n" +
          batch + batch);

  // An OLE DB provider string for SQL Server. check converts it to the FreeTDS string the run will
  // use, with the password shown as asterisks.
  job.Write("cnstring.txt",
            "Provider=SQLOLEDB.1;Data Source=db01,1433;Initial Catalog=app;User ID=sa;Password=pw");
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  // Without --connect no server is needed. The note about the provider leaves the exit code at 0.
  TTool check = RunTool(job, "check " + ShellQuote(job.Dir()));
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_TRUE(LinesMatch(
      Lines(check.out),
      {job.Path("cnstring.txt") +
           ":1: note: a SQL Server provider: the run connects through the driver FreeTDS with "
           "Driver={FreeTDS};Server=db01;Port=1433;Database=app;UID=sa;PWD=********;"
           "ClientCharset=UTF-8;TDS_Version=7.4",
       job.Path("cmds.txt") + ": note: read as sqlserver SQL (from the driver)"}));
}

// COPY in the option forms pg_dump and people write, pg_dump's \restrict
// and an \ir include: the same rows as psql gives.
TEST(JobTool, ConvertedCopyOptionsAndIncludesGiveThePsqlRows) {
  // COPY in several option syntaxes, old and new, csv and text, with HEADER, QUOTE, NULL,
  // DELIMITER, FORCE_NULL and FORCE NOT NULL. The script also has pg_dump's \restrict pair and an
  // \ir include.
  if (std::getenv("KORVELIN_PG_PORT") == nullptr) GTEST_SKIP() << "no PostgreSQL server";
  TJob job;
  job.Write(
      "script.sql",
      "\\restrict abc123\n"
      "CREATE TABLE kc (id int PRIMARY KEY, name text, note text DEFAULT 'dflt', n int);\n"
      "COPY kc (id, name, note, n) FROM stdin WITH (FORMAT csv, HEADER true, "
      "FORCE_NULL (note));\n"
      "id,name,note,n\n"
      "1,\"a,b\",\"\",7\n"
      "2,\"two\n"
      "lines\",x,\n"
      "\\.\n"
      "COPY kc (id, name, note, n) FROM stdin (FORMAT text, DELIMITER '|', NULL '');\n"
      "3|c\\|d||\n"
      "4|||9\n"
      "\\.\n"
      "COPY kc FROM stdin WITH DELIMITER ',' NULL 'nil';\n"
      "5,e,nil,nil\n"
      "\\.\n"
      "COPY kc (id, name, note, n) FROM stdin WITH CSV HEADER QUOTE '''' FORCE NOT NULL note;\n"
      "hdr\n"
      "6,'f''g',,1\n"
      "\\.\n"
      "\\unrestrict abc123\n"
      "\\ir part.sql\n");
  // The included file uses the default text format, with an escaped tab inside a value and a \N
  // null.
  job.Write("part.sql", "COPY kc (id, name) FROM stdin;\n7\tx\\ty\n8\t\\N\n\\.\n");
  // --rows-per-insert 2 caps each INSERT made from COPY rows at two rows. The first COPY's two
  // rows fit in one INSERT.
  TTool t = RunTool(
      job, "convert --dialect postgres --rows-per-insert 2 " + ShellQuote(job.Path("script.sql")));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  // Notes may appear on standard error, but nothing in it may be called an error.
  EXPECT_EQ(t.err.find("error"), std::string::npos) << t.err;

  const std::string tag = std::to_string(getpid());
  const std::string ref = "kc_ref_" + tag, conv = "kc_conv_" + tag;
  Psql("", "-c " + ShellQuote("DROP SCHEMA IF EXISTS " + ref + " CASCADE; DROP SCHEMA IF EXISTS " +
                              conv + " CASCADE; CREATE SCHEMA " + ref + "; CREATE SCHEMA " + conv));
  job.Write("cmds.txt", "SET search_path TO " + conv + ";\n" + t.out + "\n");
  // RunClean writes the connection string with mode 0600, expects check to pass, and requires a
  // run with no "Fatal Error" in the log.
  RunClean(job, PgConnectionString());
  Psql("-c search_path=" + ref, "-f " + ShellQuote(job.Path("script.sql")));
  const std::string converted = PostgresDump(conv), reference = PostgresDump(ref);
  // The '' doubling inside the QUOTE '''' rows must have been undone in the stored value.
  EXPECT_NE(reference.find("f'g"), std::string::npos) << reference;
  // pg_dump writes the real tab from part.sql as \t, so finding it shows the included file was
  // read.
  EXPECT_NE(reference.find("x\\ty"), std::string::npos) << reference;
  EXPECT_EQ(converted, reference);
  Psql("", "-c " + ShellQuote("DROP SCHEMA " + ref + " CASCADE; DROP SCHEMA " + conv + " CASCADE"));
}

// A statement that is only a conditional comment returning rows, and the
// client's source and \. commands.
TEST(JobTool, ConvertedMariadbScriptReadsItsSourcesAndLeavesNoResultUnread) {
  // The first statement is only a conditional comment that returns a row. The run must read that
  // result, or later statements would fail. source and \. pull in the two part files.
  if (std::getenv("KORVELIN_MY_PORT") == nullptr) GTEST_SKIP() << "no MariaDB server";
  TJob job;
  const std::string tag = "_" + std::to_string(getpid());
  const std::string table = "kj_src" + tag;
  job.Write("part.sql", "INSERT INTO " + table + " VALUES (1, 'a');\n");
  job.Write("part2.sql", "INSERT INTO " + table + " VALUES (2, 'b');\n");
  job.Write("script.sql",
            "/*!50503 select CONCAT('storage engine: ', @@default_storage_engine) as INFO */;\n"
            "CREATE TABLE " +
                table +
                " (id INT PRIMARY KEY, name VARCHAR(20));\n"
                "source " +
                job.Path("part.sql") +
                "\n"
                "\\. " +
                job.Path("part2.sql") +
                "\n"
                "INSERT INTO " +
                table + " VALUES (3, 'c');\n");
  TTool t = RunTool(job, "convert --dialect mysql " + ShellQuote(job.Path("script.sql")));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  const std::string database = RequireEnv("KORVELIN_MY_DATABASE");
  const std::string drop = "DROP TABLE IF EXISTS " + table + ";";
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));
  // The reference runs without --force. A failure there would show as a missing row in the check
  // at the end.
  Mariadb("mariadb", database + " < " + ShellQuote(job.Path("script.sql")));
  const std::string reference = MariadbDump(table);
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));

  job.Write("cmds.txt", t.out + "\n");
  // RunClean requires a run with no "Fatal Error". That proves the result left by the first
  // statement did not break the statements after it.
  RunClean(job, "Driver={MariaDB Unicode};Server=" + RequireEnv("KORVELIN_MY_HOST") +
                    ";Port=" + RequireEnv("KORVELIN_MY_PORT") + ";Database=" + database + ";Uid=" +
                    RequireEnv("KORVELIN_MY_USER") + ";Pwd=" + RequireEnv("KORVELIN_MY_PASSWORD"));
  const std::string converted = MariadbDump(table);
  Mariadb("mariadb", database + " -e " + ShellQuote(drop));
  // Row 3 comes after both includes, so its presence shows the whole script ran.
  EXPECT_NE(reference.find("(3,'c')"), std::string::npos) << reference;
  EXPECT_EQ(converted, reference);
}

TEST(JobTool, ConvertedSqliteScriptReadsWhatDotReadReads) {
  TJob job;
  job.Write("part.sql", "CREATE TABLE p (a TEXT);\nINSERT INTO p VALUES ('from part');\n");
  job.Write("script.sql", "CREATE TABLE q (b TEXT);\n.read " + job.Path("part.sql") +
                              "\nINSERT INTO q SELECT a FROM p;\n");
  TTool t = RunTool(job, "convert --dialect sqlite -o " + ShellQuote(job.Path("cmds.txt")) + " " +
                             ShellQuote(job.Path("script.sql")));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("conv.db"));
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(job.LogBytes().find("Fatal Error"), std::string::npos) << job.LogBytes();
  Shell("sqlite3 " + ShellQuote(job.Path("ref.db")) + " < " + ShellQuote(job.Path("script.sql")));
  // The reference must hold the included row, so a .read the shell ignored would not pass as
  // equal.
  EXPECT_NE(SqliteDump(job.Path("ref.db")).find("from part"), std::string::npos);
  EXPECT_EQ(SqliteDump(job.Path("conv.db")), SqliteDump(job.Path("ref.db")));
}

TEST(JobTool, ConvertReadsStandardInputAndFailsOnUnreadableFiles) {
  TJob job;
  job.Write("in.sql", "SELECT 'a:b', x::int -- c\n;\n");
  // The shell feeds the script on standard input. RunToolAt keeps the Linux path after '<',
  // because the shell opens that file itself.
  TTool t = RunTool(job, "convert --dialect postgres < " + ShellQuote(job.Path("in.sql")));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  // The ':' inside the literal stays as it is, while the cast's "::" becomes "::::". The trailing
  // "-- c" comment is dropped, and the lone ';' on the next line is joined onto the statement.
  EXPECT_EQ(t.out, "SELECT 'a:b', x::::int;");  // Shell drops the last line feed
  // No --dialect is given here. A missing input is exit code 2 and is named on standard error.
  t = RunTool(job, "convert " + ShellQuote(job.Path("missing.sql")));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find("missing.sql cannot be read: File not found"), std::string::npos) << t.err;
  // As with check, a link to a device is refused rather than read without end.
  ASSERT_EQ(symlink("/dev/zero", job.Path("zero.sql").c_str()), 0);
  t = RunTool(job, "convert " + ShellQuote(job.Path("zero.sql")));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find("zero.sql cannot be read: The input is a device, not a file"),
            std::string::npos)
      << t.err;
}

// An output that is one of the scripts, by any name that reaches the same
// file, would be emptied before it is read: it is refused and left as it
// was. An output that cannot be written is an error naming it, and what
// stood there before stays.
TEST(JobTool, ConvertNeverWritesOverItsInputOrHalfAFile) {
  // Every case below names s.sql as the output by another route. Each must be refused with exit
  // code 2, and s.sql must keep its text.
  TJob job;
  const std::string script = "CREATE TABLE t (a int);\nINSERT INTO t VALUES (1);\n";
  job.Write("s.sql", script);
  job.Write("other.sql", "SELECT 1;\n");
  ASSERT_EQ(symlink(job.Path("s.sql").c_str(), job.Path("soft.sql").c_str()), 0);
  ASSERT_EQ(link(job.Path("s.sql").c_str(), job.Path("hard.sql").c_str()), 0);
  // sub must exist, or "sub/../s.sql" would not resolve to s.sql.
  mkdir(job.Path("sub").c_str(), 0755);
  // Each case has its own name for the trace, its output path, and the already quoted script
  // arguments.
  struct {
    const char* name;
    std::string output, scripts;
  } cases[] = {
      {"the script itself", job.Path("s.sql"), ShellQuote(job.Path("s.sql"))},
      {"another spelling", job.Path("sub/../s.sql"), ShellQuote(job.Path("s.sql"))},
      {"a symbolic link to it", job.Path("soft.sql"), ShellQuote(job.Path("s.sql"))},
      {"a hard link to it", job.Path("hard.sql"), ShellQuote(job.Path("s.sql"))},
      {"the second of two scripts", job.Path("s.sql"),
       ShellQuote(job.Path("other.sql")) + " " + ShellQuote(job.Path("s.sql"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTool t =
        RunTool(job, "convert --dialect postgres -o " + ShellQuote(c.output) + " " + c.scripts);
    EXPECT_EQ(t.exit_code, 2) << t.err;
    EXPECT_NE(t.err.find(" itself (the same file): nothing written"), std::string::npos) << t.err;
    // s.sql still holds its text after every case, so the output was refused before anything was
    // opened for writing.
    EXPECT_EQ(ReadFile(job.Path("s.sql")), script);
  }

  // Into a folder that is not there: the file is named, nothing is made.
  TTool t = RunTool(job, "convert --dialect postgres -o " + ShellQuote(job.Path("none/cmds.txt")) +
                             " " + ShellQuote(job.Path("s.sql")));
  // A folder that does not exist under the output is an error that names the file.
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find("none/cmds.txt cannot be written: "), std::string::npos) << t.err;

  // A full disk under the output: the cmds.txt that was there stays whole.
  job.Write(
      "big.sql", std::string(200000, '-') + "\nSELECT 1;\n" + [] {
        std::string rows;
        for (int i = 0; i < 20000; ++i) rows += "SELECT 'row " + std::to_string(i) + "';\n";
        return rows;
      }());
  job.Write("cmds.txt", "SELECT 'the old job';\n");
  // A small tmpfs is mounted over the job folder and then filled. The error file RunToolAt uses
  // lies beside the job folder, so the message can still be read.
  TSmallDisk disk(job.Dir(), 2048);
  // Without root no tmpfs can be mounted, so the rest of the test is skipped.
  if (!disk.Ready()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
  disk.Fill();
  t = RunTool(job, "convert --dialect postgres -o " + ShellQuote(job.Path("cmds.txt")) + " " +
                       ShellQuote(job.Path("big.sql")));
  EXPECT_EQ(t.exit_code, 2) << t.err;
  // The system's wording for a full disk differs between Linux and Windows.
  EXPECT_NE(t.err.find(std::string("cmds.txt cannot be written: ") +
                       (kWindows ? "Disk full" : "No space left on device")),
            std::string::npos)
      << t.err;
  // The old cmds.txt stays whole, so the output cannot be replaced before it is written
  // completely.
  EXPECT_EQ(ReadFile(job.Path("cmds.txt")), "SELECT 'the old job';\n");
  // No file with ".tmp" in its name is left in the job folder after the failure.
  for (const std::string& name : Entries(job.Dir())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// The habits of the tools people know (git, psql): help on standard output
// with exit code 0, the version everywhere, and a usage error as one line
// that says what is wrong and where help is, with one code for every verb.
TEST(JobTool, HelpVersionAndUsageErrorsAsOtherToolsGiveThem) {
  // Every verb must answer --help and -h, --version and -V, and an unknown option in the same way.
  TJob job;
  for (const char* verb : {"new", "check", "convert", "log", "try", "run", "report", "driver"}) {
    SCOPED_TRACE(verb);
    for (const char* help : {"--help", "-h"}) {
      TTool t = RunTool(job, std::string(verb) + " " + help);
      EXPECT_EQ(t.exit_code, 0);
      // rfind(x, 0) == 0 means the text begins with x: the usage line for this verb.
      EXPECT_EQ(t.out.rfind(std::string("usage: korvelin-job ") + verb + " ", 0), 0u) << t.out;
      EXPECT_NE(t.out.find("exit codes: "), std::string::npos) << t.out;
      EXPECT_EQ(t.err, "");
    }
    for (const char* version : {"--version", "-V"}) {
      TTool t = RunTool(job, std::string(verb) + " " + version);
      EXPECT_EQ(t.exit_code, 0);
      EXPECT_EQ(t.out.rfind("korvelin-job ", 0), 0u) << t.out;
    }
    // An unknown option is exit code 4 with nothing on standard output. Standard error holds one
    // line naming the verb and the option, then the line pointing to help.
    TTool t = RunTool(job, std::string(verb) + " --frobnicate");
    EXPECT_EQ(t.exit_code, 4);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, std::string("korvelin-job: ") + verb + ": unknown option '--frobnicate'\n" +
                         "try 'korvelin-job " + verb + " --help'\n");
  }
  // Without a verb, -V still gives the version.
  TTool t = RunTool(job, "-V");
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(t.out.rfind("korvelin-job ", 0), 0u) << t.out;
  // An unknown verb gets the top-level pointer to help, not a verb's.
  t = RunTool(job, "frobnicate");
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_EQ(t.err, "korvelin-job: unknown verb 'frobnicate'\ntry 'korvelin-job --help'\n");

  // A job folder that is not there is named so, not by the system's word
  // for the file inside it.
  for (const char* verb : {"check", "log"}) {
    // A missing job folder is named as such, not by the name of the missing file inside it. log
    // gives exit code 3 and check gives 2.
    t = RunTool(job, std::string(verb) + " " + ShellQuote(job.Path("gone")));
    EXPECT_EQ(t.exit_code, std::string(verb) == "log" ? 3 : 2);
    EXPECT_EQ(t.err, std::string("korvelin-job: ") + verb +
                         ": no such folder: " + job.Path("gone") + "\n");
  }
}

// check reads cnstring.txt as the driver will: a keyword the driver does
// not read is named with the nearest one it does, the driver told by the
// name odbcinst.ini registers, by its library's path, or by a data
// source's driver; a data source the driver manager does not list says
// nothing. With a server, the driver shows it ignores the keyword: it
// connects to its default, the local socket.
TEST(JobTool, CheckNamesAKeywordTheDriverDoesNotRead) {
  // ODBCSYSINI points unixODBC at the job folder's odbcinst.ini and odbc.ini. HOME points there
  // too, so no user file adds drivers or data sources.
  KORVELIN_LINUX_ONLY("the driver manager's files are unixODBC's");
  TJob job;
  // Two names are registered for the same PostgreSQL driver library, one with a full path and one
  // without. A third name is for SQLite.
  job.Write("odbcinst.ini",
            "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n"
            "[nightly pg]\nDriver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n"
            "[SQLite3]\nDriver=libsqlite3odbc.so\n");
  // The reports data source reaches its driver through the second registered name.
  job.Write("odbc.ini", "[reports]\nDriver=nightly pg\nServername=127.0.0.1\n");
  job.Write("cmds.txt", "SELECT 1;\n");
  const std::string env = "LC_ALL=C ODBCSYSINI=" + job.Dir() + " HOME=" + job.Dir();
  // Each keyword finding must begin with this prefix.
  const std::string warning = job.Dir() + "/cnstring.txt:1: warning: ";
  // Each case pairs a connection string with the exact keyword lines expected, and an empty list
  // when none are expected.
  struct {
    std::string cnstring;
    std::vector<std::string> found;
  } const cases[] = {
      {"Driver={PostgreSQL Unicode};Sever=localhost;Port=5432;Database=app",
       {warning + "'Sever' is not a keyword of PostgreSQL Unicode; did you mean 'Server'?"}},
      {"Driver={nightly pg};Server=h;Databse=app",
       {warning + "'Databse' is not a keyword of nightly pg; did you mean 'Database'?"}},
      {"DSN=reports;UserName=u;Passwrd=p",
       {warning + "'Passwrd' is not a keyword of nightly pg; did you mean 'Password'?"}},
      {"Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;Database=/tmp/a.db;Uid=u",
       {warning +
        "'Uid' is not a keyword of /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so: the driver "
        "ignores it"}},
      {"Driver={PostgreSQL Unicode}; Server=h",
       {warning +
        "' Server' is not a keyword of PostgreSQL Unicode, which reads the blanks around a "
        "keyword as part of it (and ignores it): write 'Server'"}},
      {"DSN=weekly;Sever=h", {}},
      {"Driver=SQLite3;Database=/tmp/a.db;Timeout=5000;Command Timeout=60", {}},
  };
  // The driver is found by its registered name, through a data source, or by its library's path. A
  // keyword with a leading blank gets its own wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cnstring);
    job.Write("cnstring.txt", c.cnstring);
    chmod(job.Path("cnstring.txt").c_str(), 0600);
    TTool t = RunTool(job, "check " + ShellQuote(job.Dir()), env);
    std::vector<std::string> found;
    for (const std::string& line : Lines(t.out)) {
      // Only the keyword lines are compared. Other notes and warnings may come and go.
      if (line.find("keyword") != std::string::npos) found.push_back(line);
    }
    EXPECT_EQ(found, c.found) << t.out;
    // A data source not listed is an error of its own.
    const bool clean = c.found.empty() && c.cnstring.find("weekly") == std::string::npos;
    EXPECT_EQ(t.exit_code, clean ? 0 : 1) << t.out << t.err;
  }
  // The steps that follow need a live server.
  if (std::getenv("KORVELIN_PG_PORT") == nullptr) GTEST_SKIP() << "no PostgreSQL server";
  for (const char* server : {";Sever=", "; Server="}) {
    SCOPED_TRACE(server);
    std::string cs = PgConnectionString();
    // The 8 characters of ";Server=" are replaced by a misspelled or blank-led form. The driver
    // ignores that keyword, falls back to the local socket, and the connect fails there.
    cs.replace(cs.find(";Server="), 8, server);
    job.Write("cnstring.txt", cs);
    TTool t = RunTool(job, "check --connect " + ShellQuote(job.Dir()));
    EXPECT_NE(t.out.find("' is not a keyword of PostgreSQL Unicode"), std::string::npos) << t.out;
    EXPECT_TRUE(std::regex_search(t.out, std::regex("error: connect failed: .*socket"))) << t.out;
  }
}

// Every connection string that the README, docs/, the manual pages and the
// archive's README.txt show holds only keywords its driver reads (those
// korvelin-job new writes: its tests check them with no warning).
TEST(JobTool, TheDocumentedConnectionStringsHoldOnlyKnownKeywords) {
  // Linux only: the documents are the same for both programs, so they are checked once.
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  TJob job;
  job.Write("cmds.txt", "SELECT 1;\n");
  std::vector<std::string> strings;
  // Takes from the keyword to the next backtick, quote or line break.
  const std::regex named(R"((?:Driver|Provider|DSN)=[^`'\n]*)");
  for (const char* path : {"README.md", "docs/connection-strings.md", "docs/install.md",
                           "docs/log.md", "docs/reliability.md", "docs/windows.md",
                           "docs/kubernetes.md", "packaging/windows/README.txt.in",
                           "packaging/korvelin.1.in", "packaging/korvelin-job.1.in"}) {
    // An empty text would mean the file was not found. The EXPECT names that path.
    const std::string text = ReadFile(std::string(KORVELIN_SOURCE_DIR) + "/" + path);
    EXPECT_FALSE(text.empty()) << path;
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      std::string cs = it->str();
      // Each cut applies in turn: a troff quote escape, " (", " |" or "\fP" ends the string there.
      // When a stop is absent, find gives npos and substr keeps everything.
      for (const char* stop : {"\\(aq", " (", " |", "\\fP"}) cs = cs.substr(0, cs.find(stop));
      // Only text with a ';' counts as a connection string. A bare "Driver=..." mentioned in prose
      // is skipped.
      if (cs.find(';') != std::string::npos) strings.push_back(cs);
    }
  }
  // A floor on the count, so a regex that stopped matching cannot pass with nothing to check.
  EXPECT_GE(strings.size(), 15u);
  for (const std::string& cs : strings) {
    job.Write("cnstring.txt", cs);
    TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
    // Only keyword findings are looked for. Other findings, such as the file's mode, are allowed
    // here.
    EXPECT_EQ(t.out.find("is not a keyword"), std::string::npos) << cs << "\n" << t.out;
  }
}

// mariadb-dump gives each view and routine the DEFINER it had: check names
// those statements, and the run fails on them as the note says for a user
// without SET USER. One in a literal or a comment is none.
TEST(JobTool, CheckNamesTheDefinersOfADumpThatTheServerRefuses) {
  // cmds.txt has a dump-style view whose DEFINER sits in a conditional comment, then a SELECT with
  // DEFINER only inside a literal and a block comment.
  if (std::getenv("KORVELIN_MY_PORT") == nullptr) GTEST_SKIP() << "no MariaDB server";
  TJob job;
  const std::string view = "kj_definer_" + std::to_string(getpid());
  job.Write("cmds.txt",
            "/*!50001 CREATE ALGORITHM=UNDEFINED */\n"
            "/*!50013 DEFINER=`root`@`localhost` SQL SECURITY DEFINER */\n"
            "/*!50001 VIEW `" +
                view +
                "` AS select 1 AS `one` */;\n"
                "SELECT 'DEFINER=`root`@`localhost`' /* DEFINER=x */;\n");
  job.Write("cnstring.txt", "Driver={MariaDB Unicode};Server=" + RequireEnv("KORVELIN_MY_HOST") +
                                ";Port=" + RequireEnv("KORVELIN_MY_PORT") +
                                ";Database=" + RequireEnv("KORVELIN_MY_DATABASE") +
                                ";Uid=" + RequireEnv("KORVELIN_MY_USER") +
                                ";Pwd=" + RequireEnv("KORVELIN_MY_PASSWORD"));
  chmod(job.Path("cnstring.txt").c_str(), 0600);
  TTool t = RunTool(job, "check " + ShellQuote(job.Dir()));
  // The DEFINER is a note, so the exit code stays 0. Only statement 1 is named.
  EXPECT_EQ(t.exit_code, 0) << t.out;
  EXPECT_NE(t.out.find(job.Dir() +
                       "/cmds.txt: note: statement 1 gives a DEFINER (DEFINER=`root`@`localhost`), "
                       "as mariadb-dump writes it: unless the job's user is that account"),
            std::string::npos)
      << t.out;
  // The run's exit code is 0 even though one statement fails. The server's refusal shows in the
  // log.
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string log = job.LogBytes();
  EXPECT_NE(log.find("Access denied; you need (at least one of) the SUPER, SET USER privilege(s) "
                     "for this operation"),
            std::string::npos)
      << log;
  // Exactly one "Fatal Error": the SELECT whose literal and comment hold DEFINER runs without
  // trouble.
  EXPECT_EQ(log.find("Fatal Error"), log.rfind("Fatal Error"))
      << "only the statement with the DEFINER failed: " << log;
  // Drops the view in case the account was allowed to create it after all.
  Mariadb("mariadb",
          RequireEnv("KORVELIN_MY_DATABASE") + " -e " + ShellQuote("DROP VIEW IF EXISTS " + view));
}

// Every verb reads "--" as the end of its options, as getopt does; a usage
// error names its verb once; an unknown --driver lists those there are.
TEST(JobTool, DoubleDashEndsTheOptionsOfEveryVerb) {
  TJob job;
  // A folder named "-x" that any verb would take for an option unless "--" comes first.
  const std::string dash = job.Path("-x");
  // Created with mkdir -p through the shell so that its leading '-' is passed behind a quote.
  ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(dash)).c_str()), 0);
  // Each case gives arguments, exit code and standard error. An expectation ending in '\n' must
  // match the whole of standard error, and any other must match its start.
  struct {
    std::string args;
    int exit_code;
    std::string err;
  } const cases[] = {
      // A folder that begins with '-': no option, and no such job.
      {"check -- " + ShellQuote(dash), 2, "korvelin-job: " + dash + "/cnstring.txt cannot be read"},
      {"try -- " + ShellQuote(dash), 2,
       "korvelin-job: try: " + dash + "/cnstring.txt cannot be read"},
      {"log -- " + ShellQuote(dash), 3, "korvelin-job: " + dash + "/Korvelin.log cannot be read"},
      {"run -- " + ShellQuote(dash), 3, "korvelin-job: run: no korvelin"},
      {"report -- " + ShellQuote(dash), 2, "korvelin-job: report: no archived run in "},
      {"convert -- " + ShellQuote(dash + "/none.sql"), 2,
       "korvelin-job: " + dash + "/none.sql cannot be read"},
      {"new -- --help", 2, "korvelin-job: new: no korvelin"},
      // After "--" --help is a folder, not a request for help.
      {"check -- --help", 2, "korvelin-job: check: no such folder: --help"},
      {"run", 4, "korvelin-job: run: no job folder given\ntry 'korvelin-job run --help'\n"},
      {"run a b", 4,
       "korvelin-job: run: one job folder only: 'b' is a second one\ntry 'korvelin-job run "
       "--help'\n"},
      {"new --driver oracle x", 4,
       "korvelin-job: new: unknown driver 'oracle' (known: sqlite, postgres, mariadb (or mysql), "
       "sqlserver)\ntry 'korvelin-job new --help'\n"},
  };
  // The usage cases at the end expect exit code 4 with the pointer to help. The folder cases
  // expect each verb's own code for a folder that is not a job.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TTool t = RunTool(job, c.args);
    EXPECT_EQ(t.exit_code, c.exit_code) << t.out << t.err;
    // A message that ends in a line feed is the whole of standard error. Any other is a prefix
    // whose tail varies.
    if (c.err.ends_with('\n')) {
      EXPECT_EQ(t.err, c.err);
    } else {
      EXPECT_EQ(t.err.rfind(c.err, 0), 0u) << t.err;
    }
  }
}

// On Linux the driver's registration is Debian's: the verb changes nothing
// and names the odbcinst command. (On Windows, tests/install/check_installer
// runs it against the registry.)
TEST(JobTool, DriverOnLinuxNamesTheOdbcinstCommand) {
  // On Windows the verb writes the registry, so it is not run from here.
  if (kWindows) GTEST_SKIP() << "the Windows verb writes the registry: check_installer";
  TJob job;
  for (const char* verb : {"install", "uninstall"}) {
    // install and uninstall both end with exit code 2 and print nothing on standard output.
    // Standard error says the verb is for Windows and gives the odbcinst command.
    TTool t = RunTool(job, std::string("driver ") + verb);
    EXPECT_EQ(t.exit_code, 2) << verb;
    EXPECT_EQ(t.out, "");
    EXPECT_NE(t.err.find("is for Windows"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("odbcinst -i -d -f /usr/share/sqliteodbc/unixodbc.ini"), std::string::npos)
        << t.err;
  }
  // driver without install or uninstall is a usage error, exit code 4, with the pointer to its
  // help.
  TTool t = RunTool(job, "driver");
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_EQ(t.err,
            "korvelin-job: driver: give install or uninstall\n"
            "try 'korvelin-job driver --help'\n");
}

}  // namespace
}  // namespace korvelin::test
