// What `korvelin-job` asks of the machine and the driver manager, one file
// per platform: who may read a file, the character set the run reads text
// in, the room left on a disk, the data sources the driver manager knows,
// and what a connected
// driver says about itself. Text comes back in the program's own character
// set, as the run's driver-manager layer hands it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/driver_manager.h"

namespace korvelin::job {

// True when users other than the owner may read the file (POSIX: the group
// or others read bit). Always false on Windows, whose ACLs are not looked
// into.
bool ReadableByOthers(const std::string& path);

// The character set of the user's locale (POSIX, read from the environment)
// or the ANSI code page (Windows), for messages.
std::string UserCharset();

// The bytes that this user may still write on the disk that holds `path`
// (statvfs's f_bavail, GetDiskFreeSpaceExW); none when it cannot be had.
std::optional<std::uint64_t> FreeBytes(const std::string& path);

// Name and driver of every data source the driver manager lists (user and
// system); the driver manager must have been loaded (odbc::DriverManager).
std::vector<std::pair<std::string, std::string>> DataSources(SQLHENV env);

// Name and library of every driver the driver manager lists, the library
// as its Driver attribute gives it (odbcinst.ini, the registry); "" where
// the listing gives none.
std::vector<std::pair<std::string, std::string>> DriverLibraries(SQLHENV env);

// SQLGetInfo for a text item; "" when the driver does not give it.
std::string InfoText(SQLHDBC dbc, SQLUSMALLINT item);

}  // namespace korvelin::job
