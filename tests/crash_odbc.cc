// A tiny ODBC driver for the tests, loaded by unixODBC from its path
// ("Driver=/path/libcrashodbc.so"): it connects to nothing, and
// SQLExecDirect crashes the process the way the statement text names
// (SIGSEGV: a write through a null pointer; SIGBUS: a read of a mapped file
// past its end; SIGILL: a trap instruction; SIGFPE: an integer division by
// zero; SIGABRT: abort), inside the driver's own code, as a driver with a
// fault does. A text holding "hold" does not return (it ignores the cancel,
// as a driver stuck in a call does); "crash ... once held" crashes only once
// another call of the process holds, on the thread it was left on. Any other
// text succeeds without a result.
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct THandle {
  SQLSMALLINT type;
};

volatile int zero = 0;
std::atomic<bool> held{false};

[[noreturn]] void Crash(const std::string& how) {
  if (how.find("SIGSEGV") != std::string::npos) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (how.find("SIGBUS") != std::string::npos) {
    FILE* empty = std::tmpfile();
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
    (void)*static_cast<volatile char*>(page);
  } else if (how.find("SIGILL") != std::string::npos) {
    __builtin_trap();
  } else if (how.find("SIGFPE") != std::string::npos) {
    volatile int seven = 7;
    volatile int n = seven / zero;
    (void)n;
  }
  std::abort();
}

std::string Text(SQLCHAR* text, SQLINTEGER length) {
  const char* bytes = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string(bytes) : std::string(bytes, static_cast<size_t>(length));
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE, SQLHANDLE* out) {
  *out = new THandle{type};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT, SQLHANDLE handle) {
  delete static_cast<THandle*>(handle);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT handle, SQLINTEGER, SQLPOINTER value, SQLINTEGER,
                                 SQLINTEGER*) {
  // Descriptors asked for by the driver manager: the statement stands in.
  if (value) *static_cast<SQLPOINTER*>(value) = handle;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC, SQLHWND, SQLCHAR* in, SQLSMALLINT in_length,
                                   SQLCHAR* out, SQLSMALLINT out_size, SQLSMALLINT* out_length,
                                   SQLUSMALLINT) {
  const std::string text = Text(in, in_length);
  if (out && out_size > 0) {
    std::snprintf(reinterpret_cast<char*>(out), static_cast<size_t>(out_size), "%s", text.c_str());
  }
  if (out_length) *out_length = static_cast<SQLSMALLINT>(text.size());
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size,
                             SQLSMALLINT* length) {
  const char* text = type == SQL_DRIVER_ODBC_VER ? "03.00" : "CrashODBC";
  if (type != SQL_DRIVER_ODBC_VER && type != SQL_DBMS_NAME && type != SQL_DRIVER_NAME &&
      type != SQL_DBMS_VER && type != SQL_DRIVER_VER) {
    // Numbers: none of them matter here.
    if (value) std::memset(value, 0, size > 0 ? static_cast<size_t>(size) : 4);
    if (length) *length = 4;
    return SQL_SUCCESS;
  }
  if (value && size > 0) {
    std::snprintf(static_cast<char*>(value), static_cast<size_t>(size), "%s", text);
  }
  if (length) *length = static_cast<SQLSMALLINT>(std::strlen(text));
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT, SQLCHAR* text, SQLINTEGER length) {
  const std::string statement = Text(text, length);
  if (statement.find("once held") != std::string::npos) {
    while (!held) usleep(10000);
  }
  if (statement.find("crash") != std::string::npos) Crash(statement);
  if (statement.find("hold") != std::string::npos) {
    held = true;
    for (int i = 0; i < 600; ++i) sleep(1);
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT, SQLCHAR*, SQLINTEGER) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLNumParams(SQLHSTMT, SQLSMALLINT* count) {
  *count = 0;
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT, SQLSMALLINT* count) {
  *count = 0;
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLMoreResults(SQLHSTMT) {
  return SQL_NO_DATA;
}
SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT, SQLUSMALLINT) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLCancel(SQLHSTMT) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*,
                                SQLCHAR*, SQLSMALLINT, SQLSMALLINT*) {
  return SQL_NO_DATA;
}
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) {
  return SQL_SUCCESS;
}

}  // extern "C"
