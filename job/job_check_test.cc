/*
 * Tests for the checks of `korvelin-job check`: each case feeds the bytes of a cmds.txt or a
 * connection string into the checks and compares every finding, formatted as the run's report
 * line, against the exact expected text and order. Two small helpers, Findings and Connection,
 * turn the findings into strings so that each case is one list of lines. The statement tests vary
 * the dialect and the text facts of the run; one test also drives the streaming overload through a
 * byte source and requires the same lines as the whole-bytes call. The connection tests build
 * TDriverFacts by hand in place of a real driver manager.
 */
#include "job/job_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "job/dribble_test.h"

namespace korvelin::job {
namespace {

// Runs the whole-bytes CheckStatements and formats each finding with the file name cmds.txt, so
// the cases compare complete lines (file, line, statement, severity, message). The defaults are
// the ANSI dialect and a default TTextFacts, which means a run that reads UTF-8 and a connection
// that allows several statements in one text.
std::vector<std::string> Findings(std::string_view bytes, sql::TDialect d = sql::TDialect::kAnsi,
                                  TTextFacts text = {}) {
  std::vector<std::string> out;
  // The findings are kept in the order CheckStatements returns them; the cases depend on that
  // order.
  for (const TFinding& f : CheckStatements(bytes, d, text)) {
    out.push_back(FormatFinding("cmds.txt", f));
  }
  return out;
}

using V = std::vector<std::string>;

// Each case gives the bytes, the dialect they are read as, and every finding expected, in order;
// an empty list means the run sends the statements as written. The cases cover joined lines
// without a blank, literals and comments that cross the ';' or a line break, parameter markers,
// trailing text without ';', Ctrl-Z, the template marker, client commands, and several statements
// in one text.
TEST(CheckStatements, FindsWhatTheRunReadsOtherwise) {
  // The struct is unnamed and the array is const, so a case cannot be changed by the loop that
  // runs it.
  struct {
    const char* bytes;
    sql::TDialect dialect;
    V findings;
  } const cases[] = {
      {"SELECT 1;\n", sql::TDialect::kAnsi, {}},
      {"SELECT a\nFROM t;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:2: statement 1: warning: line joined to the one before without a blank: the "
        "database gets 'aFROM'"}},
      {"SELECT a \nFROM t;\n", sql::TDialect::kAnsi, {}},
      {"INSERT INTO t VALUES ('a;\nb');\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: warning: statement ends inside a string literal opened on line "
        "1: the ';' that ended it is data, and the rest of the statement follows in the next one",
        "cmds.txt:2: statement 2: warning: statement ends inside a string literal opened on line "
        "2: the ';' that ended it is data, and the rest of the statement follows in the next one"}},
      {"SELECT 'a\nb' ;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: warning: a string literal spans lines 1-2: its line breaks are "
        "dropped when the lines are joined"}},
      {"SELECT 1 -- one\n, 2;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: warning: '--' comment on a line that is not the statement's "
        "last: once the lines are joined it swallows the rest of the statement (through line 2)"}},
      {"SELECT 1 # one\n, 2;\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: warning: '# ' comment on a line that is not the statement's "
        "last: once the lines are joined it swallows the rest of the statement (through line 2)"}},
      {"SELECT 'x' || :name, '5'::int, 'a:b', 1::::int;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: note: ':name' is a parameter marker: it is sent as '?' with the "
        "value NULL (write '::' for a ':')",
        "cmds.txt:1: statement 1: warning: '::' is sent as ':' (a PostgreSQL cast is written "
        "'::::')",
        "cmds.txt:1: statement 1: note: '::::' is sent as '::'"}},
      {"SELECT * FROM t WHERE a = ?;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: warning: '?' outside quotes: the ODBC driver reads it as a "
        "parameter marker"}},
      {"SELECT '?';\n", sql::TDialect::kAnsi, {}},
      {"SELECT 1;\nSELECT 2\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:2: warning: text after the last line that holds a ';' is not run 'SELECT 2'"}},
      {"SELECT 1;\n\x1aSELECT 2;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:2: warning: a Ctrl-Z byte ends the input here: the 10 byte(s) after it are not "
        "read"}},
      {"SELECT 1 /* eCnWJHOY6UF2EkNqdM5QdDG2tXKAU6uc */;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: error: holds the template marker "
        "eCnWJHOY6UF2EkNqdM5QdDG2tXKAU6uc: the run does not run it and logs it as failed "
        "(\"Please edit the CnString.txt and cmds.txt before you use Korvelin!\")"}},
      {"\\set x 1\nSELECT 1;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: warning: client command '\\set x 1' is not SQL: the driver gets "
        "it as statement text"}},
      {"SELECT 1\nGO\n;\n",
       sql::TDialect::kSqlServer,
       {"cmds.txt:2: statement 1: warning: line joined to the one before without a blank: the "
        "database gets '1GO'",
        "cmds.txt:2: statement 1: warning: GO is sqlcmd's batch separator, not T-SQL: the driver "
        "gets it as statement text"}},
      {"CREATE FUNCTION f() RETURNS int AS $$\nSELECT 1;\n$$ LANGUAGE sql;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:2: statement 1: warning: statement ends inside a dollar-quoted string opened on "
        "line 1: the ';' that ended it is data, and the rest of the statement follows in the next "
        "one",
        "cmds.txt:3: statement 2: warning: statement ends inside a dollar-quoted string opened on "
        "line 3: the ';' that ended it is data, and the rest of the statement follows in the next "
        "one"}},
      {"DO $$ BEGIN PERFORM 1\nFROM t; END $$;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:2: statement 1: warning: line joined to the one before without a blank: the "
        "database gets '1FROM'"}},
      {"SELECT 1 /* at 10:30 */;\nDO $$ BEGIN n := 1; END $$;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: warning: ':30' in a comment is a parameter marker: it is sent "
        "as '?' with the value NULL (write '::' for a ':')",
        "cmds.txt:2: statement 2: warning: ':=' is a parameter marker: it is sent as '?' with "
        "the value NULL (write '::' for a ':')"}},
      {"SELECT 1; SELECT 2;\n",
       sql::TDialect::kSqlite,
       {"cmds.txt:1: statement 1: warning: two statements in one statement text: the SQLite "
        "driver refuses it (\"only one SQL statement allowed\"); give each statement its own "
        "line"}},
      {"SELECT 1; SELECT 2;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: note: two statements in one statement text: PostgreSQL runs "
        "them as one implicit transaction (both or neither)"}},
      {"SELECT 1; -- done\n", sql::TDialect::kSqlite, {}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 1; END;\n", sql::TDialect::kSqlite, {}},
      {"", sql::TDialect::kAnsi, {"cmds.txt: warning: no statement: no line holds a ';'"}},
  };
  // Streaming the bytes after a failed comparison names the case that failed, since all cases
  // share one test.
  for (const auto& c : cases) {
    EXPECT_EQ(Findings(c.bytes, c.dialect), c.findings) << c.bytes;
  }
}

