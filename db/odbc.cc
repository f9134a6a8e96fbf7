#include "db/odbc.h"

#include <cstdio>
#include <vector>

#include "platform/codepage.h"
#include "platform/errors.h"

namespace korvelin::odbc {

THandle::THandle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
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
  if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  handle_ = SQL_NULL_HANDLE;
}

TDiagnostic FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  TDiagnostic d;
  if (handle == SQL_NULL_HANDLE) return d;
  SQLCHAR state[6] = {};
  std::vector<SQLCHAR> text(1024);
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRec(type, handle, 1, state, &d.native_error, text.data(),
                               static_cast<SQLSMALLINT>(text.size()), &length);
  if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
    // The message was cut; ask again with room for all of it.
    text.resize(static_cast<size_t>(length) + 1);
    rc = SQLGetDiagRec(type, handle, 1, state, &d.native_error, text.data(),
                       static_cast<SQLSMALLINT>(text.size()), &length);
  }
  if (!SQL_SUCCEEDED(rc)) return d;
  d.found = true;
  d.sql_state.assign(reinterpret_cast<const char*>(state));
  if (length < 0) length = 0;
  size_t n = std::min(static_cast<size_t>(length), text.size() - 1);
  d.message = Utf8ToAnsi(std::string(reinterpret_cast<const char*>(text.data()), n));
  return d;
}

std::string TrimMessage(std::string text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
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
  throw EOleException(message, d.found && d.native_error != 0 ? d.native_error : kFail,
                      d.sql_state);
}

}  // namespace korvelin::odbc
