/*
 * Wraps ODBC handles so each is freed once and turns ODBC diagnostics into thrown errors. THandle
 * allocates and frees through the DriverManager table; the move constructor delegates to move
 * assignment, which frees the target's own handle first and leaves the source empty. Raise reads
 * only the first diagnostic record and is what Check calls on failure.
 */
#include "db/odbc.h"

#include <cstdio>

#include "platform/errors.h"

namespace korvelin::odbc {

THandle::THandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
  // A failed allocation leaves the object empty, so operator bool is false and Reset frees
  // nothing.
  if (!SQL_SUCCEEDED(DriverManager().AllocHandle(type, parent, &handle_)))
    handle_ = SQL_NULL_HANDLE;
}

THandle& THandle::operator=(THandle&& other) noexcept {
  if (this != &other) {
    Reset();
    type_ = other.type_;
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void THandle::Reset() {
  if (handle_ != SQL_NULL_HANDLE) DriverManager().FreeHandle(type_, handle_);
  handle_ = SQL_NULL_HANDLE;
}

std::string TrimMessage(std::string text) {
  // One byte per pass, so mixed tails go too: "Login failed.\r\n" becomes "Login failed".
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

bool LoginRefused(std::string_view sql_state, std::int32_t native_error, std::string_view message) {
  if (sql_state == "28000" || sql_state == "28P01") return true;
  if (native_error == 1045 || native_error == 18456) return true;
  if (sql_state != "08001" || message.find("FATAL:") == std::string_view::npos) return false;
  // The server's messages for 28P01 and 28000 at the start of a session.
  auto has = [message](std::string_view words) {
    return message.find(words) != std::string_view::npos;
  };
  return has("password authentication failed for user") || has("authentication failed for user") ||
         has("no pg_hba.conf entry for") || has("pg_hba.conf rejects connection") ||
         (has("FATAL:  role \"") && has("\" does not exist"));
}

void Raise(SQLSMALLINT type, SQLHANDLE handle) {
  // E_FAIL: ODBC gave no code of its own.
  constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);
  TDiagnostic d = FirstDiagnostic(type, handle);
  std::string message = TrimMessage(d.message);
  if (message.empty()) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "OLE error %.8X", static_cast<unsigned>(kFail));
    message = fallback;
  }
  // With no diagnostic, or a native error of 0, the code is E_FAIL, and an empty message becomes
  // "OLE error 80004005".
  throw EOleException(message, d.found && d.native_error != 0 ? d.native_error : kFail,
                      d.sql_state);
}

}  // namespace korvelin::odbc
