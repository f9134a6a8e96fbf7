// The system's odbc32; text through the wide calls, converted through the
// ANSI code page. The narrow calls are not used: their conversion depends on
// the driver, and some driver managers leave them out.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/driver_manager.h"
#include "platform/wide_text.h"

namespace korvelin::odbc {
namespace {

// Converts `length` UTF-16 units to the ANSI code page; on Windows SQLWCHAR and wchar_t are both
// 16-bit, so the cast only relabels the buffer.
std::string Ansi(const SQLWCHAR* text, size_t length) {
  return AnsiFromWide(std::wstring_view(reinterpret_cast<const wchar_t*>(text), length));
}

// The pointer is into the string's own buffer, so it is valid only while `s` lives and is not
// resized.
SQLWCHAR* Chars(std::wstring& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

}  // namespace

const TDriverManager& DriverManager() {
  // Built once, on the first call; the entries follow the member order of TDriverManager, as
  // aggregate initialization requires, and the calls that carry text go through the functions
  // below instead.
  static const TDriverManager api = {
      SQLAllocHandle,   SQLFreeHandle,    SQLSetEnvAttr,   SQLSetConnectAttrW,
      SQLDisconnect,    SQLSetStmtAttrW,  SQLGetStmtAttrW, SQLNumParams,
      SQLDescribeParam, SQLBindParameter, SQLMoreResults,  SQLFreeStmt,
      SQLCancel,        SQLNumResultCols, SQLFetch,        SQLRowCount,
  };
  return api;
}

SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view connection_string, bool /*wide*/) {
  std::wstring wide = WideFromAnsi(connection_string);
  SQLWCHAR completed[1024];
  SQLSMALLINT completed_length = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, Chars(wide), SQL_NTS, completed, 1024,
                                   &completed_length, SQL_DRIVER_NOPROMPT);
  // The completed string and the wide copy may hold the password, so both are wiped before
  // returning; the completed text is never used.
  SecureZeroMemory(completed, sizeof completed);
  SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
  return rc;
}

std::string DbmsName(SQLHDBC dbc) {
  SQLWCHAR name[256] = {};
  SQLSMALLINT length = 0;
  // SQLGetInfoW takes this buffer size in bytes, hence sizeof; on failure the name is empty.
  if (!SQL_SUCCEEDED(SQLGetInfoW(dbc, SQL_DBMS_NAME, name, sizeof name, &length))) return "";
  return Ansi(name, std::char_traits<wchar_t>::length(reinterpret_cast<wchar_t*>(name)));
}

SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view sql) {
  std::wstring wide = WideFromAnsi(sql);
  return SQLExecDirectW(stmt, Chars(wide), static_cast<SQLINTEGER>(wide.size()));
}

SQLRETURN Prepare(SQLHSTMT stmt, std::string_view sql) {
  std::wstring wide = WideFromAnsi(sql);
  return SQLPrepareW(stmt, Chars(wide), static_cast<SQLINTEGER>(wide.size()));
}

TDiagnostic FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  TDiagnostic d;
  if (handle == SQL_NULL_HANDLE) return d;
  SQLWCHAR state[6] = {};
  std::vector<SQLWCHAR> text(1024);
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLGetDiagRecW(type, handle, 1, state, &d.native_error, text.data(),
                                static_cast<SQLSMALLINT>(text.size()), &length);
  // The returned length counts characters without the terminator, so a value at or past the buffer
  // size means the text was cut: a 1500-unit message against 1024 makes the buffer 1501.
  if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
    // The message was cut; ask again with room for all of it.
    text.resize(static_cast<size_t>(length) + 1);
    rc = SQLGetDiagRecW(type, handle, 1, state, &d.native_error, text.data(),
                        static_cast<SQLSMALLINT>(text.size()), &length);
  }
  if (!SQL_SUCCEEDED(rc)) return d;
  d.found = true;
  d.sql_state = Ansi(state, std::char_traits<wchar_t>::length(reinterpret_cast<wchar_t*>(state)));
  if (length < 0) length = 0;
  // Clamped so a length that still exceeds the buffer never reads past it, one unit being kept for
  // the terminator.
  d.message = Ansi(text.data(), std::min(static_cast<size_t>(length), text.size() - 1));
  return d;
}

std::vector<std::string> DriverNames(SQLHENV env) {
  std::vector<std::string> names;
  SQLWCHAR name[512];
  SQLWCHAR attributes[2048];
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT name_length = 0, attributes_length = 0;
    // Buffer lengths are in characters; the loop ends at SQL_NO_DATA after the last driver or at
    // any error, and a longer name keeps its first 511 units.
    SQLRETURN rc =
        SQLDriversW(env, direction, name, 512, &name_length, attributes, 2048, &attributes_length);
    if (!SQL_SUCCEEDED(rc)) break;
    names.push_back(Ansi(name, std::min<size_t>(name_length < 0 ? 0 : name_length, 511)));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

}  // namespace korvelin::odbc
