/*
 * Checks the keyword helpers against tables of inputs and expected results, each table walked in a
 * loop that names the failing input. The cases pin down what callers lean on: the library file
 * outranks the registered name, blanks around a key count differently per driver, a suggestion
 * comes only for a slip of one letter or a missing blank or underscore, and the Driver value is
 * found by its whole key among NUL-ended items. Nothing here needs a driver manager or a database.
 */
#include "db/driver_keywords.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

using TDriver = TKeywordDriver;

// "MySQL" with libmaodbc.so and "PostgreSQL" with libmyodbc8w.so show the library winning over a
// misleading name; an empty library falls back to the name.
TEST(KeywordDriverOf, TellsTheDriverByItsLibraryThenByItsName) {
  struct {
    const char* name;
    const char* library;
    std::optional<TDriver> out;
  } cases[] = {
      {"PostgreSQL Unicode", "", TDriver::kPsqlOdbc},
      {"PostgreSQL Unicode(x64)", "", TDriver::kPsqlOdbc},
      {"PostgreSQL ANSI", "psqlodbca.so", TDriver::kPsqlOdbc},
      {"MariaDB Unicode", "", TDriver::kMariaDb},
      {"MariaDB ODBC 3.1 Driver", "", TDriver::kMariaDb},
      {"FreeTDS", "", TDriver::kFreeTds},
      {"SQLite3", "", TDriver::kSqlite3},
      {"SQLite3 ODBC Driver", "", TDriver::kSqlite3},
      // A name of one's own in odbcinst.ini: the library tells.
      {"nightly", "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so", TDriver::kPsqlOdbc},
      {"MySQL", "libmaodbc.so", TDriver::kMariaDb},
      {"sqlserver", "libtdsodbc.so", TDriver::kFreeTds},
      {"lite", "C:\\Windows\\system32\\sqlite3odbc.dll", TDriver::kSqlite3},
      {"", "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so", TDriver::kMariaDb},
      // Drivers whose keywords are not kept: nothing is said of them.
      {"PostgreSQL", "libmyodbc8w.so", std::nullopt},
      {"MySQL ODBC 8.0 Unicode Driver", "", std::nullopt},
      {"ODBC Driver 18 for SQL Server", "", std::nullopt},
      {"SQLite", "libsqliteodbc.so", std::nullopt},
      {"SQLite", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Printing both inputs tells which row failed, since all rows share one EXPECT.
    EXPECT_EQ(KeywordDriverOf(c.name, c.library), c.out) << c.name << " / " << c.library;
  }
}

// FreeTDS accepts "  Server" but not "Server " or "\tServer": it skips spaces only, and only
// before the key. A padded "Driver" still passes for psqlODBC because the driver manager's
// keywords compare without blanks.
TEST(IsDriverKeyword, KnowsEachDriversKeywordsInAnyCase) {
  struct {
    TDriver driver;
    const char* key;
    bool out;
  } cases[] = {
      {TDriver::kPsqlOdbc, "Server", true},
      {TDriver::kPsqlOdbc, "servername", true},
      // The blanks around a keyword, as each driver reads them.
      {TDriver::kPsqlOdbc, " Server", false},
      {TDriver::kPsqlOdbc, "Server ", false},
      {TDriver::kSqlite3, " Database", false},
      {TDriver::kFreeTds, "  Server", true},
      {TDriver::kFreeTds, "Server ", false},
      {TDriver::kFreeTds, "\tServer", false},
      {TDriver::kMariaDb, " SERVER\t", true},
      {TDriver::kPsqlOdbc, " Driver ", true},  // the driver manager's
      {TDriver::kPsqlOdbc, "sslmode", true},
      {TDriver::kPsqlOdbc, "A6", true},  // ConnSettings' short form
      {TDriver::kPsqlOdbc, "Driver", true},
      {TDriver::kPsqlOdbc, "Sever", false},
      {TDriver::kPsqlOdbc, "Host", false},
      {TDriver::kPsqlOdbc, "OPTION", false},
      {TDriver::kMariaDb, "OPTION", true},
      {TDriver::kMariaDb, "user", true},
      {TDriver::kMariaDb, "Username", false},
      {TDriver::kMariaDb, "A6", false},
      {TDriver::kFreeTds, "TDS_Version", true},
      {TDriver::kFreeTds, "ClientCharset", true},
      {TDriver::kFreeTds, "Address", false},
      {TDriver::kSqlite3, "Database", true},
      {TDriver::kSqlite3, "filedsn", true},
      {TDriver::kSqlite3, "UID", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDriverKeyword(c.driver, c.key), c.out) << c.key;
}

// "SSL Mode" and "TDSVersion" reach their keywords because blanks and underscores are not counted;
// a key differing only in case, like "Options", gets the keyword as the driver spells it.
TEST(NearestKeyword, OffersTheKeywordOfASlipOfTheKeyboardOnly) {
  struct {
    TDriver driver;
    const char* key;
    const char* out;
  } cases[] = {
      {TDriver::kPsqlOdbc, "Sever", "Server"},
      {TDriver::kPsqlOdbc, "Databse", "Database"},
      {TDriver::kPsqlOdbc, "Prot", "Port"},
      {TDriver::kPsqlOdbc, "Passwrod", "Password"},
      {TDriver::kPsqlOdbc, "SSL Mode", "SSLmode"},
      {TDriver::kFreeTds, "Trusted Connection", "Trusted_Connection"},
      {TDriver::kFreeTds, "TDSVersion", "TDS_Version"},
      {TDriver::kMariaDb, "Options", "OPTIONS"},
      {TDriver::kMariaDb, "Opton", "OPTION"},
      {TDriver::kSqlite3, "Databas", "Database"},
      // Nothing near: no guess.
      {TDriver::kPsqlOdbc, "Host", ""},
      {TDriver::kPsqlOdbc, "Application Name", ""},
      {TDriver::kSqlite3, "UID", ""},
      // A short key is near too much; an abbreviation is never offered.
      {TDriver::kPsqlOdbc, "DB", ""},
      {TDriver::kPsqlOdbc, "A8", ""},
  };
  for (const auto& c : cases) {
    // The candidates come from DriverKeywords, the list of what may be offered, so abbreviations
    // such as A8 cannot be suggested.
    EXPECT_EQ(NearestKeyword(DriverKeywords(c.driver), c.key), c.out) << c.key;
  }
}

TEST(LibraryAttribute, IsTheDriverAmongTheListedAttributes) {
  using namespace std::string_view_literals;
  // The Driver item sits between Description and Setup, and the list ends with an empty item, as
  // SQLDrivers hands it.
  EXPECT_EQ(LibraryAttribute("Description=PostgreSQL ODBC driver\0Driver=psqlodbcw.so\0"
                             "Setup=libodbcpsqlS.so\0\0"sv),
            "psqlodbcw.so");
  // Key case and the blanks around "=" do not matter; the value comes back trimmed.
  EXPECT_EQ(LibraryAttribute("driver = libmaodbc.so\0"sv), "libmaodbc.so");
  // DriverODBCVer begins with "Driver" yet is another key, so nothing is found.
  EXPECT_EQ(LibraryAttribute("UsageCount=1\0APILevel=1\0DriverODBCVer=03.51\0"sv), "");
  EXPECT_EQ(LibraryAttribute(""), "");
}

}  // namespace
}  // namespace korvelin