// Forms where the run's statement differs from the one the dialect reads,
// and the forms of convert's output that must stay quiet.
TEST(CheckStatements, WhatTheDialectReadsOtherwiseThanTheRun) {
  // Same case layout as the test above: bytes, dialect, expected findings in order.
  struct {
    const char* bytes;
    sql::TDialect dialect;
    V findings;
  } const cases[] = {
      {"DELETE FROM t -- remove the old ones; careful\n WHERE old = 1;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: error: the ';' that ends the statement for the run lies inside "
        "a comment: the dialect reads the lines after it as more of this statement, the run runs "
        "them as the next one: this DELETE runs without a WHERE, on every row of its table"}},
      {"UPDATE t SET a = 'x;y'\n WHERE b = 1;\n",
       sql::TDialect::kAnsi,
       {"cmds.txt:1: statement 1: error: the ';' that ends the statement for the run lies inside "
        "a string literal: the dialect reads the lines after it as more of this statement, the "
        "run runs them as the next one: this UPDATE runs without a WHERE, on every row of its "
        "table"}},
      {"SELECT a /* first; */\n FROM t;\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: warning: the ';' that ends the statement for the run lies "
        "inside a comment: the dialect reads the lines after it as more of this statement, the "
        "run runs them as the next one"}},
      {"DELETE FROM t WHERE a = 1 -- once; only\n;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: warning: the ';' that ends the statement for the run lies "
        "inside a comment: the dialect reads the lines after it as more of this statement, the "
        "run runs them as the next one"}},
      {"SELECT 1; -- done; really\n", sql::TDialect::kPostgres, {}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET k = 1;\nEND;\n",
       sql::TDialect::kSqlite,
       {"cmds.txt:2: statement 1: warning: the ';' that ends the statement for the run is one "
        "that the dialect reads inside the statement (parentheses, a BEGIN ... END or trigger "
        "body, another DELIMITER): the dialect reads the lines after it as more of this "
        "statement, the run runs them as the next one"}},
      {"CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a VALUES (1);\n INSERT INTO b VALUES "
       "(2));\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: warning: the ';' that ends the statement for the run is one "
        "that the dialect reads inside the statement (parentheses, a BEGIN ... END or trigger "
        "body, another DELIMITER): the dialect reads the lines after it as more of this "
        "statement, the run runs them as the next one"}},
      {"SELECT 'a;b'; -- x;\n", sql::TDialect::kSqlServer, {}},
      {"SELECT 1 /* ? */;\n",
       sql::TDialect::kSqlite,
       {"cmds.txt:1: statement 1: warning: '?' in a comment: the SQLite driver counts it as a "
        "parameter marker all the same, and the statement fails (\"parameter marker count "
        "incorrect\")"}},
      {"SELECT 1 /* ? */;\n", sql::TDialect::kPostgres, {}},
      {"SELECT a[1::2], b::::int FROM t;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: note: '::' is sent as ':'",
        "cmds.txt:1: statement 1: note: '::::' is sent as '::'"}},
      // A ':' that convert doubled in a routine's body is no cast.
      {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN /* Planning::done */ "
       "RETURN 1; END $$;\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:1: statement 1: note: '::' is sent as ':'"}},
      {"SELECT '10' || 'x::y', 10::20;\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: note: '::' is sent as ':'"}},
      {"/*!50503 select CONCAT('storage engine: ', @@default_storage_engine) as INFO */;\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: warning: the statement is only an executable comment "
        "'/*!50503 select CONCAT('storage engine: ...' that returns rows: MariaDB's driver takes "
        "it for a comment and leaves the rows unread, and every later statement fails \"Commands "
        "out of sync\" (write the SELECT without the comment around it)"}},
      {"/*!40101 SET NAMES utf8mb4 */;\n", sql::TDialect::kMysql, {}},
      {"SELECT 1 /*!50503 , 2 */;\n", sql::TDialect::kMysql, {}},
      // The settings the job's own statements leave move where a literal
      // ends: a trap written by hand is caught, a statement read right is
      // not reported.
      {"SET standard_conforming_strings = off;\nSELECT 'it\\'s done;\nDELETE FROM s;--';\n",
       sql::TDialect::kPostgres,
       {"cmds.txt:2: statement 2: warning: statement ends inside a string literal opened on "
        "line 2: the ';' that ended it is data, and the rest of the statement follows in the "
        "next one"}},
      {"SET standard_conforming_strings = off;\nSELECT 'it\\'s done;DELETE FROM s;--';\n",
       sql::TDialect::kPostgres,
       {}},
      {"SET sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '');\nSELECT 'a\\';\nb';\n",
       sql::TDialect::kMysql,
       {"cmds.txt:2: statement 2: warning: statement ends inside a string literal opened on "
        "line 2: the ';' that ended it is data, and the rest of the statement follows in the "
        "next one",
        "cmds.txt:3: statement 3: warning: statement ends inside a string literal opened on "
        "line 3: the ';' that ended it is data, and the rest of the statement follows in the "
        "next one"}},
      {"SET sql_mode = 'ANSI_QUOTES';\nSELECT 1 AS \"a\\\";\nSELECT 2;\n",
       sql::TDialect::kMysql,
       {}},
      {"SET sql_mode = IF(1, 'ANSI', '');\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: warning: sql_mode set to a value convert does not evaluate: "
        "check cannot know how the server reads the literals of the statements after it (they "
        "are read as before)"}},
      {"SET NAMES latin1;\n",
       sql::TDialect::kMysql,
       {"cmds.txt:1: statement 1: warning: SET NAMES latin1: MariaDB's ODBC driver refuses it "
        "(\"SQL command SET NAMES is not allowed\") and keeps its own character set for the "
        "session, so the routines and views the job creates record another character set than "
        "the client's run would; name it in the connection string instead (CHARSET=latin1)"}},
  };
  // Each case is compared whole, so any finding that is extra or missing fails it.
  for (const auto& c : cases) {
    EXPECT_EQ(Findings(c.bytes, c.dialect), c.findings) << c.bytes;
  }
}

