// unixODBC's calls that the run itself does not need are taken from the
// library the run's driver-manager layer has already loaded.
#include <dlfcn.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <clocale>
#include <cstring>

#include "db/driver_keywords.h"
#include "job/machine.h"
#include "platform/codepage.h"

namespace korvelin::job {
namespace {

// Finds the ODBC driver manager only if the process has already loaded it: RTLD_NOLOAD makes
// dlopen return null instead of loading, so with neither soname present the result is null.
void* LoadedLibrary() {
  for (const char* name : {"libodbc.so.2", "libodbc.so.1"}) {
    if (void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) return library;
  }
  return nullptr;
}

template <typename F>
F Entry(const char* name) {
  // The handle is looked up once for each function type F, and a missing library or symbol gives a
  // null entry.
  static void* library = LoadedLibrary();
  return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

}  // namespace

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  // A file that cannot be stat'ed counts as not readable by others.
  if (stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string UserCharset() {
  // setlocale's returned text may be overwritten by the next call, so it is copied into `keep`
  // before LC_CTYPE is set from the environment, then restored.
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string keep = saved ? saved : "C";
  std::setlocale(LC_CTYPE, "");
  std::string name = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, keep.c_str());
  return name;
}

namespace {

// Every pair of texts that one of the driver manager's listings
// (SQLDataSources, SQLDrivers: the same form) gives, as it gives them.
std::vector<std::pair<std::string, std::string>> Listing(const char* entry, SQLHENV env) {
  using TListing = SQLRETURN(SQL_API*)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                       SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
  const auto list = Entry<TListing>(entry);
  std::vector<std::pair<std::string, std::string>> out;
  if (list == nullptr) return out;
  SQLCHAR first[512], second[4096];
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT first_length = 0, second_length = 0;
    SQLRETURN rc = list(env, direction, first, sizeof first, &first_length, second, sizeof second,
                        &second_length);
    // The listing ends on SQL_NO_DATA or on any failure.
    if (!SQL_SUCCEEDED(rc)) break;
    const auto text = [](const SQLCHAR* s, SQLSMALLINT n, size_t size) {
      // On truncation the reported length is the full one; it is clamped to the buffer less its
      // terminating null, so a 600-byte name in `first` keeps 511 bytes.
      const size_t length = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), size - 1);
      return std::string(reinterpret_cast<const char*>(s), length);
    };
    out.emplace_back(text(first, first_length, sizeof first),
                     text(second, second_length, sizeof second));
    direction = SQL_FETCH_NEXT;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DataSources(SQLHENV env) {
  std::vector<std::pair<std::string, std::string>> out = Listing("SQLDataSources", env);
  for (auto& [name, driver] : out) {
    name = Utf8ToAnsi(name);
    driver = Utf8ToAnsi(driver);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> DriverLibraries(SQLHENV env) {
  std::vector<std::pair<std::string, std::string>> out = Listing("SQLDrivers", env);
  for (auto& [name, attributes] : out) {
    name = Utf8ToAnsi(name);
    // Only the Driver value of the attributes is kept.
    attributes = Utf8ToAnsi(LibraryAttribute(attributes));
  }
  return out;
}

std::string InfoText(SQLHDBC dbc, SQLUSMALLINT item) {
  using TGetInfo =
      SQLRETURN(SQL_API*)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
  static const auto get_info = Entry<TGetInfo>("SQLGetInfo");
  if (get_info == nullptr) return "";
  char value[512] = {};
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(get_info(dbc, item, value, sizeof value, &length))) return "";
  // The text is taken up to its null, not by `length`, which reports the whole value even when cut
  // to the buffer.
  return Utf8ToAnsi(std::string(value, std::strlen(value)));
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace korvelin::job
