/*
 * Table tests for the run and driver options. ReadRunOptions must remove every Command Timeout
 * spelling and report the last one's number or error. WithDriverOptions must leave a string
 * unchanged unless a MariaDB/MySQL driver lacks the multi-statement bit or psqlODBC has no
 * rollback level.
 */
#include "db/session_options.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

// Rows compare the whole remaining string, so they also fix how it is rejoined. A removed
// attribute takes its ";" with it, and a trailing ";" after a kept one stays. A braced {5} is read
// as 5 and 2147483647 is the largest accepted value.
TEST(ReadRunOptions, TakesCommandTimeoutOutOfTheString) {
  // Every refused value gives this same text, which never includes the value.
  const char* kInvalid =
      "Invalid connection string attribute Command Timeout: a whole number of "
      "seconds expected (0: no limit)";
  struct {
    const char* in;
    const char* rest;
    std::optional<int> timeout;
    const char* error;
  } cases[] = {
      {"Driver=SQLite3;Database=x.db", "Driver=SQLite3;Database=x.db", std::nullopt, ""},
      {"", "", std::nullopt, ""},
      {"Driver=SQLite3;Command Timeout=120;Database=x.db", "Driver=SQLite3;Database=x.db", 120, ""},
      {" commandtimeout = 0 ;Driver=x;", "Driver=x;", 0, ""},
      {"Driver=x;COMMAND TIMEOUT={5}", "Driver=x", 5, ""},
      {"Driver=x;CommandTimeout=5;Command Timeout=7", "Driver=x", 7, ""},
      {"Driver=x;Command Timeout=2147483647", "Driver=x", 2147483647, ""},
      // Inside a braced value it is the value's text, not an attribute.
      {"Driver=x;Pwd={a;Command Timeout=5}", "Driver=x;Pwd={a;Command Timeout=5}", std::nullopt,
       ""},
      // With a Provider, ADO's quotes delimit values too.
      {"Provider=MSDASQL;Password=\"a;Command Timeout=5\";Command Timeout=9",
       "Provider=MSDASQL;Password=\"a;Command Timeout=5\"", 9, ""},
      {"Driver=x;Command Timeout=-1", "Driver=x", std::nullopt, kInvalid},
      {"Driver=x;Command Timeout=1.5", "Driver=x", std::nullopt, kInvalid},
      {"Driver=x;Command Timeout=", "Driver=x", std::nullopt, kInvalid},
      {"Driver=x;Command Timeout=2147483648", "Driver=x", std::nullopt, kInvalid},
      // The last one given wins, a valid one over an invalid one as well.
      {"Driver=x;Command Timeout=abc;CommandTimeout=3", "Driver=x", 3, ""},
  };
  for (const auto& c : cases) {
    TRunOptions o = ReadRunOptions(c.in);
    EXPECT_EQ(o.rest, c.rest) << c.in;
    EXPECT_EQ(o.command_timeout, c.timeout) << c.in;
    EXPECT_EQ(o.error, c.error) << c.in;
  }
}

// The appended OPTION carries the bits of the last OPTION or Options given, so OPTION=1;OPTION= 4
// gives 4 + 67108864 = 67108868. Unreadable text counts as 0. When the bit is already set, as with
// 67108865 or -1, nothing is added.
TEST(WithDriverOptions, AddsWhatMariaDbAndPsqlOdbcNeed) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Driver=SQLite3;Database=x.db", "Driver=SQLite3;Database=x.db"},
      {"DSN=nightly;UID=u;PWD=p", "DSN=nightly;UID=u;PWD=p"},
      {"Driver=FreeTDS;Server=h", "Driver=FreeTDS;Server=h"},
      // MariaDB and MySQL: the multi-statement bit added to the string's own.
      {"Driver={MariaDB Unicode};Server=h;Pwd={a;OPTION=3}",
       "Driver={MariaDB Unicode};Server=h;Pwd={a;OPTION=3};OPTION=67108864"},
      {"Driver={MariaDB ODBC 3.1 Driver};OPTION=3;",
       "Driver={MariaDB ODBC 3.1 Driver};OPTION=3;"
       "OPTION=67108867"},
      {"Driver=/usr/lib/odbc/libmaodbc.so;Options=2",
       "Driver=/usr/lib/odbc/libmaodbc.so;Options=2;"
       "OPTION=67108866"},
      {"Driver={MySQL ODBC 8.0 Unicode Driver};OPTION=1;OPTION= 4",
       "Driver={MySQL ODBC 8.0 Unicode Driver};OPTION=1;OPTION= 4;OPTION=67108868"},
      {"Driver=myodbc8w.dll;OPTION=junk", "Driver=myodbc8w.dll;OPTION=junk;OPTION=67108864"},
      // Already there: nothing to add.
      {"Driver={MariaDB Unicode};OPTION=67108864", "Driver={MariaDB Unicode};OPTION=67108864"},
      {"Driver={MariaDB Unicode};OPTION=67108865", "Driver={MariaDB Unicode};OPTION=67108865"},
      {"Driver={MariaDB Unicode};OPTION=-1", "Driver={MariaDB Unicode};OPTION=-1"},
      // The string's own choice.
      {"Driver={MariaDB Unicode};MULTI_STATEMENTS=0;OPTION=2",
       "Driver={MariaDB Unicode};MULTI_STATEMENTS=0;OPTION=2"},
      {"Driver={MariaDB Unicode};MULTI_STATEMENTS=1",
       "Driver={MariaDB Unicode};MULTI_STATEMENTS=1;OPTION=67108864"},
      // psqlODBC: the server's transaction semantics unless a level is chosen.
      {"Driver={PostgreSQL Unicode};Server=h",
       "Driver={PostgreSQL Unicode};Server=h;"
       "Protocol=7.4-0"},
      {"Driver=psqlodbcw.so;Protocol=7.4", "Driver=psqlodbcw.so;Protocol=7.4;Protocol=7.4-0"},
      {"Driver={PostgreSQL Unicode(x64)};Protocol=7.4-2",
       "Driver={PostgreSQL Unicode(x64)};Protocol=7.4-2"},
      {"Driver={PostgreSQL ANSI};a1=7.4-1", "Driver={PostgreSQL ANSI};a1=7.4-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDriverOptions(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvelin
