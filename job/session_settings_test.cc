/*
 * Checks what TMysqlSession and TPostgresSession make of a script's statements. Each case runs its
 * statements in order through a fresh session. After the last one it compares either "refused",
 * when any statement's TSettingChange carried a refusal, or the flags the session then reports.
 * The MySQL cases cover literals, DEFAULT, GLOBAL, a dump's save and restore, and CONCAT/REPLACE
 * over known values. The PostgreSQL cases cover SET, RESET, SET LOCAL and transaction blocks, and
 * a separate test checks the character set named by SET NAMES.
 */
#include "job/session_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::job {
namespace {

// Each case: statements in order, and after the last one what the session
// holds ("nbe", "ansi", both, "" for neither) or "refused".
struct TCase {
  // Run in order on one fresh session; a refusal by any of them, not only the last, makes the case
  // "refused".
  std::vector<const char*> statements;
  // "nbe", "ansi", "nbe ansi", "" or "refused" for MySQL; "on", "off" or "refused" for PostgreSQL.
  const char* after;
};

TEST(SessionSettings, MysqlFollowsSqlModeByTheValueItLeaves) {
  // Appending ",NO_BACKSLASH_ESCAPES" with its comma is followed, but without the comma the name
  // would run into the server's own last mode name, so that case is expected refused.
  const TCase cases[] = {
      {{"SET sql_mode = 'NO_BACKSLASH_ESCAPES'"}, "nbe"},
      {{"SET SESSION sql_mode='ansi_quotes,no_backslash_escapes'"}, "nbe ansi"},
      {{"SET @@SESSION.sql_mode = \"ANSI\""}, "ansi"},
      {{"SET @@sql_mode := 'ORACLE'", "SET sql_mode = ''"}, ""},
      {{"SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"}, "nbe"},
      {{"SET sql_mode = 'NO_BACKSLASH_ESCAPES'",
        "SET sql_mode = REPLACE(@@sql_mode, 'NO_BACKSLASH_ESCAPES', '')"},
       ""},
      {{"SET sql_mode = 'STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES'",
        "SET sql_mode = REPLACE(@@sql_mode, 'ANSI_QUOTES', '')"},
       "nbe"},
      // The save and restore every dump writes.
      {{"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */",
        "/*!50003 SET @saved_sql_mode = @@sql_mode */", "/*!50003 SET sql_mode = 'ANSI' */"},
       "ansi"},
      {{"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */",
        "/*!50003 SET @saved_sql_mode = @@sql_mode */", "/*!50003 SET sql_mode = 'ANSI' */",
        "/*!50003 SET sql_mode = @saved_sql_mode */"},
       "nbe"},
      {{"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */",
        "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */"},
       ""},
      {{"SET sql_mode = 'ANSI_QUOTES'", "SET sql_mode = DEFAULT"}, ""},
      {{"SET GLOBAL sql_mode = 'ANSI_QUOTES'"}, ""},
      {{"SET GLOBAL sql_mode = 'ANSI_QUOTES'", "SET sql_mode = DEFAULT"}, "ansi"},
      {{"SET STATEMENT sql_mode = 'ANSI_QUOTES' FOR SELECT 1"}, ""},
      {{"SELECT 'NO_BACKSLASH_ESCAPES' AS sql_mode"}, ""},
      // What convert cannot know.
      {{"SET sql_mode = CONCAT(@@sql_mode, 'NO_BACKSLASH_ESCAPES')"}, "refused"},
      {{"SET sql_mode = @never_set"}, "refused"},
      {{"SET @m = @@sql_mode", "SELECT 'x' INTO @m", "SET sql_mode = @m"}, "refused"},
      {{"SET sql_mode = IF(1, 'ANSI', '')"}, "refused"},
      {{"SET sql_mode = (SELECT @@GLOBAL.sql_mode)"}, "refused"},
      {{"SET sql_mode = 'NO_SUCH_MODE'"}, "refused"},
      {{"SET sql_mode = 'ANSI'", "SET sql_mode = REPLACE(@@sql_mode, 'ANSI_QUOTES', '')"},
       "refused"},
      {{"SET sql_mode = REPLACE(@@sql_mode, 'STRICT_TRANS_TABLES', 'ANSI_QUOTES')"}, "refused"},
      {{"/*!80000 SET sql_mode = 'ANSI_QUOTES' */"}, "refused"},
      {{"/*M!100100 SET sql_mode = 'ANSI_QUOTES' */"}, "refused"},
  };
  for (const TCase& c : cases) {
    TMysqlSession s;
    std::string after;
    for (const char* statement : c.statements) {
      const TSettingChange change = s.Follow(statement);
      // Once set, "refused" stays: later statements that leave a known value do not clear it,
      // since nothing resets `after` inside the loop.
      if (!change.refused.empty()) after = "refused";
    }
    // The flags are read only when nothing refused; "ANSI" alone gives AnsiQuotes true and
    // NoBackslashEscapes false, so "ansi", and the space appears only when both are set.
    if (after.empty()) {
      after = std::string(s.NoBackslashEscapes() ? "nbe" : "") +
              (s.NoBackslashEscapes() && s.AnsiQuotes() ? " " : "") +
              (s.AnsiQuotes() ? "ansi" : "");
    }
    // Streams the last statement, so a failure shows which case it was.
    EXPECT_EQ(after, c.after) << c.statements.back();
  }
}

TEST(SessionSettings, MysqlNamesTheCharacterSetOfSetNames) {
  TMysqlSession s;
  EXPECT_EQ(s.Follow("SET NAMES latin1").charset, "latin1");
  // The quotes and the COLLATE clause are not part of the name reported.
  EXPECT_EQ(s.Follow("SET NAMES 'utf8mb4' COLLATE utf8mb4_bin").charset, "utf8mb4");
  EXPECT_EQ(s.Follow("SET CHARACTER SET cp1251").charset, "cp1251");
  const TSettingChange c = s.Follow("/*!40101 SET NAMES utf8 */");
  EXPECT_EQ(c.charset, "utf8");
  EXPECT_TRUE(c.charset_conditional);
  // NAMES inside a string literal does not make a SET NAMES statement, so no charset is reported.
  EXPECT_EQ(s.Follow("SET @x = 'NAMES'").charset, "");
}

// The cases also show that the prefix "of" counts as off, that SET LOCAL outside a block leaves
// the value as it was, and that ROLLBACK TO a savepoint is refused rather than followed.
TEST(SessionSettings, PostgresFollowsStandardConformingStrings) {
  // After the statements: "on", "off" or "refused".
  const TCase cases[] = {
      {{"SET standard_conforming_strings = off"}, "off"},
      {{"SET SESSION standard_conforming_strings TO 'false'"}, "off"},
      {{"set standard_conforming_strings to of"}, "off"},
      {{"SET standard_conforming_strings = off", "SET standard_conforming_strings = DEFAULT"},
       "on"},
      {{"SET standard_conforming_strings = off", "RESET standard_conforming_strings"}, "on"},
      {{"SET standard_conforming_strings = off", "RESET ALL"}, "on"},
      {{"SET LOCAL standard_conforming_strings = off"}, "on"},
      {{"BEGIN", "SET LOCAL standard_conforming_strings = off"}, "off"},
      {{"BEGIN", "SET LOCAL standard_conforming_strings = off", "COMMIT"}, "on"},
      {{"BEGIN", "SET standard_conforming_strings = off", "COMMIT"}, "off"},
      {{"START TRANSACTION", "SET standard_conforming_strings = off", "ROLLBACK"}, "on"},
      {{"BEGIN", "SET standard_conforming_strings = off", "ROLLBACK AND CHAIN", "COMMIT"}, "on"},
      {{"SELECT 'standard_conforming_strings'"}, "on"},
      {{"BEGIN", "SAVEPOINT a", "SET standard_conforming_strings = off", "ROLLBACK TO a"},
       "refused"},
      {{"SET standard_conforming_strings = maybe"}, "refused"},
      {{"SELECT set_config('standard_conforming_strings', 'off', false)"}, "refused"},
  };
  for (const TCase& c : cases) {
    TPostgresSession s;
    std::string after;
    for (const char* statement : c.statements) {
      if (!s.Follow(statement).refused.empty()) after = "refused";
    }
    // Read only when nothing refused, as in the MySQL test.
    if (after.empty()) after = s.StandardStrings() ? "on" : "off";
    EXPECT_EQ(after, c.after) << c.statements.back();
  }
}

}  // namespace
}  // namespace korvelin::job
