// unixODBC's calls that the run itself does not need are taken from the
// library the run's driver-manager layer has already loaded.
#include <dlfcn.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <clocale>
#include <cstring>

#include "job/machine.h"
#include "platform/codepage.h"

namespace korvelin::job {
namespace {

void* LoadedLibrary() {
  for (const char* name : {"libodbc.so.2", "libodbc.so.1"}) {
    if (void* library = dlopen(name, RTLD_NOW | RTLD_NOLOAD)) return library;
  }
  return nullptr;
}

template <typename F>
F Entry(const char* name) {
  static void* library = LoadedLibrary();
  return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

}  // namespace

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string UserCharset() {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string keep = saved ? saved : "C";
  std::setlocale(LC_CTYPE, "");
  std::string name = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, keep.c_str());
  return name;
}

std::vector<std::pair<std::string, std::string>> DataSources(SQLHENV env) {
  using TDataSources = SQLRETURN(SQL_API*)(SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT,
                                           SQLSMALLINT*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
  static const auto data_sources = Entry<TDataSources>("SQLDataSources");
  std::vector<std::pair<std::string, std::string>> out;
  if (data_sources == nullptr) return out;
  SQLCHAR name[512], driver[512];
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT name_length = 0, driver_length = 0;
    SQLRETURN rc = data_sources(env, direction, name, sizeof name, &name_length, driver,
                                sizeof driver, &driver_length);
    if (!SQL_SUCCEEDED(rc)) break;
    auto text = [](const SQLCHAR* s, SQLSMALLINT n) {
      size_t length = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), 511);
      return Utf8ToAnsi(std::string(reinterpret_cast<const char*>(s), length));
    };
    out.emplace_back(text(name, name_length), text(driver, driver_length));
    direction = SQL_FETCH_NEXT;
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
  return Utf8ToAnsi(std::string(value, std::strlen(value)));
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace korvelin::job
