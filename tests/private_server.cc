/*
 * Runs PostgreSQL and MariaDB servers private to one test, each in its own temporary folder on a
 * loopback port, by shell commands, and can freeze, stop and remove them. The base constructor
 * makes the folder and picks the port before a derived constructor initializes and starts the
 * server there. Derived destructors thaw and stop the server, then the base destructor deletes the
 * folder. Freeze starts from the main process that each subclass reads from its pid file.
 */
#include "tests/private_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/job.h"

namespace korvelin::test {

// Port 0, left by the zeroed address, lets the system pick an unused port, which getsockname reads
// back.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TPrivateServer::TPrivateServer() {
  char pattern[] = "/tmp/korvelin-server-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder; dir_ takes a copy
  // before the buffer goes out of scope.
  dir_ = mkdtemp(pattern);
  port_ = std::to_string(FreePort());
}

TPrivateServer::~TPrivateServer() {
  Thaw();
  Shell("rm -rf " + ShellQuote(dir_));
}

void TPrivateServer::Freeze() {
  const pid_t main = MainProcess();
  ASSERT_GT(main, 0) << "the server's process is not known";
  // The main process first: it starts no other while it is stopped.
  kill(main, SIGSTOP);
  frozen_.push_back(main);
  // pgrep -P lists only the direct children of the main process, one pid a line.
  std::istringstream children(Shell("pgrep -P " + std::to_string(main)));
  for (pid_t child; children >> child;) {
    kill(child, SIGSTOP);
    frozen_.push_back(child);
  }
}

void TPrivateServer::Thaw() {
  for (pid_t pid : frozen_) kill(pid, SIGCONT);
  // Clearing the list makes the base destructor's second Thaw, after a derived destructor's, send
  // nothing.
  frozen_.clear();
}

TPrivatePostgres::TPrivatePostgres(const std::string& settings) {
  bin_ = RequireEnv("KORVELIN_PG_BIN");
  // As root, every server command runs as the postgres user, and the folder is handed to that user
  // first.
  as_ = geteuid() == 0 ? "runuser -u postgres -- " : "";
  if (geteuid() == 0) Shell("chown postgres " + dir_);
  int status = 0;
  Shell(as_ + bin_ + "/initdb -D " + dir_ + "/data -U postgres -A trust >/dev/null 2>&1", &status);
  EXPECT_EQ(status, 0) << "initdb failed";
  // -w makes pg_ctl wait until the server accepts connections; `settings` is placed inside the -o
  // quotes, so it reaches the server.
  Shell(as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -o \"-p " + port_ +
            " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + dir_ + " " + settings +
            "\" start >/dev/null",
        &status);
  EXPECT_EQ(status, 0) << "the server did not start";
}

TPrivatePostgres::~TPrivatePostgres() {
  Thaw();
  Stop();
}

void TPrivatePostgres::Stop() {
  Shell(as_ + bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
}

std::string TPrivatePostgres::ConnectionString() const {
  return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + port_ +
         ";Database=postgres;Uid=postgres";
}

size_t TPrivatePostgres::ConnectionsReceived() const {
  const std::string log = ReadFile(dir_ + "/log");
  size_t n = 0;
  // Each match moves the search on by one, so three "connection received:" lines count 3.
  for (size_t at = 0; (at = log.find("connection received:", at)) != std::string::npos; ++at) ++n;
  return n;
}

void WriteRefusedLoginJob(const TJob& job, const TPrivatePostgres& server, int statements) {
  const std::string cs = server.ConnectionString();
  // Cutting at the last "Uid=" keeps server, port and database and ends with ";Uid=nobody".
  job.Write("cnstring.txt", cs.substr(0, cs.rfind("Uid=")) + "Uid=nobody");
  std::string cmds;
  // With 3 statements: "SELECT 0;", "SELECT 1;" and "SELECT 2;", one a line.
  for (int i = 0; i < statements; ++i) cmds += "SELECT " + std::to_string(i) + ";\n";
  job.Write("cmds.txt", cmds);
}

pid_t TPrivatePostgres::MainProcess() const {
  // The first line of the server's pid file.
  return std::atoi(Shell("head -n 1 " + dir_ + "/data/postmaster.pid").c_str());
}

TPrivateMariaDb::TPrivateMariaDb() {
  as_ = geteuid() == 0 ? "runuser -u mysql -- " : "";
  const std::string owner = geteuid() == 0 ? "mysql" : Shell("id -un");
  Shell("mkdir -p " + dir_ + "/data && chown -R " + owner + " " + dir_);
  int status = 0;
  Shell(as_ + "mariadb-install-db --no-defaults --datadir=" + dir_ + "/data --user=" + owner +
            " --auth-root-authentication-method=socket --skip-test-db >/dev/null 2>&1",
        &status);
  EXPECT_EQ(status, 0) << "mariadb-install-db failed";
  // Started by root, the server takes the user itself: a wrapper (runuser)
  // would stop with it when it is frozen, and stay stopped for good.
  Shell("/usr/sbin/mariadbd --no-defaults --datadir=" + dir_ + "/data --socket=" + dir_ +
        "/sock --port=" + port_ + " --bind-address=127.0.0.1 --pid-file=" + dir_ +
        "/pid --log-error=" + dir_ + "/log --skip-log-bin" +
        (geteuid() == 0 ? " --user=mysql" : "") + " >/dev/null 2>&1 &");
  const std::string client = "mariadb --no-defaults -S " + dir_ + "/sock -u root";
  // Up to 120 tries 250 ms apart, about 30 seconds, for the socket login to answer.
  for (int i = 0; i < 120; ++i) {
    Shell(client + " -e 'SELECT 1' >/dev/null 2>&1", &status);
    if (status == 0) break;
    usleep(250000);
  }
  // A login of its own over TCP, without a password: nothing to keep secret.
  Shell(client + " -e \"CREATE USER 'korvelin'@'127.0.0.1'; GRANT ALL ON *.* TO " +
            "'korvelin'@'127.0.0.1'\"",
        &status);
  EXPECT_EQ(status, 0) << "the server did not start";
}

TPrivateMariaDb::~TPrivateMariaDb() {
  Thaw();
  Stop();
}

void TPrivateMariaDb::Stop() {
  const pid_t pid = MainProcess();
  // No pid file gives 0: there is no server to stop.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // The server removes its pid file as it ends (nobody here reaps it).
  const std::string pid_file = dir_ + "/pid";
  // Up to 30 seconds for the pid file to disappear; if it is still there, SIGKILL follows.
  for (int i = 0; i < 120 && access(pid_file.c_str(), F_OK) == 0; ++i) usleep(250000);
  if (access(pid_file.c_str(), F_OK) == 0) kill(pid, SIGKILL);
  unlink(pid_file.c_str());
}

std::string TPrivateMariaDb::ConnectionString() const {
  return "Driver={MariaDB Unicode};Server=127.0.0.1;Port=" + port_ + ";Database=mysql;Uid=korvelin";
}

pid_t TPrivateMariaDb::MainProcess() const {
  return std::atoi(Shell("cat " + dir_ + "/pid 2>/dev/null").c_str());
}

}  // namespace korvelin::test
