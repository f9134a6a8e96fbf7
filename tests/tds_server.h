// A SQL Server stand-in for end-to-end tests: tests/tds/tds_server.py, a
// TDS 7.4 server on loopback that the real FreeTDS driver logs in to. The
// test gives it a script of replies (JSON, as the server's own description
// says), points a connection string at Port(), and reads back what the
// server received: each login with every LOGIN7 field (the password in
// clear), each SQL batch and RPC, each ATTENTION, each closed connection.
//
//   TTdsServer server(R"({"replies": [{"statement": "SELECT 1;",
//                                      "items": [{"count": 1}]}]})");
//   job.Write("cnstring.txt", "Provider=SQLOLEDB;Data Source=" +
//                             server.DataSource() + ";User ID=sa;Password=x");
//   job.Run();
//   server.Records("login")[0]["password"].Str();  // "x"
//
// What a caller may rely on: the server listens on 127.0.0.1 only, on a
// port of its own, from construction until destruction; Records() may be
// read at any time and holds everything received so far, in order.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvelin::test {

// A parsed JSON value; strings are UTF-8. Reading a member or element that
// is not there gives a null value, so lookups chain.
class TJson {
 public:
  enum TKind { kNull, kBool, kNumber, kString, kArray, kObject };
  // A failure is recorded for text that is not JSON; the value is null.
  static TJson Parse(std::string_view text);

  TKind Kind() const { return kind_; }
  bool IsNull() const { return kind_ == kNull; }
  // A string's text, a number's digits as written, "true"/"false", or "".
  const std::string& Str() const { return text_; }
  long long Int() const;
  size_t Size() const { return items_.size(); }
  const TJson& operator[](size_t i) const;
  const TJson& operator[](const std::string& key) const;
  // The text the value was parsed from.
  const std::string& Source() const { return source_; }

 private:
  friend class TJsonParser;
  TKind kind_ = kNull;
  std::string text_, source_;
  std::vector<TJson> items_;
  std::map<std::string, size_t> keys_;  // an object's members, by name
};

// `text` (UTF-8) as a JSON string literal, for building scripts.
std::string JsonString(std::string_view text);

class TTdsServer {
 public:
  // Starts the server with `script` (JSON text); records a failure when it
  // does not come up.
  explicit TTdsServer(const std::string& script = "{}");
  ~TTdsServer();
  TTdsServer(const TTdsServer&) = delete;
  TTdsServer& operator=(const TTdsServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1,PORT", as a provider's Data Source names it.
  std::string DataSource() const { return "127.0.0.1," + std::to_string(port_); }
  // The records received so far; with `kind`, only those of that kind
  // ("prelogin", "login", "batch", "rpc", "attention", "closed").
  std::vector<TJson> Records(const std::string& kind = "") const;
  // The record file as written, one JSON object a line (for messages).
  std::string RecordText() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace korvelin::test
