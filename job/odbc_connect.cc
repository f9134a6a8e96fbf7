#include "job/odbc_connect.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "db/connection_string.h"
#include "db/provider_map.h"
#include "db/session_options.h"
#include "job/machine.h"
#include "job/server_version.h"

namespace korvelin::job {
namespace {

// The run's login timeout when the connection string names none.
constexpr SQLULEN kLoginTimeoutSeconds = 15;

}  // namespace

// What the driver manager lists: its drivers and data sources.
TDriverFacts DriverFacts(const TOdbc& odbc) {
  TDriverFacts facts;
  if (odbc.ready) {
    facts.asked = true;
    facts.drivers = odbc::DriverNames(odbc.env.get());
    facts.data_sources = DataSources(odbc.env.get());
    facts.libraries = DriverLibraries(odbc.env.get());
  }
  return facts;
}

// Opens the connection as the run does (the same ODBC string, login timeout
// and autocommit) and asks the driver about itself; runs no statement.
TFinding Connect(TOdbc& odbc, const std::string& connection_string,
                 const std::vector<std::string>& drivers) {
  TFinding f{1, 0, TSeverity::kError, ""};
  if (!odbc.ready) {
    f.message = "cannot connect: the ODBC driver manager cannot be loaded";
    return f;
  }
  SQLULEN login_timeout = kLoginTimeoutSeconds;
  const std::string cs = ReadRunOptions(connection_string).rest;
  std::optional<std::string> odbc_string = OdbcConnectionString(cs);
  if (odbc_string) odbc_string = WithDriverOptions(*odbc_string);
  if (!odbc_string && NamesSqlServerProvider(cs)) {
    TSqlServerConnection mapped = MapSqlServerConnection(cs, drivers);
    if (mapped.status == TSqlServerConnection::kMapped) {
      odbc_string = std::move(mapped.odbc);
      login_timeout = mapped.login_timeout.value_or(login_timeout);
    }
  }
  if (!odbc_string) {
    f.message = "cannot connect: the connection string cannot be used (see above)";
    return f;
  }
  const odbc::TDriverManager& dm = odbc::DriverManager();
  odbc::THandle dbc(SQL_HANDLE_DBC, odbc.env.get());
  if (!dbc) {
    f.message = "cannot connect: no connection handle";
    return f;
  }
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login_timeout),
                    0);
  dm.SetConnectAttr(dbc.get(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    0);
  SQLRETURN rc = odbc::DriverConnect(dbc.get(), *odbc_string);
  std::fill(odbc_string->begin(), odbc_string->end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    odbc::TDiagnostic d = odbc::FirstDiagnostic(SQL_HANDLE_DBC, dbc.get());
    std::string message = d.found ? odbc::TrimMessage(d.message) : "the driver gave no reason";
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    // A run tries a refused login once and fails every statement with it.
    const bool refused = d.found && odbc::LoginRefused(d.sql_state, d.native_error, d.message);
    f.message = (refused ? "login refused: " : "connect failed: ") +
                (d.found ? "[" + d.sql_state + "] " : std::string()) + message +
                (refused ? " (a run tries this login once; every statement fails with it)" : "");
    return f;
  }
  f.severity = TSeverity::kNote;
  f.message =
      "connected through " + InfoText(dbc.get(), SQL_DRIVER_NAME) + " " +
      InfoText(dbc.get(), SQL_DRIVER_VER) + " to " + InfoText(dbc.get(), SQL_DBMS_NAME) + " " +
      ServerVersionText(InfoText(dbc.get(), SQL_DBMS_NAME), InfoText(dbc.get(), SQL_DBMS_VER));
  dm.Disconnect(dbc.get());
  return f;
}

}  // namespace korvelin::job