// mariadb-dump's DEFINER clauses, in code and in /*! */ comments; one in a
// literal or a comment, or under another dialect, is not one.
TEST(CheckStatements, DefinersAreNamedInOneNote) {
  // The text that follows the quoted clause in the expected note. It is kept in pieces so the
  // cases can put "them" (several statements) or "it" (one) between this piece and the next.
  const std::string note =
      "), as mariadb-dump writes it: unless the job's user is that account, the server runs ";
  // The closing part of the note, shared by every case that expects one.
  const std::string needs =
      " only for a user with the SET USER privilege (SUPER before MariaDB 10.5.2; MySQL: "
      "SET_USER_ID or SET_ANY_DEFINER), and otherwise fails with \"Access denied; you need (at "
      "least one of) the SUPER, SET USER privilege(s) for this operation\"";
  // bytes is a std::string here (not a char pointer) so that each expected note can be built with
  // + from the pieces above.
  struct {
    std::string bytes;
    sql::TDialect dialect;
    V findings;
  } const cases[] = {
      {"/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`root`@`localhost` SQL "
       "SECURITY DEFINER */\n/*!50001 VIEW `v` AS select 1 AS `1` */;\n"
       "SELECT 'DEFINER=x' /* DEFINER=y */;\n"
       "CREATE definer = 'app'@'%' PROCEDURE p() SELECT 1;\n",
       sql::TDialect::kMysql,
       {"cmds.txt: note: statements 1 and 3 give a DEFINER (DEFINER=`root`@`localhost`" + note +
        "them" + needs}},
      {"CREATE DEFINER=`app`@`%` TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x = 1;\n",
       sql::TDialect::kMysql,
       {"cmds.txt: note: statement 1 gives a DEFINER (DEFINER=`app`@`%`" + note + "it" + needs}},
      // The user who runs it: no privilege needed.
      {"CREATE DEFINER=CURRENT_USER TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x = 1;\n"
       "CREATE DEFINER = current_user() VIEW v AS SELECT 1;\n",
       sql::TDialect::kMysql,
       {}},
      {"SELECT 'DEFINER=x', `DEFINER=y` -- DEFINER=z\n;\nSELECT definers = 1;\n",
       sql::TDialect::kMysql,
       {}},
      {"CREATE DEFINER=root VIEW v AS SELECT 1;\n", sql::TDialect::kPostgres, {}},
  };
  for (const auto& c : cases) {
    V found = Findings(c.bytes, c.dialect);
    // Removes every finding without the word DEFINER, so the warnings and notes that the views and
    // procedures also give do not have to be listed in these cases.
    std::erase_if(found, [](const std::string& f) { return f.find("DEFINER") == f.npos; });
    EXPECT_EQ(found, c.findings) << c.bytes;
  }
}

