// A Windows program that uses the SQLite3 ODBC driver DLL by itself, with
// no driver manager between: it loads the DLL by its path, takes the ODBC
// entry points by name, connects to a new database, runs statements and
// reads the rows back. It shows that the DLL loads, exports what a driver
// manager calls and works, where Wine's odbc32 cannot reach it (it hands
// every call to the host's unixODBC).
// Usage: driver_dll.exe DLL DATABASE  (prints the rows read, one a line, as
// UTF-8; exit 0 when every call succeeded)
// windows.h first: the ODBC headers take their types from it.
#include <windows.h>
// clang-format off
#include <sql.h>
#include <sqlext.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct TDriver {
  HMODULE dll = nullptr;
  SQLRETURN(SQL_API* alloc)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*) = nullptr;
  SQLRETURN(SQL_API* free)(SQLSMALLINT, SQLHANDLE) = nullptr;
  SQLRETURN(SQL_API* set_env)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) = nullptr;
  SQLRETURN(SQL_API* connect)
  (SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*,
   SQLUSMALLINT) = nullptr;
  SQLRETURN(SQL_API* disconnect)(SQLHDBC) = nullptr;
  SQLRETURN(SQL_API* exec)(SQLHSTMT, SQLWCHAR*, SQLINTEGER) = nullptr;
  SQLRETURN(SQL_API* fetch)(SQLHSTMT) = nullptr;
  SQLRETURN(SQL_API* get_data)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = nullptr;
  SQLRETURN(SQL_API* close_cursor)(SQLHSTMT) = nullptr;
  SQLRETURN(SQL_API* diag)
  (SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*, SQLSMALLINT,
   SQLSMALLINT*) = nullptr;
  ~TDriver() {
    if (dll != nullptr) FreeLibrary(dll);
  }
};

// A handle of the driver, freed by the driver.
struct THandle {
  const TDriver& driver;
  SQLSMALLINT type;
  SQLHANDLE h = SQL_NULL_HANDLE;
  ~THandle() {
    if (h != SQL_NULL_HANDLE) driver.free(type, h);
  }
};

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring Wide(const char* utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), n);
  return out;
}

bool Ok(const TDriver& d, SQLRETURN rc, const THandle& on, const char* what) {
  if (SQL_SUCCEEDED(rc)) return true;
  SQLWCHAR state[6] = {};
  SQLWCHAR text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT n = 0;
  d.diag(on.type, on.h, 1, state, &native, text, 512, &n);
  std::fprintf(stderr, "%s failed (%d): %s %s\n", what, rc,
               Utf8(reinterpret_cast<wchar_t*>(state)).c_str(),
               Utf8(reinterpret_cast<wchar_t*>(text)).c_str());
  return false;
}

template <typename F>
bool Entry(HMODULE dll, const char* name, F& into) {
  into = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (into == nullptr) std::fprintf(stderr, "the DLL exports no %s\n", name);
  return into != nullptr;
}

SQLWCHAR* W(std::wstring& s) {
  return reinterpret_cast<SQLWCHAR*>(s.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: driver_dll DLL DATABASE\n");
    return 2;
  }
  TDriver d;
  d.dll = LoadLibraryW(Wide(argv[1]).c_str());
  if (d.dll == nullptr) {
    std::fprintf(stderr, "LoadLibrary %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  if (!Entry(d.dll, "SQLAllocHandle", d.alloc) || !Entry(d.dll, "SQLFreeHandle", d.free) ||
      !Entry(d.dll, "SQLSetEnvAttr", d.set_env) || !Entry(d.dll, "SQLDriverConnectW", d.connect) ||
      !Entry(d.dll, "SQLDisconnect", d.disconnect) || !Entry(d.dll, "SQLExecDirectW", d.exec) ||
      !Entry(d.dll, "SQLFetch", d.fetch) || !Entry(d.dll, "SQLGetData", d.get_data) ||
      !Entry(d.dll, "SQLCloseCursor", d.close_cursor) || !Entry(d.dll, "SQLGetDiagRecW", d.diag)) {
    return 1;
  }

  THandle env{d, SQL_HANDLE_ENV};
  if (!SQL_SUCCEEDED(d.alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env.h))) {
    std::fprintf(stderr, "SQLAllocHandle(ENV) failed\n");
    return 1;
  }
  if (!Ok(d, d.set_env(env.h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          env, "SQLSetEnvAttr")) {
    return 1;
  }
  THandle dbc{d, SQL_HANDLE_DBC};
  if (!Ok(d, d.alloc(SQL_HANDLE_DBC, env.h, &dbc.h), env, "SQLAllocHandle(DBC)")) return 1;
  std::wstring in = L"Database=" + Wide(argv[2]) + L";";
  SQLWCHAR out[1024];
  SQLSMALLINT out_len = 0;
  if (!Ok(d, d.connect(dbc.h, nullptr, W(in), SQL_NTS, out, 1024, &out_len, SQL_DRIVER_NOPROMPT),
          dbc, "SQLDriverConnectW")) {
    return 1;
  }
  int status = 0;
  {
    THandle stmt{d, SQL_HANDLE_STMT};
    if (!Ok(d, d.alloc(SQL_HANDLE_STMT, dbc.h, &stmt.h), dbc, "SQLAllocHandle(STMT)")) return 1;
    std::vector<std::wstring> statements = {
        L"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)",
        L"INSERT INTO t VALUES (1, 'one')",
        L"INSERT INTO t VALUES (2, 'Gr\u00fc\u00dfe \u20ac')",
        L"UPDATE t SET name = name || '!' WHERE id = 1",
    };
    for (std::wstring& s : statements) {
      if (!Ok(d, d.exec(stmt.h, W(s), SQL_NTS), stmt, Utf8(s).c_str())) return 1;
    }
    // A failing statement reports its error through the driver.
    std::wstring bad = L"INSERT INTO no_such_table VALUES (3)";
    if (SQL_SUCCEEDED(d.exec(stmt.h, W(bad), SQL_NTS))) {
      std::fprintf(stderr, "an insert into a missing table succeeded\n");
      return 1;
    }
    std::wstring query = L"SELECT id, name FROM t ORDER BY id";
    if (!Ok(d, d.exec(stmt.h, W(query), SQL_NTS), stmt, "SELECT")) return 1;
    for (;;) {
      const SQLRETURN rc = d.fetch(stmt.h);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(d, rc, stmt, "SQLFetch")) return 1;
      SQLINTEGER id = 0;
      SQLLEN id_len = 0;
      wchar_t name[256] = {};
      SQLLEN name_len = 0;
      if (!Ok(d, d.get_data(stmt.h, 1, SQL_C_SLONG, &id, sizeof id, &id_len), stmt,
              "SQLGetData(1)") ||
          !Ok(d, d.get_data(stmt.h, 2, SQL_C_WCHAR, name, sizeof name, &name_len), stmt,
              "SQLGetData(2)")) {
        return 1;
      }
      std::printf("%ld|%s\n", static_cast<long>(id), Utf8(name).c_str());
    }
    d.close_cursor(stmt.h);
  }
  if (!Ok(d, d.disconnect(dbc.h), dbc, "SQLDisconnect")) status = 1;
  std::fflush(stdout);
  return status;
}
