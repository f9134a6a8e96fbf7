/*
 * Knows which keywords each supported ODBC driver reads from a connection string, and finds the
 * nearest known keyword for one it does not read. KeywordDriverOf picks a TKeywordDriver from the
 * driver's library file name, or from its registered name when no library is given. DriverKeywords
 * hands out that driver's constant list, and IsDriverKeyword matches a key against it after
 * trimming the key the way that driver does. NearestKeyword ranks a list by edit distance on
 * folded keys, and LibraryAttribute pulls the Driver value out of a block of NUL-ended items. The
 * functions share only the constant tables.
 */
#include "db/driver_keywords.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace korvelin {
namespace {

// Each list begins with the driver manager's keywords, the four that
// SQLDriverConnect reads itself (ODBC's SQLDriverConnect documentation);
// every driver is handed them with the rest of the string.
#define KORVELIN_DRIVER_MANAGER_KEYWORDS "DSN", "DRIVER", "FILEDSN", "SAVEFILE"
// Kept apart from the driver lists so that IsDriverKeyword accepts these four for every driver,
// trimmed on both sides, before any driver-specific reading of the key.
constexpr std::string_view kDriverManager[] = {KORVELIN_DRIVER_MANAGER_KEYWORDS};

// psqlODBC: copyConnAttributes() in dlg_specific.c, with the names of
// dlg_specific.h (postgresql-interfaces/psqlodbc, the same in
// REL-13_02_0000, Debian 12's odbc-postgresql, and REL-17_00); Protocol's
// and SSLmode's values aside, every other keyword is dropped unread.
constexpr std::string_view kPsqlOdbc[] = {KORVELIN_DRIVER_MANAGER_KEYWORDS,
                                          "Description",
                                          "Server",
                                          "Servername",
                                          "Port",
                                          "Database",
                                          "UID",
                                          "Username",
                                          "PWD",
                                          "Password",
                                          "SSLmode",
                                          "ReadOnly",
                                          "Protocol",
                                          "ConnSettings",
                                          "pqopt",
                                          "ShowOidColumn",
                                          "FakeOidIndex",
                                          "RowVersioning",
                                          "ShowSystemTables",
                                          "UpdatableCursors",
                                          "LFConversion",
                                          "TrueIsMinus1",
                                          "NumericAs",
                                          "ByteaAsLongVarBinary",
                                          "UseServerSidePrepare",
                                          "LowerCaseIdentifier",
                                          "KeepaliveTime",
                                          "KeepaliveInterval",
                                          "BatchSize",
                                          "OptionalErrors",
                                          "IgnoreTimeout",
                                          "XaOpt",
                                          "Fetch",
                                          "Debug",
                                          "CommLog",
                                          "UnknownSizes",
                                          "Lie",
                                          "Parse",
                                          "UseDeclareFetch",
                                          "MaxVarcharSize",
                                          "MaxLongVarcharSize",
                                          "TextAsLongVarchar",
                                          "UnknownsAsLongVarchar",
                                          "BoolsAsChar",
                                          "ExtraSysTablePrefixes",
                                          "FetchRefcursors"};
// Its short forms (ABBR_* of dlg_specific.h, CX, AB, and BI, the keyword
// of int8 itself): read, never offered.
constexpr std::string_view kPsqlOdbcShort[] = {
    "DX", "A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7", "A9", "B0", "B1", "B2",
    "B3", "B6", "B7", "B8", "B9", "C0", "C2", "C4", "C5", "C6", "C7", "C8", "C9",
    "CA", "CX", "AB", "BI", "D1", "D2", "D5", "D6", "D7", "D8", "D9", "DA"};

// MariaDB Connector/ODBC: DsnKeys[] in driver/ma_dsn.c, its aliases
// included (mariadb-corporation/mariadb-connector-odbc, master of 2026;
// 3.1.15, Debian 12's odbc-mariadb, reads a part of them); the driver
// skips every other keyword.
constexpr std::string_view kMariaDb[] = {KORVELIN_DRIVER_MANAGER_KEYWORDS,
                                         "DESCRIPTION",
                                         "SERVER",
                                         "PORT",
                                         "DATABASE",
                                         "UID",
                                         "PWD",
                                         "OPTION",
                                         "OPTIONS",
                                         "NamedPipe",
                                         "TCPIP",
                                         "INITSTMT",
                                         "CONN_TIMEOUT",
                                         "AUTO_RECONNECT",
                                         "NO_PROMPT",
                                         "CHARSET",
                                         "TRACE",
                                         "PLUGIN_DIR",
                                         "SSLKEY",
                                         "SSLCERT",
                                         "SSLCA",
                                         "SSLCAPATH",
                                         "SSLCIPHER",
                                         "SSLVERIFY",
                                         "TLSPEERFP",
                                         "TLSPEERFPLIST",
                                         "SSLCRL",
                                         "SSLCRLPATH",
                                         "SOCKET",
                                         "USE_MYCNF",
                                         "TLSVERSION",
                                         "FORCETLS",
                                         "SERVERKEY",
                                         "TLSKEYPWD",
                                         "INTERACTIVE",
                                         "FORWARDONLY",
                                         "SCHEMANOERROR",
                                         "READ_TIMEOUT",
                                         "WRITE_TIMEOUT",
                                         "NOLOCALINFILE",
                                         "NULLISCURRENT",
                                         "STREAMRS",
                                         "ATTR",
                                         "EDSERVER",
                                         "PREPONCLIENT",
                                         "PSCACHESIZE",
                                         "MAXCACHEKEY",
                                         "PCALLBACK",
                                         "RCALLBACK",
                                         "NOBIGINT",
                                         "TRUNCDT",
                                         "SERVERNAME",
                                         "USER",
                                         "PASSWORD",
                                         "DB",
                                         "SSLFP",
                                         "SSLFPLIST",
                                         "NO_CACHE"};

// FreeTDS: odbc_parse_connect_string() in src/odbc/connectparams.c
// (FreeTDS/freetds, master of 2026; v1.3.17, Debian 12's tdsodbc, lacks
// Encrypt, ServerCertificate, ConnectionTimeout and HostNameInCertificate).
// Address, which odbc.ini may give, is not read from a connection string.
constexpr std::string_view kFreeTds[] = {KORVELIN_DRIVER_MANAGER_KEYWORDS,
                                         "Server",
                                         "Servername",
                                         "Port",
                                         "Database",
                                         "UID",
                                         "PWD",
                                         "APP",
                                         "WSID",
                                         "Language",
                                         "TDS_Version",
                                         "TextSize",
                                         "PacketSize",
                                         "ClientCharset",
                                         "client_charset",
                                         "DumpFile",
                                         "DumpFileAppend",
                                         "DebugFlags",
                                         "Encryption",
                                         "Encrypt",
                                         "ServerCertificate",
                                         "UseNTLMv2",
                                         "REALM",
                                         "ServerSPN",
                                         "Trusted_Connection",
                                         "MARS_Connection",
                                         "AttachDbFilename",
                                         "ApplicationIntent",
                                         "Timeout",
                                         "ConnectionTimeout",
                                         "HostNameInCertificate"};

// The SQLite3 ODBC driver: the getdsnattr() calls of drvdriverconnect()
// in sqlite3odbc.c (sqliteodbc 0.9998, Debian 12's libsqliteodbc, whose
// library holds the same names).
constexpr std::string_view kSqlite3[] = {KORVELIN_DRIVER_MANAGER_KEYWORDS,
                                         "Database",
                                         "Timeout",
                                         "StepAPI",
                                         "SyncPragma",
                                         "NoTXN",
                                         "ShortNames",
                                         "LongNames",
                                         "NoCreat",
                                         "NoWCHAR",
                                         "FKSupport",
                                         "LoadExt",
                                         "JournalMode",
                                         "BigInt",
                                         "JDConv",
                                         "PWD",
                                         "TraceFile"};

#undef KORVELIN_DRIVER_MANAGER_KEYWORDS

// ASCII-only lower-casing that does not depend on the locale; every other byte passes through
// unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only spaces and tabs count as blanks here; other whitespace stays part of the text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // std::equal over both ranges returns false when the sizes differ, so this is whole-string
  // equality and never a prefix test.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

bool Contains(std::string_view text, std::string_view part) {
  // A case-insensitive substring search; an empty part matches any text, an empty one included.
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
  }
  return false;
}