TEST(CheckStatements, Utf16IsNamed) {
  // The expected line for the little-endian mark; it names the mark's bytes and how to save the
  // file so that it reads as UTF-8.
  const V little{
      "cmds.txt:1: error: the file is UTF-16 (the byte-order mark FF FE, little-endian, which SQL "
      "Server Management Studio writes when it saves as \"Unicode\"): the run reads bytes, not "
      "UTF-16, and no statement runs as written; save it as UTF-8 (korvelin-job convert decodes "
      "it)"};
  // The explicit length 10 keeps the NUL bytes: two mark bytes and eight bytes of two-byte units.
  // A string_view built from the char pointer alone would stop at the first NUL.
  EXPECT_EQ(Findings(std::string_view("\xFF\xFES\0E\0;\0\n\0", 10)), little);
  // The big-endian mark (FE FF), 8 bytes in all, also gives exactly one finding; only the count is
  // checked, not the message.
  EXPECT_EQ(Findings(std::string_view("\xFE\xFF\0S\0;\0\n", 8)).size(), 1u);
}

// Only in the MariaDB/MySQL dialect, a ';' inside a trigger body needs the multi-statement option
// bit 67108864; TTextFacts says whether the connection string sets it, and AllowsMultiStatements
// derives that from the string.
TEST(CheckStatements, SeveralStatementsInOneNeedMariadbsOption) {
  // The trigger's BEGIN ... END body holds a ';' of its own, which the dialect reads inside the
  // statement; the SELECT after it is a plain second statement.
  const std::string trigger =
      "CREATE TRIGGER t BEFORE INSERT ON a FOR EACH ROW BEGIN SET NEW.n = 1; END;\nSELECT 1;\n";
  // The positional fields are run_reads_utf8, charset and multi_statements; multi_statements is
  // false, as if the connection string did not set the bit.
  TTextFacts without{true, "UTF-8", false};
  EXPECT_EQ(Findings(trigger, sql::TDialect::kMysql, without),
            (V{"cmds.txt:1: statement 1: warning: a ';' inside the statement (several statements, "
               "or a trigger or procedure body): MariaDB/MySQL's driver needs OPTION=67108864 in "
               "the connection string for it (without it, MariaDB Connector/ODBC 3.1 was seen to "
               "crash the run)"}));
  // The default TTextFacts has multi_statements true, so the same trigger gives no finding at all.
  EXPECT_EQ(Findings(trigger, sql::TDialect::kMysql, TTextFacts{}), V{});
  // 67108867 is 67108864 + 3: the multi-statement bit together with other bits, so the bit is
  // found set.
  EXPECT_TRUE(AllowsMultiStatements("Driver={MariaDB Unicode};OPTION=67108867"));
  // The run adds the bit where the string names the driver.
  EXPECT_TRUE(AllowsMultiStatements("Driver={MariaDB Unicode};OPTION=3"));
  // No OPTION at all, yet true: the run itself adds the bit when the string names the driver.
  EXPECT_TRUE(AllowsMultiStatements("Driver={MariaDB Unicode}"));
  // MULTI_STATEMENTS=0 turns the bit off even though the driver is named.
  EXPECT_FALSE(AllowsMultiStatements("Driver={MariaDB Unicode};MULTI_STATEMENTS=0"));
  // A data source does not name the driver, so the run adds nothing, and OPTION=3 lacks the bit.
  EXPECT_FALSE(AllowsMultiStatements("DSN=nightly;OPTION=3"));
  // The keyword is matched as Options, in another case and with an s, and 67108864 is the bit
  // alone.
  EXPECT_TRUE(AllowsMultiStatements("DSN=nightly;Options=67108864"));
}

