// The system side of `korvelin-job driver`, one file per platform: read,
// write and remove an ODBC driver's registration. Windows: the 64-bit view
// of HKLM\SOFTWARE\ODBC\ODBCINST.INI (the driver's own key and its value in
// "ODBC Drivers"). POSIX: there is no such registry; every call fails with
// the reason. Each call gives "" on success or the system's reason (where
// the right to write is missing, with the hint to run as administrator),
// and never throws.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvelin::job {

// The Driver value of the registration `name` into `dll`; "" there when no
// such driver is registered (which is a success).
std::string RegisteredDriverDll(const std::string& name, std::string& dll);

// Writes the registration `name` with `values` and lists it as installed.
std::string WriteDriverRegistration(const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& values);

// Removes the registration `name` and its entry in the list of drivers.
std::string RemoveDriverRegistration(const std::string& name);

// "" where the system has this registry (Windows); elsewhere what to do
// instead, for the user.
std::string NoDriverRegistry();

}  // namespace korvelin::job
