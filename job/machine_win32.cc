// The wide calls of odbc32, converted through the ANSI code page as the
// run's own driver-manager layer does.
#include <windows.h>

#include <algorithm>
#include <string>

#include "job/machine.h"
#include "platform/wide_text.h"

namespace korvelin::job {
namespace {

std::string Ansi(const SQLWCHAR* text, size_t length) {
  return AnsiFromWide(std::wstring_view(reinterpret_cast<const wchar_t*>(text), length));
}

}  // namespace

bool ReadableByOthers(const std::string&) {
  return false;
}

std::string UserCharset() {
  return "code page " + std::to_string(GetACP());
}

std::vector<std::pair<std::string, std::string>> DataSources(SQLHENV env) {
  std::vector<std::pair<std::string, std::string>> out;
  SQLWCHAR name[512], driver[512];
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT name_length = 0, driver_length = 0;
    SQLRETURN rc =
        SQLDataSourcesW(env, direction, name, 512, &name_length, driver, 512, &driver_length);
    if (!SQL_SUCCEEDED(rc)) break;
    out.emplace_back(Ansi(name, std::clamp<SQLSMALLINT>(name_length, 0, 511)),
                     Ansi(driver, std::clamp<SQLSMALLINT>(driver_length, 0, 511)));
    direction = SQL_FETCH_NEXT;
  }
  return out;
}

std::string InfoText(SQLHDBC dbc, SQLUSMALLINT item) {
  SQLWCHAR value[512] = {};
  SQLSMALLINT bytes = 0;
  if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, item, value, sizeof value, &bytes))) return "";
  size_t length =
      std::min<size_t>(bytes < 0 ? 0 : static_cast<size_t>(bytes) / sizeof(SQLWCHAR), 511);
  return Ansi(value, length);
}

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(WidePath(path).c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace korvelin::job
