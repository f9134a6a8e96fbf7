// The driver manager as check, try and new see it: its environment when it
// can be loaded, the drivers and data sources it lists, and a connection
// opened as the run opens it (the same ODBC string, login timeout and
// autocommit) that asks the driver about itself and runs no statement.
// Shared by check --connect and try, so that the two connect alike.
#pragma once

#include <string>
#include <vector>

#include "db/odbc.h"
#include "job/job_check.h"
#include "platform/errors.h"

namespace korvelin::job {

// The driver manager's environment, when it can be had.
struct TOdbc {
  odbc::THandle env;
  bool ready = false;
  TOdbc() {
    try {
      const odbc::TDriverManager& dm = odbc::DriverManager();
      env = odbc::THandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
      ready = env && SQL_SUCCEEDED(dm.SetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
    } catch (const Exception&) {
      ready = false;
    }
  }
};

// What the driver manager lists: its drivers and data sources.
TDriverFacts DriverFacts(const TOdbc& odbc);

// Opens the connection as the run does (the same ODBC string, login timeout
// and autocommit) and asks the driver about itself; runs no statement: a
// note naming the driver and the database, or an error saying why not.
TFinding Connect(TOdbc& odbc, const std::string& connection_string,
                 const std::vector<std::string>& drivers);

}  // namespace korvelin::job
