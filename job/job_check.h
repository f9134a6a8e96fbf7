// The checks of `korvelin-job check`: every place where a run of the job
// will do something other than what its author meant. Pure: the caller
// hands in the bytes of the files and the facts of the machine (the drivers
// and data sources the driver manager lists, the character set the run
// reads text in, who may read cnstring.txt).
//
// The statements are those of the run itself: the bytes go through the
// run's own text reader and statement splitter (run/input_files.h), the
// markers through its own rewrite (db/param_markers.h), passwords through
// its own masking (db/connection_string.h). What the checks add is the
// reading of each statement as the dialect's SQL (sql/sql_reader.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text_file.h"
#include "sql/sql_reader.h"

namespace korvelin::job {

enum class TSeverity { kNote, kWarning, kError };

struct TFinding {
  size_t line = 0;       // 1-based; 0 for the file as a whole
  size_t statement = 0;  // 1-based; 0 when no statement is concerned
  TSeverity severity = TSeverity::kNote;
  std::string message;
};

// "FILE:LINE: statement N: warning: MESSAGE" (parts left out when 0).
std::string FormatFinding(std::string_view file, const TFinding& finding);

struct TTextFacts {
  // True when the run hands the file's bytes on as UTF-8 unchanged (a UTF-8
  // locale, the C locale, or the UTF-8 code page); false when it converts
  // them from `charset`.
  bool run_reads_utf8 = true;
  std::string charset;  // the locale's character set or the ANSI code page, for messages
  // MariaDB/MySQL: the connection string lets one statement text hold
  // several statements (OPTION with the bit 67108864).
  bool multi_statements = true;
};

// The findings for the bytes of cmds.txt, read as `dialect`. For
// MariaDB/MySQL, one note after the statements names those that give a
// DEFINER= (in code or in a /*! ... */ comment, not in a literal or another
// comment): the server runs them only for that account or a user with the
// SET USER privilege.
std::vector<TFinding> CheckStatements(std::string_view bytes, sql::TDialect dialect,
                                      const TTextFacts& text);

// The bytes of cmds.txt from their start, each time it is called.
using TOpenSource = std::function<std::unique_ptr<TByteSource>()>;
using TFindingSink = std::function<void(const TFinding&)>;

// The same findings, in the same order, handed to `report` as they are
// made. The bytes are read twice (opened twice) and never held whole: the
// check holds one statement at a time and fixed buffers, whatever the size
// of the file.
void CheckStatements(const TOpenSource& open, sql::TDialect dialect, const TTextFacts& text,
                     const TFindingSink& report);

struct TDriverFacts {
  bool asked = false;  // false: the driver manager could not be asked
  std::vector<std::string> drivers;
  std::vector<std::pair<std::string, std::string>> data_sources;  // name, driver
  // name, the library it registers (odbcinst.ini, the registry); a driver
  // not listed here is told by its name alone.
  std::vector<std::pair<std::string, std::string>> libraries = {};
};

struct TConnectionCheck {
  std::vector<TFinding> findings;
  std::optional<sql::TDialect> dialect;  // from the driver the string names
};

// The findings for the connection string (the first line of cnstring.txt).
// Among them, each keyword that the driver it names does not read (those
// of db/driver_keywords.h, and the SQL Server providers' keywords), with
// the known one nearest to it; nothing where the driver is not one of
// those, or is named by a data source the driver manager does not list.
TConnectionCheck CheckConnection(std::string_view connection_string, const TDriverFacts& drivers,
                                 bool readable_by_others);

// True when a MariaDB/MySQL connection string, as the run hands it to the
// driver (which adds the bit where the string names the driver,
// db/session_options.h), sets the option bit that lets one statement text
// hold several statements (67108864).
bool AllowsMultiStatements(std::string_view connection_string);

// The dialect a driver's name suggests: SQLite, PostgreSQL, MariaDB/MySQL,
// SQL Server/FreeTDS.
std::optional<sql::TDialect> DialectOfDriver(std::string_view driver);

}  // namespace korvelin::job