TEST(CheckStatements, NulBytesAndByteOrderMark) {
  // Length 12 counts the NUL byte: SELECT, the blank, the quote, NUL, the quote, ';' and the line
  // break. A plain char pointer would end the input at the NUL.
  EXPECT_EQ(Findings(std::string_view("SELECT '\0';\n", 12)),
            (V{"cmds.txt:1: statement 1: warning: holds a NUL byte: many drivers end the "
               "statement text there"}));
  EXPECT_EQ(Findings("\xEF\xBB\xBFSELECT 1;\n"),
            (V{"cmds.txt:1: note: the UTF-8 byte-order mark is dropped, and the file is read as "
               "UTF-8"}));
}

// Bytes in one encoding are checked against the encoding the run reads them in, given by
// run_reads_utf8 and charset. A mismatch is reported once, at the line of the first offending
// byte; a UTF-8 byte-order mark overrides the run's character set.
TEST(CheckStatements, TextEncodingAgainstTheRunsCharacterSet) {
  // The same statements in UTF-8, where the one non-ASCII letter takes two bytes (C3 B6)...
  const std::string utf8 = "SELECT 1;\nSELECT 'K\xC3\xB6ln';\n";
  // ...and in ISO-8859-1, where that letter is the single byte F6, which is not valid UTF-8.
  const std::string latin1 = "SELECT 1;\nSELECT 'K\xF6ln';\n";
  // A run that hands the bytes on as UTF-8; multi_statements keeps its default of true.
  TTextFacts run_utf8{true, "UTF-8"};
  // A run that converts the bytes from ISO-8859-1; charset is also the name the warning quotes.
  TTextFacts run_latin1{false, "ISO-8859-1"};
  // Bytes that match the run's encoding give no finding, under either character set.
  EXPECT_EQ(Findings(utf8, sql::TDialect::kAnsi, run_utf8), V{});
  EXPECT_EQ(Findings(latin1, sql::TDialect::kAnsi, run_latin1), V{});
  EXPECT_EQ(Findings(latin1, sql::TDialect::kAnsi, run_utf8),
            (V{"cmds.txt:2: warning: text that is not UTF-8, while the run hands it on as UTF-8: "
               "the database receives garbled text (write the file in UTF-8)"}));
  // UTF-8 bytes under an ISO-8859-1 run: the advice also names the byte-order mark as a way to
  // make the run read UTF-8.
  EXPECT_EQ(Findings(utf8, sql::TDialect::kAnsi, run_latin1),
            (V{"cmds.txt:2: warning: text in UTF-8, while the run reads it as ISO-8859-1: the "
               "database receives garbled text (write the file in ISO-8859-1, or save it with a "
               "UTF-8 byte-order mark, which makes the run read it as UTF-8)"}));
  // A MySQL dump writes a BLOB's bytes into a literal as they are: the run
  // hands them on unchanged.
  const std::string blob = "SELECT 1;\nINSERT INTO t VALUES ('\xFF\x10');\nSELECT '\xFF';\n";
  // In MySQL, bytes that are not UTF-8 inside a literal give a note, not a warning; one note for
  // statement 2 covers the file, though statement 3 also holds such a byte in a literal.
  EXPECT_EQ(
      Findings(blob, sql::TDialect::kMysql, run_utf8),
      (V{"cmds.txt:2: statement 2: note: bytes that are not UTF-8 in a literal: the run hands "
         "them on unchanged (binary data, as a dump writes a BLOB's bytes, arrives as it is; "
         "text in another character set would arrive garbled)"}));
  // The same byte outside any literal is text, so it gets the warning even under MySQL.
  EXPECT_EQ(Findings("SELECT 1 \xFF;\n", sql::TDialect::kMysql, run_utf8),
            (V{"cmds.txt:1: warning: text that is not UTF-8, while the run hands it on as UTF-8: "
               "the database receives garbled text (write the file in UTF-8)"}));
  // Under PostgreSQL the blob bytes give exactly one finding; only the count is checked here.
  EXPECT_EQ(Findings(blob, sql::TDialect::kPostgres, run_utf8).size(), 1u);
  // The byte-order mark makes the file UTF-8 under any locale.
  EXPECT_EQ(Findings("\xEF\xBB\xBF" + utf8, sql::TDialect::kAnsi, run_latin1).size(), 1u);
  EXPECT_EQ(Findings("\xEF\xBB\xBF" + latin1, sql::TDialect::kAnsi, run_utf8)[1],
            "cmds.txt:2: warning: text that is not UTF-8 after a UTF-8 byte-order mark, which "
            "makes the run read the file as UTF-8: the database receives garbled text");
}

