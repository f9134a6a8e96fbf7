#include "job/server_version.h"

#include <cctype>
#include <vector>

namespace korvelin::job {

std::string ServerVersionText(std::string_view dbms_name, std::string_view dbms_version) {
  // Numbers separated by dots, nothing else; anything more is the server's
  // own text (SQLite's "3.40.1", a vendor's suffix) and is kept.
  std::vector<std::string> parts(1);
  for (char c : dbms_version) {
    if (c == '.') {
      if (parts.back().empty()) return std::string(dbms_version);
      parts.emplace_back();
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      parts.back() += c;
    } else {
      return std::string(dbms_version);
    }
  }
  if (parts.back().empty()) return std::string(dbms_version);
  for (std::string& part : parts) {
    const size_t first = part.find_first_not_of('0');
    part = first == std::string::npos ? "0" : part.substr(first);
  }
  if (dbms_name == "PostgreSQL" && parts.size() == 3 && parts[1] == "0" && parts[0].size() >= 2) {
    parts.erase(parts.begin() + 1);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ".") + part;
  return out;
}

}  // namespace korvelin::job
