#include "job/job_driver.h"

#include <cstdio>
#include <stdexcept>

#include "job/driver_registry.h"
#include "job/job_new_files.h"
#include "platform/program_path.h"

namespace korvelin::job {
namespace {

constexpr int kDone = 0;
constexpr int kNotPossible = 2;

int Fail(const std::string& message) {
  std::fprintf(stderr, "korvelin-job: driver: %s\n", message.c_str());
  return kNotPossible;
}

}  // namespace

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

int Driver(const std::vector<std::string>& args) {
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