// The check reads the file as it comes: a job handed over a few bytes at a
// time gives the findings of the whole bytes, wherever a piece ends.
TEST(CheckStatements, ReadsTheJobInPiecesAsWhole) {
  // The ISO-8859-1 run, as in the encoding test; the other cases use a default TTextFacts.
  const TTextFacts run_latin1{false, "ISO-8859-1"};
  // Here the text facts vary per case, so they are part of each case.
  struct {
    std::string bytes;
    sql::TDialect dialect;
    TTextFacts text;
  } const cases[] = {
      {"SELECT a\nFROM t;\nINSERT INTO t VALUES ('a;\nb');\nSELECT 1 -- one\n, 2;\n"
       "SELECT 3;\n\n  \nSELECT 4\nSELECT 5\n",
       sql::TDialect::kAnsi,
       {}},
      {"\xEF\xBB\xBFSELECT 'K\xF6ln';\r\nSELECT 1;\r\n", sql::TDialect::kAnsi, run_latin1},
      {"\xEF\xBB\xBFSELECT 1;\n", sql::TDialect::kAnsi, run_latin1},
      {"SELECT 1;\nINSERT INTO t VALUES ('\xFF\x10');\nSELECT '\xFF';\n",
       sql::TDialect::kMysql,
       {}},
      {"SELECT 1;\n\x1aSELECT 2;\n", sql::TDialect::kAnsi, {}},
      {"CREATE FUNCTION f() RETURNS int AS $$\nSELECT 1;\n$$ LANGUAGE sql;\n",
       sql::TDialect::kPostgres,
       {}},
      {"SELECT 1 /* at 10:30 */;\nDO $$ BEGIN n := 1; END $$;\n", sql::TDialect::kPostgres, {}},
      {std::string("\xFF\xFES\0E\0;\0\n\0", 10), sql::TDialect::kAnsi, {}},
      {"no statement here\n", sql::TDialect::kAnsi, {}},
      {std::string(100000, 'x') + ";\n" + std::string(70000, ' ') + "\nSELECT 2",
       sql::TDialect::kAnsi,
       {}},
  };
  // The open callback builds a fresh TDribble over the same bytes each time it is called, since
  // the streaming check opens the source twice and reads it from its start both times.
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    // The sink formats each finding as it is reported, so pieces holds the lines in the order the
    // streaming check made them.
    CheckStatements([&] { return std::make_unique<TDribble>(c.bytes); }, c.dialect, c.text,
                    [&](const TFinding& f) { pieces.push_back(FormatFinding("cmds.txt", f)); });
    // The whole-bytes result is the reference the pieces must equal.
    const std::vector<std::string> whole = Findings(c.bytes, c.dialect, c.text);
    // Every case is picked to give at least one finding, so an empty result on both sides cannot
    // pass as a match.
    EXPECT_FALSE(whole.empty()) << c.bytes.substr(0, 80);
    // Only the first 80 bytes are printed, since the last case holds a statement of 100000 bytes
    // and a line of 70000 blanks before a trailing SELECT 2 without ';'.
    EXPECT_EQ(pieces, whole) << c.bytes.substr(0, 80);
  }
}

// Checks one connection string against the given driver facts and formats each finding for
// cnstring.txt. others defaults to false, a file that other users cannot read, so the password
// warning appears only in the case that sets it.
std::vector<std::string> Connection(std::string_view cs, const TDriverFacts& facts,
                                    bool others = false) {
  std::vector<std::string> out;
  // Only the findings are compared here; the dialect that CheckConnection also returns is tested
  // further down.
  for (const TFinding& f : CheckConnection(cs, facts, others).findings) {
    out.push_back(FormatFinding("cnstring.txt", f));
  }
  return out;
}

