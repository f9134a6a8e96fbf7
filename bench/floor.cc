// Measuring aids for bench/compare:
//   floor log N FILE        N open-append-write-close cycles of a log line
//   floor exec CONN FILE    the statements of FILE (split as the program
//                           splits them) run by a bare SQLExecDirect loop on
//                           one connection, results drained unread
//   floor rss CMD [ARGS]    runs CMD and prints its peak resident set (KiB)
// Each prints one number: seconds, or KiB for rss.
#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/text_file.h"
#include "run/input_files.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int LogFloor(long cycles, const char* path) {
  const char line[] = "--- Start #1234 (02:05:09 PM)\r\n";
  unlink(path);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cycles; ++i) {
    int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line, sizeof line - 1) < 0) return 1;
    close(fd);
  }
  std::printf("%.6f\n", Seconds(start));
  return 0;
}

int ExecFloor(const char* connection, const char* file) {
  korvelin::TStringList statements;
  korvelin::ReadStatements(file, statements);
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  auto start = std::chrono::steady_clock::now();
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connection, SQL_NTS, nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  // FLOOR_QUERY_TIMEOUT=n sets the statement's query timeout as the program does.
  if (const char* timeout = std::getenv("FLOOR_QUERY_TIMEOUT")) {
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(std::atol(timeout))), 0);
  }
  // FLOOR_LOG_LINES=n adds n log-line cycles after each statement, to tell
  // the cost of the log's writes in between from the sum of the two alone.
  const long log_lines =
      std::getenv("FLOOR_LOG_LINES") ? std::atol(std::getenv("FLOOR_LOG_LINES")) : 0;
  for (std::string_view s : statements) {
    for (long i = 0; i < log_lines; ++i) {
      const char line[] = "--- Start #1234 (02:05:09 PM)\r\n";
      int fd =
          open("/tmp/korvelin-floor-between.log", O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && write(fd, line, sizeof line - 1) < 0) return 1;
      if (fd >= 0) close(fd);
    }
    SQLExecDirect(stmt, (SQLCHAR*)s.data(), static_cast<SQLINTEGER>(s.size()));
    while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
  }
  std::printf("%.6f\n", Seconds(start));
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}

int PeakRss(char** argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "log") == 0) return LogFloor(std::atol(argv[2]), argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "exec") == 0) return ExecFloor(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "rss") == 0) return PeakRss(argv + 2);
  std::fprintf(stderr, "usage: floor log N FILE | exec CONN FILE | rss CMD...\n");
  return 2;
}
