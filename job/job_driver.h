// `korvelin-job driver install|uninstall`: registers the SQLite3 ODBC
// driver that lies beside korvelin-job.exe (the archive's sqlite3odbc.dll)
// with the system's ODBC, or takes that registration back, as the installer
// does. On Windows these are the keys under HKLM\SOFTWARE\ODBC\ODBCINST.INI
// that odbcad32 lists; on Linux the verb does nothing and names the
// odbcinst command that registers Debian's driver.
//
// What a caller may rely on:
// - A registration of the same name that names another DLL is never
//   changed or removed: the verb says whose it is and ends with 2.
// - install of a registration that is in place already, and uninstall of
//   one that is not there, succeed and say so.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvelin::job {

// The name the driver is registered by, as the connection strings of
// `korvelin-job new` on Windows name it.
inline constexpr const char* kSqliteDriverName = "SQLite3 ODBC Driver";
// The driver's file beside korvelin-job.exe.
inline constexpr const char* kSqliteDriverDll = "sqlite3odbc.dll";

// The values of the driver's ODBCINST.INI key for the DLL at `dll`, in the
// order they are written. Pure.
std::vector<std::pair<std::string, std::string>> DriverKeyValues(const std::string& dll);

// The verb: args are "install" or "uninstall". Exit codes: 0 done, 2 not
// possible (no DLL beside the program, a registration of another DLL, no
// right to write the keys, or not Windows), 4 usage (thrown as
// std::invalid_argument).
int Driver(const std::vector<std::string>& args);

}  // namespace korvelin::job
