// The ODBC driver manager as the database layer reaches it.
//
// On Linux the driver manager (unixODBC's libodbc.so.2) is loaded when the
// first database command is created, not when the program starts, so that a
// machine without it still runs the program far enough to report the
// failure. On Windows it is the system's odbc32.
//
// Calls that carry no text go through the table of DriverManager(). Calls
// that carry text take and give it in the program's own character set, as it
// was read from the input files; each platform converts it for its driver
// manager (UTF-8 through the narrow calls on Linux, UTF-16 through the wide
// calls on Windows), so no caller converts anything.
#pragma once

// The ODBC headers need the Windows types on Windows; elsewhere this is empty.
#if defined(_WIN32)
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvelin::odbc {

// The entry points without text, named as ODBC names them without "SQL".
struct TDriverManager {
  SQLRETURN(SQL_API* AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  SQLRETURN(SQL_API* FreeHandle)(SQLSMALLINT, SQLHANDLE);
  SQLRETURN(SQL_API* SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN(SQL_API* SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN(SQL_API* Disconnect)(SQLHDBC);
  SQLRETURN(SQL_API* SetStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER);
  SQLRETURN(SQL_API* GetStmtAttr)(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER, SQLINTEGER*);
  SQLRETURN(SQL_API* NumParams)(SQLHSTMT, SQLSMALLINT*);
  SQLRETURN(SQL_API* DescribeParam)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
  SQLRETURN(SQL_API* BindParameter)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER,
   SQLLEN, SQLLEN*);
  SQLRETURN(SQL_API* MoreResults)(SQLHSTMT);
  SQLRETURN(SQL_API* FreeStmt)(SQLHSTMT, SQLUSMALLINT);
  SQLRETURN(SQL_API* Cancel)(SQLHSTMT);
  SQLRETURN(SQL_API* NumResultCols)(SQLHSTMT, SQLSMALLINT*);
  SQLRETURN(SQL_API* Fetch)(SQLHSTMT);
  SQLRETURN(SQL_API* RowCount)(SQLHSTMT, SQLLEN*);
};

// The driver manager, loaded on the first call and kept for the life of the
// process. Raises Exception ("Error creating object.  Please verify that the
// ODBC driver manager has been properly installed") when it cannot be had;
// a later call tries again.
const TDriverManager& DriverManager();

// SQLDriverConnect without a window and without prompting. The copies of the
// string made on the way, and the completed string the driver hands back,
// are wiped before return: they may hold a password. `wide` asks for the
// wide call on Linux too, for a driver that reads the narrow call's text in
// a character set of its own (FreeTDS takes its login fields as Latin-1);
// text that is plain ASCII, or not valid in the program's character set,
// still goes through the narrow call. On Windows every call is wide.
SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view connection_string, bool wide = false);

// The database product the connection reaches (SQL_DBMS_NAME), as the
// driver names it; empty when it does not say.
std::string DbmsName(SQLHDBC dbc);
SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view sql);
SQLRETURN Prepare(SQLHSTMT stmt, std::string_view sql);

struct TDiagnostic {
  bool found = false;
  std::string sql_state;
  SQLINTEGER native_error = 0;
  std::string message;  // whole, however long
};

// The first diagnostic record of a handle.
TDiagnostic FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle);

// The names of the installed drivers, in the order the driver manager lists
// them; empty when it lists none.
std::vector<std::string> DriverNames(SQLHENV env);

}  // namespace korvelin::odbc