// Each case names the driver directly, through a data source, or through a Provider, and the
// expected findings cover unknown drivers and data sources, relative SQLite paths, unclosed
// braces, template placeholders, an empty string, the password check, and the program's own
// Command Timeout attribute.
TEST(CheckConnection, ReadsTheStringAsTheRunDoes) {
  // asked is true, so the lists count as known: three installed drivers and one data source,
  // nightly, whose driver is SQLite3; libraries stays empty.
  TDriverFacts facts{true, {"SQLite3", "PostgreSQL Unicode", "FreeTDS"}, {{"nightly", "SQLite3"}}};
  struct {
    const char* cs;
    bool others;
    V findings;
  } const cases[] = {
      {"Driver=SQLite3;Database=/srv/a.db", false, {}},
      {"Driver=SQLite3;Database=a.db",
       false,
       {"cnstring.txt:1: warning: Database=a.db is a relative path: the SQLite driver resolves it "
        "against the working folder of the run, not the job folder (under cron: the home "
        "folder); give the full path"}},
      {"Driver={PostgreSQL Unicode};Server=h;Pwd=secret",
       true,
       {"cnstring.txt:1: warning: cnstring.txt holds a password and other users may read it "
        "(chmod 600 cnstring.txt)"}},
      {"Driver={Oracle};Server=h",
       false,
       {"cnstring.txt:1: error: the driver manager knows no driver named 'Oracle' (installed: "
        "SQLite3, PostgreSQL Unicode, FreeTDS)"}},
      {"DSN=nightly", false, {}},
      {"DSN=weekly",
       false,
       {"cnstring.txt:1: error: the driver manager knows no data source named 'weekly' "
        "(odbc.ini)"}},
      {"Provider=OraOLEDB;Data Source=x",
       false,
       {"cnstring.txt:1: error: unknown Provider: every statement fails with \"Provider cannot "
        "be found. It may not be properly installed\" (known: MSDASQL and the SQL Server "
        "providers)"}},
      {"Driver={SQLite3;Database=/a.db",
       false,
       {"cnstring.txt:1: error: the value of Driver opens a quote ({) that is never closed: the "
        "rest of the line is read as that value"}},
      {"Provider=SQLOLEDB;Data Source=db,1433;User ID=sa;Password=x;Initial Catalog=app",
       false,
       {"cnstring.txt:1: note: a SQL Server provider: the run connects through the driver FreeTDS "
        "with "
        "Driver={FreeTDS};Server=db;Port=1433;Database=app;UID=sa;PWD=********;ClientCharset=UTF-8;"
        "TDS_Version=7.4"}},
      {"Driver={PostgreSQL Unicode};Server=<server>;Port=5432;Database=<database>;Uid=<user>;"
       "Pwd=<password>",
       false,
       {"cnstring.txt:1: error: still holds the placeholders of korvelin-job new (Server=<server>, "
        "Database=<database>, Uid=<user>, Pwd=<password>): replace each with the real value, or "
        "every statement fails to connect"}},
      {"",
       false,
       {"cnstring.txt:1: error: no connection string: every statement fails with \"Missing "
        "Connection or ConnectionString\""}},
      // The program's own attribute: read, and never passed on.
      {"Driver=SQLite3;Database=/srv/a.db;Command Timeout=600", false, {}},
      {"Driver=SQLite3;Database=/srv/a.db;Command Timeout=10m",
       false,
       {"cnstring.txt:1: error: Invalid connection string attribute Command Timeout: a whole "
        "number of seconds expected (0: no limit): every statement fails with this message"}},
      {"Provider=SQLOLEDB;Data Source=db;Command Timeout=600",
       false,
       {"cnstring.txt:1: note: a SQL Server provider: the run connects through the driver FreeTDS "
        "with Driver={FreeTDS};Server=db;ClientCharset=UTF-8;TDS_Version=7.4"}},
  };
  // The others flag comes from each case, so only the password case reads the file as readable by
  // others.
  for (const auto& c : cases) {
    EXPECT_EQ(Connection(c.cs, facts, c.others), c.findings) << c.cs;
  }
}

