// Measuring aids for bench/compare:
//   floor log LOG FILE      the lines of LOG written again to FILE, one
//                           open-append-write-close cycle each
//   floor exec CONN FILE    the statements of FILE (split as the program
//                           splits them) run by a bare SQLExecDirect loop on
//                           one connection, results drained unread, with the
//                           query timeout the program sets
//   floor rss CMD [ARGS]    runs CMD and prints its peak resident set (KiB)
// Each prints one number: seconds, or KiB for rss. bench/compare times the
// whole process from outside, as it times Korvelin, so that both pay for
// starting, loading the driver manager and reading the statements.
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

std::string ReadWhole(const char* path) {
  std::string bytes;
  korvelin::TReadOnlyFile file(path);
  std::string chunk(1 << 16, '\0');
  size_t n;
  while ((n = file.Read(chunk.data(), chunk.size())) > 0) bytes.append(chunk, 0, n);
  return bytes;
}

// Writes the lines of an existing log again, one open-append-write-close
// each: the cost of the log's contract for exactly those bytes.
int LogFloor(const char* log, const char* path) {
  const std::string bytes = ReadWhole(log);
  unlink(path);
  auto start = std::chrono::steady_clock::now();
  for (size_t pos = 0; pos < bytes.size();) {
    size_t end = bytes.find("\r\n", pos);
    end = end == std::string::npos ? bytes.size() : end + 2;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data() + pos, end - pos) < 0) return 1;
    close(fd);
    pos = end;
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
  // The program's 30 s and the 2 s by which the driver's own timeout stands
  // behind them; FLOOR_QUERY_TIMEOUT=n sets another.
  const char* timeout = std::getenv("FLOOR_QUERY_TIMEOUT");
  SQLSetStmtAttr(
      stmt, SQL_ATTR_QUERY_TIMEOUT,
      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout ? std::atol(timeout) : 32)), 0);
  // FLOOR_LOG_FROM=LOG with FLOOR_LOG_LINES=n writes the next n lines of LOG
  // (one open-write-close each) before each statement: the log's cost and the
  // database's together, as the program pays them. They go to floor.log
  // beside LOG, a path as long as the program's.
  std::string log_bytes;
  size_t log_pos = 0;
  const long log_lines =
      std::getenv("FLOOR_LOG_LINES") ? std::atol(std::getenv("FLOOR_LOG_LINES")) : 0;
  std::string between_path;
  if (const char* from = std::getenv("FLOOR_LOG_FROM")) {
    log_bytes = ReadWhole(from);
    const std::string log = from;
    between_path = log.substr(0, log.rfind('/') + 1) + "floor.log";
    unlink(between_path.c_str());
  }
  const char* between = between_path.c_str();
  auto write_lines = [&](long count) {
    for (long i = 0; (count < 0 || i < count) && log_pos < log_bytes.size(); ++i) {
      size_t end = log_bytes.find("\r\n", log_pos);
      end = end == std::string::npos ? log_bytes.size() : end + 2;
      int fd = open(between, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0 && write(fd, log_bytes.data() + log_pos, end - log_pos) < 0) std::abort();
      if (fd >= 0) close(fd);
      log_pos = end;
    }
  };
  for (std::string_view s : statements) {
    write_lines(log_lines);
    SQLExecDirect(stmt, (SQLCHAR*)s.data(), static_cast<SQLINTEGER>(s.size()));
    while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
  }
  write_lines(-1);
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
  if (argc >= 4 && std::strcmp(argv[1], "log") == 0) return LogFloor(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "exec") == 0) return ExecFloor(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "rss") == 0) return PeakRss(argv + 2);
  std::fprintf(stderr, "usage: floor log LOG FILE | exec CONN FILE | rss CMD...\n");
  return 2;
}
