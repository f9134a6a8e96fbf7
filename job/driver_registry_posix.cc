/*
 * On POSIX every driver-registration call returns the same text, which says the verb is for
 * Windows and how the Linux package registers its driver; RegisteredDriverDll also empties its
 * output, and no call touches the system.
 */
#include "job/driver_registry.h"

namespace korvelin::job {
namespace {

const char kNoRegistry[] =
    "is for Windows, where it registers sqlite3odbc.dll with the system's ODBC; on Linux, "
    "Debian's libsqliteodbc registers its SQLite3 driver itself (odbcinst -q -d lists it), by "
    "hand: odbcinst -i -d -f /usr/share/sqliteodbc/unixodbc.ini";

}  // namespace

std::string RegisteredDriverDll(const std::string&, std::string& dll) {
  dll.clear();
  return kNoRegistry;
}

std::string WriteDriverRegistration(const std::string&,
                                    const std::vector<std::pair<std::string, std::string>>&) {
  return kNoRegistry;
}

std::string RemoveDriverRegistration(const std::string&) {
  return kNoRegistry;
}

std::string NoDriverRegistry() {
  return kNoRegistry;
}

}  // namespace korvelin::job