// A keyword that the named driver does not read is a warning, with the nearest known keyword where
// one is close enough. It is not reported where the driver is unknown to the checks, or named only
// by a data source that is not listed. Blanks around a keyword count as part of it for some
// drivers and not for others.
TEST(CheckConnection, KeywordsTheDriverDoesNotRead) {
  // Six installed drivers and two data sources. The libraries list ties the name of one's own,
  // nightly pg, to a PostgreSQL library, so its keywords are known; the data source other points
  // at Oracle 19, whose keywords are not kept.
  TDriverFacts facts{true,
                     {"SQLite3", "PostgreSQL Unicode", "MariaDB Unicode", "FreeTDS", "nightly pg",
                      "ODBC Driver 18 for SQL Server"},
                     {{"reports", "PostgreSQL Unicode"}, {"other", "Oracle 19"}},
                     {{"nightly pg", "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"},
                      {"FreeTDS", "libtdsodbc.so"}}};
  // Only FreeTDS installed: the SQL Server provider case that uses these facts maps to FreeTDS,
  // while with the facts above the message names ODBC Driver 18 for SQL Server.
  TDriverFacts freetds_only{true, {"FreeTDS"}, {}, {}};
  const std::string no = "cnstring.txt:1: warning: ";
  struct {
    const char* cs;
    V findings;
    // nullptr means the shared facts above; a case that points at its own facts also keeps its
    // notes.
    const TDriverFacts* with = nullptr;
  } const cases[] = {
      {"Driver={PostgreSQL Unicode};Sever=localhost;Port=5432;Database=app;Uid=app;Pwd=x",
       {no + "'Sever' is not a keyword of PostgreSQL Unicode; did you mean 'Server'?"}},
      {"Driver={PostgreSQL Unicode};servername=h;SSLmode=require;A6={SET x=1};BI=2;Protocol=7.4-1",
       {}},
      {"Driver={PostgreSQL Unicode};Host=h;Server=h",
       {no + "'Host' is not a keyword of PostgreSQL Unicode: the driver ignores it"}},
      // A name of one's own in odbcinst.ini: its library tells the driver.
      {"Driver={nightly pg};Server=h;Databse=app",
       {no + "'Databse' is not a keyword of nightly pg; did you mean 'Database'?"}},
      {"Driver=/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so;Server=h;OPTON=3",
       {no +
        "'OPTON' is not a keyword of /usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so; did you mean "
        "'OPTION'?"}},
      {"Driver={MariaDB Unicode};Server=h;User=u;Password=p;DB=d;OPTION=67108864", {}},
      {"Driver=FreeTDS;Server=h;TDS Version=7.4;ClientCharset=UTF-8",
       {no + "'TDS Version' is not a keyword of FreeTDS; did you mean 'TDS_Version'?"}},
      {"Driver=SQLite3;Database=/srv/a.db;Uid=u",
       {no + "'Uid' is not a keyword of SQLite3: the driver ignores it"}},
      // Keywords in any case; the program's own taken out first.
      {"Driver=SQLite3;database=/srv/a.db;TIMEOUT=5000;Command Timeout=60", {}},
      // Blanks around a keyword, as each driver reads them.
      {"Driver=SQLite3; Database=/srv/a.db",
       {no + "' Database' is not a keyword of SQLite3, which reads the blanks around a keyword "
             "as part of it (and ignores it): write 'Database'"}},
      {"Driver={PostgreSQL Unicode};Server=h; Port=5432",
       {no + "' Port' is not a keyword of PostgreSQL Unicode, which reads the blanks around a "
             "keyword as part of it (and ignores it): write 'Port'"}},
      {"Driver={MariaDB Unicode}; Server = h ; Port=3306", {}},
      {"Driver=FreeTDS; Server=h;Port =1433",
       {no + "'Port ' is not a keyword of FreeTDS, which reads the blanks around a keyword as "
             "part of it (and ignores it): write 'Port'"}},
      // A data source: its driver's keywords; one not listed, or a driver
      // whose keywords are not kept: nothing said.
      {"DSN=reports;Sevrer=h",
       {no + "'Sevrer' is not a keyword of PostgreSQL Unicode; did you mean 'Server'?"}},
      {"DSN=other;Sevrer=h", {}},
      {"Driver={ODBC Driver 18 for SQL Server};Server=h;Encrypt=yes;Sevrer=h", {}},
      // MSDASQL: its keywords become the driver's.
      {"Provider=MSDASQL;Driver={PostgreSQL Unicode};Data Source=reports;Sevrer=h",
       {no + "'Sevrer' is not a keyword of PostgreSQL Unicode; did you mean 'Server'?"}},
      // A SQL Server provider: its own keywords, then those of the driver it maps to.
      {"Provider=SQLOLEDB;Data Source=db;Initial Catalog=app;Integrated Security=SSPI;"
       "Data Sorce=x;Persist Security Info=False",
       {no + "'Data Sorce' is not a keyword of the SQL Server provider: the run hands it to ODBC "
             "Driver 18 for SQL Server as it stands; did you mean 'Data Source'?"}},
      {"Provider=SQLOLEDB;Data Source=db;MultiSubnetFailover=Yes", {}},
      {"Provider=SQLOLEDB;Data Source=db;TDS_Version=7.3;Foo=1;Databse=x",
       {"cnstring.txt:1: note: a SQL Server provider: the run connects through the driver FreeTDS "
        "with Driver={FreeTDS};Server=db;ClientCharset=UTF-8;TDS_Version=7.3;Foo=1;Databse=x",
        no + "'Foo' is not a keyword of the SQL Server provider nor of FreeTDS (the run hands it "
             "to FreeTDS as it stands, which ignores it)",
        no + "'Databse' is not a keyword of the SQL Server provider nor of FreeTDS (the run hands "
             "it to FreeTDS as it stands, which ignores it); did you mean 'Database'?"},
       &freetds_only},
  };
  // Each case uses its own facts where it gives them, and the shared ones otherwise.
  for (const auto& c : cases) {
    V found = Connection(c.cs, c.with ? *c.with : facts);
    // Notes, such as the provider's mapping line, are dropped for the cases on the shared facts so
    // that only the keyword warnings are compared.
    if (c.with == nullptr) {
      std::erase_if(found, [](const std::string& f) { return f.find(": note: ") != f.npos; });
    }
    EXPECT_EQ(found, c.findings) << c.cs;
  }
}

// The dialect CheckConnection returns comes from the driver: named directly in the string
// (SQLite3), or looked up through the data source (nightly to MariaDB Unicode, read as MySQL).
TEST(CheckConnection, TheDialectComesFromTheDriver) {
  // libraries is left empty, so both drivers are told by their names alone.
  TDriverFacts facts{true, {"SQLite3", "MariaDB Unicode"}, {{"nightly", "MariaDB Unicode"}}};
  EXPECT_EQ(CheckConnection("Driver=SQLite3;Database=/a", facts, false).dialect,
            sql::TDialect::kSqlite);
  EXPECT_EQ(CheckConnection("DSN=nightly", facts, false).dialect, sql::TDialect::kMysql);
  // DialectOfDriver reads only the driver's name: any PostgreSQL variant, and the Microsoft SQL
  // Server driver, map to their dialects.
  EXPECT_EQ(DialectOfDriver("PostgreSQL ANSI"), sql::TDialect::kPostgres);
  EXPECT_EQ(DialectOfDriver("ODBC Driver 18 for SQL Server"), sql::TDialect::kSqlServer);
  // A name the checks do not know gives no dialect, not the ANSI default.
  EXPECT_EQ(DialectOfDriver("Oracle"), std::nullopt);
}

}  // namespace
}  // namespace korvelin::job
