// RAII over ODBC handles and the one path by which ODBC failures become
// errors. Only the database layer includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "db/driver_manager.h"

namespace korvelin::odbc {

// Owns one ODBC handle of one type and frees it exactly once.
class THandle {
 public:
  THandle() = default;
  // Allocates a handle of `type` under `parent`; empty when that fails.
  // Raises Exception when the driver manager cannot be loaded.
  THandle(SQLSMALLINT type, SQLHANDLE parent);
  ~THandle() { Reset(); }
  THandle(THandle&& other) noexcept { *this = std::move(other); }
  THandle& operator=(THandle&& other) noexcept;
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  void Reset();

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// The message of an error: the text with every trailing byte of code 32 or
// below and every trailing "." removed, repeatedly.
std::string TrimMessage(std::string text);

// True when a failed connect says the server refused the login itself (a
// wrong password, an unknown user, no entry that admits it), which a second
// attempt with the same string only repeats: SQLSTATE 28000 or PostgreSQL's
// 28P01, MariaDB's and MySQL's error 1045, SQL Server's 18456; psqlODBC
// reports every failed connect as 08001, so there the server's own words
// for these tell (in English, the messages' default language). A server
// that cannot be reached, or that turns sessions away for a while (too many
// clients, starting up), is none.
bool LoginRefused(std::string_view sql_state, std::int32_t native_error, std::string_view message);

// Raises EOleException from the first diagnostic of the handle, or a
// fallback message when it has none.
[[noreturn]] void Raise(SQLSMALLINT type, SQLHANDLE handle);

// Raises unless `rc` is SQL_SUCCESS, SQL_SUCCESS_WITH_INFO or SQL_NO_DATA.
inline void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Raise(type, handle);
}
inline void Check(SQLRETURN rc, const THandle& handle) {
  Check(rc, handle.type(), handle.get());
}

}  // namespace korvelin::odbc
