// The connection-string keywords that the ODBC drivers read, kept as data
// taken from each driver's own source, and the known keyword nearest to one
// that a driver does not know. All functions here are pure.
//
// What a caller may rely on:
// - The drivers known are psqlODBC, MariaDB Connector/ODBC, FreeTDS and the
//   SQLite3 ODBC driver. A driver is told by the file name of its library
//   (as odbcinst.ini or the registry registers it, or as a Driver= path
//   gives it) and, when that does not tell, by the name it is usually
//   registered under. Any other driver (MySQL Connector/ODBC, Microsoft's
//   SQL Server drivers, the SQLite 2 driver) is not known: nothing is said
//   of its keywords.
// - Each driver's list holds the driver manager's own keywords (DSN,
//   DRIVER, FILEDSN, SAVEFILE) too, which every driver is handed.
// - Keywords compare without regard to case; the blanks around a keyword
//   count as each driver reads them: psqlODBC and the SQLite3 driver take
//   them as part of the keyword (" Server" is none of theirs), FreeTDS
//   skips spaces before it, MariaDB's driver skips blanks on both sides.
//   The driver manager's own keywords, and the SQL Server providers' (ADO
//   reads blanks around a keyword as nothing), compare without them.
// - A suggestion is never a driver's two-letter abbreviation (psqlODBC's
//   A0, B2, ...), which are known but not offered.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvelin {

enum class TKeywordDriver { kPsqlOdbc, kMariaDb, kFreeTds, kSqlite3 };

// The driver whose library is `library` (a file name or path; may be empty)
// or, failing that, whose registered name is `name`.
std::optional<TKeywordDriver> KeywordDriverOf(std::string_view name, std::string_view library);

// The driver's keywords that may be offered as suggestions, as its source
// spells them.
std::span<const std::string_view> DriverKeywords(TKeywordDriver driver);

// True when the driver reads `key`, as written between the ";" and the "="
// (its abbreviations included).
bool IsDriverKeyword(TKeywordDriver driver, std::string_view key);

// True when `key` is one of `known`, compared as keywords are.
bool IsKeywordOf(std::span<const std::string_view> known, std::string_view key);

// The one of `known` nearest to `key` when it is near enough to be a slip
// of the keyboard (a letter left out, added, changed or two swapped; blanks
// and underscores not counted); empty when none is.
std::string_view NearestKeyword(std::span<const std::string_view> known, std::string_view key);

// The library among a driver's attributes as SQLDrivers lists them
// ("key=value" items, each ended by a NUL): the value of Driver, "" when
// none is given.
std::string LibraryAttribute(std::string_view attributes);

}  // namespace korvelin