// The keyword as compared for nearness: lower case, without blanks and
// underscores.
std::string Folded(std::string_view key) {
  std::string out;
  for (char c : key) {
    // Example: "TDS_Version" folds to "tdsversion", and "Servr Name" to "servrname".
    if (c != ' ' && c != '\t' && c != '_') out += Lower(c);
  }
  return out;
}

// Edits from `a` to `b`: a letter left out, added or changed, or two
// neighbours swapped, one each.
size_t Edits(std::string_view a, std::string_view b) {
  // d[i][j] is the fewest edits that turn the first i bytes of a into the first j bytes of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Turning a prefix into the empty string costs one deletion per byte; the next loop counts
  // insertions the other way.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deleting, inserting, or keeping or changing the last byte.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbours costs one edit: "pwd" to "pdw" comes out as 1, where changing
      // letters alone would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<TKeywordDriver> KeywordDriverOf(std::string_view name, std::string_view library) {
  // The library's file name: what the driver manager loads.
  const size_t slash = library.find_last_of("/\\");
  // Only the part after the last '/' or '\' is searched, so a directory whose name holds a marker
  // never matches.
  const std::string_view file =
      slash == std::string_view::npos ? library : library.substr(slash + 1);
  // The library is checked before the name, and the checks run in a fixed order, so a file name
  // holding two markers resolves to the earlier one.
  if (Contains(file, "psqlodbc")) return TKeywordDriver::kPsqlOdbc;
  if (Contains(file, "maodbc")) return TKeywordDriver::kMariaDb;
  if (Contains(file, "tdsodbc")) return TKeywordDriver::kFreeTds;
  if (Contains(file, "sqlite3odbc")) return TKeywordDriver::kSqlite3;
  // A non-blank library that matches no marker gives nullopt without the name being read; only an
  // empty or blank library falls back to the name.
  if (!Trim(file).empty()) return std::nullopt;
  // The names the drivers' own installers register.
  if (Contains(name, "postgres") || Contains(name, "psqlodbc")) return TKeywordDriver::kPsqlOdbc;
  if (Contains(name, "mariadb")) return TKeywordDriver::kMariaDb;
  if (Contains(name, "freetds")) return TKeywordDriver::kFreeTds;
  if (Contains(name, "sqlite3")) return TKeywordDriver::kSqlite3;
  return std::nullopt;
}

