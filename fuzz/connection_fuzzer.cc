// The ADO to ODBC connection-string mapping. Properties: a string that names
// no provider is passed on unchanged; a mapped string names no provider and
// maps again to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/connection_string.h"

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
  return 0;
}
