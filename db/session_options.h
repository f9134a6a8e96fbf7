// What the program itself reads from a connection string, and what it adds to
// the ODBC string for the drivers whose defaults would change a job's
// statements. All functions here are pure.
//
// What a caller may rely on:
// - `Command Timeout=SECONDS` (also `CommandTimeout`, any case, blanks
//   around the key; the last one given wins) is the program's, as an ADO
//   program sets its command's timeout: 0 waits without limit. It is taken
//   out of the string before any driver sees it, read as the program reads
//   the string (with a Provider, ADO's quotes; otherwise braces only).
// - The MariaDB and MySQL drivers (a Driver naming MariaDB or MySQL, or
//   their libraries maodbc and myodbc) get the multi-statement bit
//   (67108864) added to the OPTION bits the string gives, so that a
//   statement text reaches the server whole instead of being split by the
//   driver at its own ";". `MULTI_STATEMENTS=0` in the string (MySQL
//   Connector/ODBC's own name for that bit) leaves the bits as written.
// - psqlODBC (a Driver naming PostgreSQL or psqlodbc) gets `Protocol=7.4-0`
//   unless the string chooses a rollback level itself (`Protocol` or `A1`
//   with a "-N"): a failed statement inside BEGIN ... COMMIT then leaves the
//   transaction aborted, as the server has it, instead of being undone alone
//   behind a savepoint.
// - A string that names its driver through a DSN only is left as it is: the
//   DSN's own settings are the driver's to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvelin {

struct TRunOptions {
  // The connection string without the program's own attributes.
  std::string rest;
  // Seconds for each statement; unset when the string does not say.
  std::optional<int> command_timeout;
  // Not empty when a value cannot be read: the message, naming the key but
  // never the value.
  std::string error;
};

TRunOptions ReadRunOptions(std::string_view connection_string);

inline constexpr unsigned long kMultiStatementsOption = 67108864;  // CLIENT_MULTI_STATEMENTS

// The ODBC string with what its driver needs added (see above); unchanged
// for every other driver.
std::string WithDriverOptions(std::string_view odbc);

}  // namespace korvelin