std::span<const std::string_view> DriverKeywords(TKeywordDriver driver) {
  switch (driver) {
    case TKeywordDriver::kPsqlOdbc:
      // Each span views a namespace-scope constant array, so it stays valid for the whole run of
      // the program.
      return kPsqlOdbc;
    case TKeywordDriver::kMariaDb:
      return kMariaDb;
    case TKeywordDriver::kFreeTds:
      return kFreeTds;
    case TKeywordDriver::kSqlite3:
      return kSqlite3;
  }
  // Reached only for a value outside the four enumerators; the empty list makes every key unknown
  // to DriverKeywords' callers.
  return {};
}

bool IsKeywordOf(std::span<const std::string_view> known, std::string_view key) {
  // Only the key needs trimming, since none of the listed keywords has a blank at either end.
  key = Trim(key);
  return std::any_of(known.begin(), known.end(),
                     [&](std::string_view k) { return EqualsNoCase(k, key); });
}

bool IsDriverKeyword(TKeywordDriver driver, std::string_view key) {
  // The driver manager reads its own keywords itself.
  if (IsKeywordOf(kDriverManager, key)) return true;
  // What the driver compares: the key as written (psqlODBC's
  // dconn_get_attributes, sqliteodbc's getdsnattr), after the spaces before
  // it (FreeTDS), or trimmed (MariaDB's trim()).
  switch (driver) {
    case TKeywordDriver::kFreeTds:
      while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
      break;
    case TKeywordDriver::kMariaDb:
      // Spaces and tabs are removed at both ends.
      key = Trim(key);
      break;
    case TKeywordDriver::kPsqlOdbc:
    case TKeywordDriver::kSqlite3:
      // No trimming at all: " Port" with a leading blank is unknown to these two drivers.
      break;
  }
  // Captures the key as the switch left it, so the comparison sees what that driver would see.
  const auto as_written = [key](std::span<const std::string_view> known) {
    return std::any_of(known.begin(), known.end(),
                       [&](std::string_view k) { return EqualsNoCase(k, key); });
  };
  // The short forms count only for kPsqlOdbc, and only here; they are not in the list
  // DriverKeywords returns, so a caller that lists or searches that list does not see them.
  return as_written(DriverKeywords(driver)) ||
         (driver == TKeywordDriver::kPsqlOdbc && as_written(kPsqlOdbcShort));
}

std::string_view NearestKeyword(std::span<const std::string_view> known, std::string_view key) {
  const std::string folded = Folded(key);
  // Short keys are near too much: only their blanks and case may differ.
  const size_t allowed = folded.size() <= 3 ? 0 : folded.size() <= 5 ? 1 : 2;
  std::string_view best;
  // Starting one above the allowance means a candidate must be within it to be taken; when none
  // is, the empty view is returned.
  size_t best_edits = allowed + 1;
  for (std::string_view k : known) {
    const size_t edits = Edits(folded, Folded(k));
    // A strict comparison keeps the earliest keyword on a tie, so the order of the list breaks
    // ties.
    if (edits < best_edits) {
      best = k;
      best_edits = edits;
    }
  }
  // The keyword comes back as listed, with its own case and underscores, not folded.
  return best;
}

std::string LibraryAttribute(std::string_view attributes) {
  for (size_t at = 0; at < attributes.size();) {
    // The view's length bounds the block: items are split at each NUL inside it, and a last item
    // without a NUL still counts.
    size_t end = attributes.find('\0', at);
    if (end == std::string_view::npos) end = attributes.size();
    const std::string_view item = attributes.substr(at, end - at);
    const size_t equals = item.find('=');
    // An item without '=' is skipped; the key is compared trimmed and in any case, and the value
    // keeps any '=' after the first.
    if (equals != std::string_view::npos && EqualsNoCase(Trim(item.substr(0, equals)), "Driver")) {
      return std::string(Trim(item.substr(equals + 1)));
    }
    // Consecutive NULs give empty items, which are passed over.
    at = end + 1;
  }
  // A Driver item with a blank value gives the same empty result, so a caller cannot tell the two
  // cases apart.
  return "";
}

}  // namespace korvelin
