// The wide calls of odbc32, converted through the ANSI code page as the
// run's own driver-manager layer does.
#include <windows.h>

#include <algorithm>
#include <string>

#include "db/driver_keywords.h"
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

namespace {

// Every pair of texts that one of the driver manager's listings
// (SQLDataSourcesW, SQLDriversW: the same form) gives, in ANSI.
template <typename F>
std::vector<std::pair<std::string, std::string>> Listing(F list, SQLHENV env) {
  std::vector<std::pair<std::string, std::string>> out;
  SQLWCHAR first[512], second[4096];
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT first_length = 0, second_length = 0;
    SQLRETURN rc = list(env, direction, first, 512, &first_length, second, 4096, &second_length);
    if (!SQL_SUCCEEDED(rc)) break;
    out.emplace_back(Ansi(first, std::clamp<SQLSMALLINT>(first_length, 0, 511)),
                     Ansi(second, std::clamp<SQLSMALLINT>(second_length, 0, 4095)));
    direction = SQL_FETCH_NEXT;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DataSources(SQLHENV env) {
  return Listing(SQLDataSourcesW, env);
}

std::vector<std::pair<std::string, std::string>> DriverLibraries(SQLHENV env) {
  std::vector<std::pair<std::string, std::string>> out = Listing(SQLDriversW, env);
  for (auto& [name, attributes] : out) attributes = LibraryAttribute(attributes);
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
