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
// Exit codes: 0 done, 2 not possible (no DLL beside the program, a
// registration of another DLL, no right to write the keys, or not
// Windows), 4 usage.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "job/cli/verbs.h"
#include "job/driver_registry.h"
#include "job/job_new_files.h"
#include "platform/program_path.h"

namespace korvelin::job {
namespace {

// The name the driver is registered by, as the connection strings of
// `korvelin-job new` on Windows name it.
constexpr const char* kSqliteDriverName = "SQLite3 ODBC Driver";
// The driver's file beside korvelin-job.exe.
constexpr const char* kSqliteDriverDll = "sqlite3odbc.dll";

constexpr int kDone = 0;
constexpr int kNotPossible = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "korvelin-job: driver: %s\n", message.c_str());
  return kNotPossible;
}

// The values of the driver's ODBCINST.INI key for the DLL at `dll`, in the
// order they are written. Pure.
std::vector<std::pair<std::string, std::string>> DriverKeyValues(const std::string& dll) {
  // What the driver's own installer registers, by the keys a driver
  // manager reads: the DLL for the calls and for the setup dialog, its
  // conformance, and no file-based data source.
  return {{"Driver", dll},
          {"Setup", dll},
          {"APILevel", "1"},
          {"ConnectFunctions", "YYN"},
          {"DriverODBCVer", "03.00"},
          {"FileUsage", "0"},
          {"SQLLevel", "0"}};
}

}  // namespace

int Driver(const TArgs& args) {
  for (const std::string& a : args) {
    if (a.starts_with("-")) throw std::invalid_argument("unknown option '" + a + "'");
  }
  if (args.size() != 1 || (args[0] != "install" && args[0] != "uninstall")) {
    throw std::invalid_argument("give install or uninstall");
  }
  if (const std::string instead = NoDriverRegistry(); !instead.empty()) return Fail(instead);
  const bool install = args[0] == "install";
  const std::string dll = FolderOf(ProgramPath()) + kSqliteDriverDll;

  std::string registered;
  if (std::string why = RegisteredDriverDll(kSqliteDriverName, registered); !why.empty()) {
    return Fail("the registration of " + std::string(kSqliteDriverName) +
                " cannot be read: " + why);
  }
  // Paths on Windows compare without regard to case.
  const auto same_path = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  const bool ours = same_path(registered, dll);
  if (!registered.empty() && !ours) {
    return Fail(
        std::string(kSqliteDriverName) + " is registered already, to " + PathText(registered) +
        ": left as it is (" +
        (install ? "uninstall that driver first" : "it is not the DLL beside korvelin-job") + ")");
  }
  if (!install) {
    if (registered.empty()) {
      std::printf("%s is not registered: nothing to do\n", kSqliteDriverName);
      return kDone;
    }
    if (std::string why = RemoveDriverRegistration(kSqliteDriverName); !why.empty()) {
      return Fail("the registration cannot be removed: " + why);
    }
    std::printf("%s unregistered (%s stays)\n", kSqliteDriverName, PathText(dll).c_str());
    return kDone;
  }
  if (!PathExists(dll)) {
    return Fail("no " + std::string(kSqliteDriverDll) + " beside korvelin-job (looked for " +
                PathText(dll) + ")");
  }
  if (std::string why = WriteDriverRegistration(kSqliteDriverName, DriverKeyValues(dll));
      !why.empty()) {
    return Fail("the registration cannot be written: " + why);
  }
  std::printf("%s %s: %s\n", kSqliteDriverName, ours ? "registered again" : "registered",
              PathText(dll).c_str());
  return kDone;
}

}  // namespace korvelin::job
