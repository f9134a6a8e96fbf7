// Connection strings that name a SQL Server OLE DB provider (SQLOLEDB,
// SQLNCLI, SQLNCLI10, SQLNCLI11, MSOLEDBSQL, MSOLEDBSQL19, each with or
// without a ".n" version, in any case) become an ODBC connection string for
// the SQL Server ODBC driver that the machine has. All functions here are
// pure: the caller passes the names of the installed drivers.
//
// What a caller may rely on:
// - The driver is the first installed of: the newest "ODBC Driver NN for SQL
//   Server", then "SQL Server" (Windows' own), then "FreeTDS"; the same order
//   on every platform, names compared without regard to case.
// - The provider's keywords are read as ADO reads them (a repeated keyword,
//   or two names of one keyword, such as Data Source and Server: the last
//   one wins) and written once each under the driver's own name; every value
//   that could be read as more than one attribute is brace-quoted as the
//   chosen driver reads braces (the Microsoft drivers: "}}" for "}";
//   FreeTDS: unchanged, up to the first "};"), so no value adds attributes
//   of its own. A value that the driver cannot read back (for FreeTDS, one
//   holding "};") makes the string invalid rather than reach it altered. Keywords that neither the
//   provider nor the driver know are passed on unchanged; those that only ADO knows are dropped.
// - The ODBC string holds the password: it is for the driver only, never
//   for the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin {

// True when the string's Provider (the last one given) is one of the SQL
// Server providers above.
bool NamesSqlServerProvider(std::string_view ado);

// True when an ODBC connection string names FreeTDS as its Driver (by its
// usual name or its library's file name), which reads the narrow call's
// login fields in a character set of its own.
bool NamesFreeTdsDriver(std::string_view odbc);

// The keywords that the mapping reads (ADO's names, Provider and the
// program's Command Timeout among them), each as the providers spell it;
// every other keyword is passed on to the driver as it stands.
std::vector<std::string_view> SqlServerProviderKeywords();

// The driver to use among `installed` (names as SQLDrivers lists them), as
// listed there; nullopt when none of them is installed.
std::optional<std::string> ChooseSqlServerDriver(const std::vector<std::string>& installed);

// The names looked for, for messages.
inline constexpr std::string_view kSqlServerDriversLookedFor =
    "ODBC Driver NN for SQL Server, SQL Server, FreeTDS";

struct TSqlServerConnection {
  enum TStatus { kMapped, kNoDriver, kInvalid } status = kInvalid;
  std::string odbc;  // kMapped: the string for SQLDriverConnect
  // kMapped: Connect Timeout in seconds, when given; 0 waits without limit.
  std::optional<unsigned> login_timeout;
  std::string error;  // kInvalid: what is wrong, naming the keyword
};

// Maps `ado`, which names a SQL Server provider, for the driver that
// ChooseSqlServerDriver picks from `installed`.
TSqlServerConnection MapSqlServerConnection(std::string_view ado,
                                            const std::vector<std::string>& installed);

}  // namespace korvelin
