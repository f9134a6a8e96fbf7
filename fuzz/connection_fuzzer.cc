// The ADO to ODBC connection-string mappings. Properties: a string that names
// no provider is passed on unchanged; a mapped string names no provider and
// maps again to itself. A SQL Server provider's string, mapped for each
// driver, reads back as that driver reads it (the Microsoft drivers: braces
// with "}}" for "}"; FreeTDS: a braced value up to the first "};", nothing
// unescaped) as the attributes written: each key once, every quote closed,
// and the password as ADO read it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_string.h"
#include "db/provider_map.h"

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct TRead {
  std::string key, value;
};

// The attributes as the Microsoft drivers read them.
std::vector<TRead> ReadAsMicrosoft(const std::string& odbc) {
  std::vector<TRead> out;
  for (const auto& a : korvelin::SplitAttributes(odbc, "{")) {
    if (!a.has_equals || (a.quote && (!a.closed || !a.after_quote.empty()))) std::abort();
    out.push_back({korvelin::NormalizedKey(a.key),
                   a.quote ? korvelin::Unescape(a.inner, '{') : std::string(a.value)});
  }
  return out;
}

// The attributes as FreeTDS reads them: a value that opens with "{" runs to
// the first "};" and is taken as it stands; every braced value the mapping
// writes must end so, also the last one.
std::vector<TRead> ReadAsFreeTds(const std::string& odbc) {
  std::vector<TRead> out;
  for (size_t at = 0; at < odbc.size();) {
    const size_t equals = odbc.find('=', at);
    if (equals == std::string::npos) std::abort();
    TRead r{korvelin::NormalizedKey(odbc.substr(at, equals - at)), ""};
    size_t end;
    if (equals + 1 < odbc.size() && odbc[equals + 1] == '{') {
      end = odbc.find("};", equals + 2);
      if (end == std::string::npos) std::abort();
      r.value = odbc.substr(equals + 2, end - equals - 2);
      ++end;
    } else {
      end = odbc.find(';', equals + 1);
      if (end == std::string::npos) end = odbc.size();
      r.value = odbc.substr(equals + 1, end - equals - 1);
    }
    out.push_back(std::move(r));
    at = end + 1;
  }
  return out;
}

void CheckSqlServer(const std::string& text) {
  using korvelin::NormalizedKey;
  const std::string ado = "Provider=SQLOLEDB;" + text;
  if (!korvelin::NamesSqlServerProvider(ado)) return;  // another Provider later on
  std::optional<std::string> password;
  for (const auto& a : korvelin::SplitAttributes(ado, "\"'")) {
    std::string key = NormalizedKey(a.key);
    if (a.has_equals && (key == "password" || key == "pwd")) {
      password = a.quote ? korvelin::Unescape(a.inner, a.quote) : std::string(Trim(a.value));
    }
  }
  for (const char* driver : {"FreeTDS", "SQL Server", "ODBC Driver 18 for SQL Server"}) {
    korvelin::TSqlServerConnection m = korvelin::MapSqlServerConnection(ado, {driver});
    if (m.status == korvelin::TSqlServerConnection::kInvalid && !m.error.empty()) continue;
    if (m.status != korvelin::TSqlServerConnection::kMapped) std::abort();
    std::vector<std::string> keys;
    std::optional<std::string> pwd;
    bool trusted = false;
    const std::string_view name = driver;
    for (auto& [key, value] : name == "FreeTDS" ? ReadAsFreeTds(m.odbc) : ReadAsMicrosoft(m.odbc)) {
      for (const std::string& k : keys) {
        if (k == key) std::abort();
      }
      keys.push_back(key);
      if (key == "pwd") pwd = value;
      if (key == "trusted_connection") trusted = true;
    }
    if (keys.empty() || keys[0] != "driver") std::abort();
    if (trusted ? pwd.has_value() : pwd != password) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> mapped = korvelin::OdbcConnectionString(text);
  bool names_provider = false;
  for (const auto& a : korvelin::SplitAttributes(text)) {
    if (a.has_equals && korvelin::NormalizedKey(a.key) == "provider") names_provider = true;
  }
  if (!names_provider && mapped != text) std::abort();
  if (mapped && names_provider) {
    for (const auto& a : korvelin::SplitAttributes(*mapped)) {
      if (a.has_equals && korvelin::NormalizedKey(a.key) == "provider")
        return 0;  // from Extended Properties
    }
    if (korvelin::OdbcConnectionString(*mapped) != mapped) std::abort();
  }
  CheckSqlServer(text);
  return 0;
}
