// Connection strings of the SQL Server OLE DB providers, end to end with the
// real FreeTDS driver. No SQL Server runs here, so the servers are loopback
// sockets: a closed port, one that closes each connection at once, one that
// never answers, and a browser service that names an instance's port. What
// they show is that the string reached FreeTDS with the server, port and
// instance it names, and that FreeTDS's own error is each statement's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/job.h"

namespace korvelin::test {
namespace {

const char* kFreeTdsError = "~\\[FreeTDS\\]\\[SQL Server\\][\\s\\S]+";

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// Waits up to `ms` for `fd` to become readable or for `stop`.
bool Readable(int fd, const std::atomic<bool>& stop, int ms = 5000) {
  pollfd p{fd, POLLIN, 0};
  for (int waited = 0; waited < ms && !stop; waited += 50) {
    if (poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// A TCP server on loopback that reads the first byte of each connection and
// then closes it, or keeps it open and silent.
class TServer {
 public:
  enum TMode { kClose, kSilent };
  explicit TServer(TMode mode) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    port_ = PortOf(fd_);
    thread_ = std::thread([this, mode] {
      while (Readable(fd_, stop_)) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        if (mode == kSilent) {
          std::lock_guard lock(mutex_);
          open_.push_back(c);
          first_bytes_ += '?';
          continue;
        }
        char byte = 0;
        bool got = Readable(c, stop_) && recv(c, &byte, 1, 0) == 1;
        close(c);
        std::lock_guard lock(mutex_);
        first_bytes_ += got ? byte : '-';
      }
    });
  }
  ~TServer() {
    stop_ = true;
    thread_.join();
    for (int c : open_) close(c);
    close(fd_);
  }
  int Port() const { return port_; }
  // One byte per connection: the first the client sent.
  std::string FirstBytes() {
    std::lock_guard lock(mutex_);
    return first_bytes_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string first_bytes_;
  std::vector<int> open_;
  std::thread thread_;
};

// A TDS client's first packet is a pre-login request.
constexpr char kPreLogin = 0x12;

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = PortOf(fd);
  close(fd);
  return port;
}

std::string Stored(const std::string& provider, const std::string& data_source,
                   const std::string& extra = "") {
  return "Provider=" + provider +
         ";Password=s3cret;Persist Security Info=True;User ID=sa;Initial Catalog=app;Data Source=" +
         data_source + extra;
}

// Runs two statements on `cnstring` in `job`.
TRun RunTwo(const TJob& job, const std::string& cnstring,
            const std::vector<std::string>& env = {"LC_ALL=C"}) {
  job.Write("cnstring.txt", cnstring);
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run(env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run;
}

TLines Expected(const std::string& cnstring, const std::string& error) {
  std::string masked = cnstring;
  masked.replace(masked.find("s3cret"), 6, "********");
  return Head(masked) + Listing({"SELECT 1;", "SELECT 2;"}) + RunningHeader() + Failed(1, error) +
         Failed(2, error) + Tail();
}

TEST(SqlServerProvider, ReachesFreeTdsWithTheMappedServerAndPort) {
  for (const char* provider : {"SQLOLEDB.1", "SQLNCLI11", "MSOLEDBSQL"}) {
    SCOPED_TRACE(provider);
    {
      SCOPED_TRACE("closed port");
      TJob job;
      // No limit asked for: the run waits for the driver, which fails at once.
      const std::string cnstring =
          Stored(provider, "127.0.0.1," + std::to_string(ClosedPort()), ";Connect Timeout=0");
      TRun run = RunTwo(job, cnstring);
      EXPECT_TRUE(LinesMatch(job.LogLines(), Expected(cnstring, kFreeTdsError)));
      EXPECT_LT(run.seconds, 5);
    }
    {
      SCOPED_TRACE("server that closes at once");
      TServer server(TServer::kClose);
      TJob job;
      const std::string cnstring =
          Stored(provider, "127.0.0.1," + std::to_string(server.Port()), ";Connect Timeout=5");
      TRun run = RunTwo(job, cnstring);
      EXPECT_TRUE(LinesMatch(job.LogLines(), Expected(cnstring, kFreeTdsError)));
      EXPECT_LT(run.seconds, 5);
      // Each statement's connect, one TDS pre-login each, at the port named.
      EXPECT_EQ(server.FirstBytes(), std::string(2, kPreLogin));
      EXPECT_EQ(job.LogBytes().find("s3cret"), std::string::npos);
    }
  }
}

TEST(SqlServerProvider, ConnectTimeoutBoundsASilentServer) {
  TServer server(TServer::kSilent);
  TJob job;
  const std::string cnstring =
      Stored("SQLOLEDB", "127.0.0.1," + std::to_string(server.Port()), ";Connect Timeout=2");
  TRun run = RunTwo(job, cnstring);
  // FreeTDS ends each attempt itself, after the 2 seconds asked for rather
  // than the 15 that hold without Connect Timeout.
  EXPECT_TRUE(LinesMatch(job.LogLines(), Expected(cnstring, "~\\[FreeTDS\\]\\[SQL Server\\].*")));
  EXPECT_EQ(server.FirstBytes(), "??");
  EXPECT_GE(run.seconds, 2 * 2 - 0.5);
  EXPECT_LT(run.seconds, 2 * (2 + 2) + 2);
}

// SQL Server's browser service answers on UDP port 1434 with the port of a
// named instance.
TEST(SqlServerProvider, NamedInstanceIsLookedUpByFreeTds) {
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(1434);
  if (bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(udp);
    GTEST_SKIP() << "UDP port 1434 on loopback is taken or not ours to take";
  }
  TServer server(TServer::kClose);
  std::atomic<bool> stop{false};
  std::string asked;
  std::thread browser([&] {
    while (Readable(udp, stop)) {
      char request[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          recvfrom(udp, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      asked.append(request, static_cast<size_t>(n));
      std::string body = "ServerName;here;InstanceName;NIGHTLY;IsClustered;No;Version;16.0;tcp;" +
                         std::to_string(server.Port()) + ";;";
      std::string reply = {0x05, static_cast<char>(body.size() & 0xFF),
                           static_cast<char>(body.size() >> 8)};
      reply += body;
      sendto(udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  TJob job;
  const std::string cnstring = Stored("SQLNCLI11", "127.0.0.1\\NIGHTLY", ";Connect Timeout=5");
  RunTwo(job, cnstring);
  stop = true;
  browser.join();
  close(udp);
  EXPECT_TRUE(LinesMatch(job.LogLines(), Expected(cnstring, kFreeTdsError)));
  EXPECT_NE(asked.find("NIGHTLY"), std::string::npos) << asked;
  EXPECT_EQ(server.FirstBytes(), std::string(2, kPreLogin));
}

TEST(SqlServerProvider, WithoutASqlServerDriverTheProviderIsNotFound) {
  TJob job;
  // A driver manager that knows only SQLite.
  job.Write("odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
  const std::string cnstring = Stored("MSOLEDBSQL19", "db01");
  RunTwo(job, cnstring,
         {"LC_ALL=C", "ODBCSYSINI=" + job.Dir(), "ODBCINSTINI=odbcinst.ini", "HOME=" + job.Dir()});
  EXPECT_TRUE(LinesMatch(job.LogLines(),
                         Expected(cnstring,
                                  "Provider cannot be found. It may not be properly installed (no "
                                  "SQL Server ODBC driver: looked for ODBC Driver NN for SQL "
                                  "Server, SQL Server, FreeTDS)")));
}

TEST(SqlServerProvider, AValueItCannotReadFailsEachStatementNamingTheKeyword) {
  TJob job;
  const std::string cnstring = Stored("SQLOLEDB", "db01", ";Connect Timeout=soon");
  RunTwo(job, cnstring);
  EXPECT_TRUE(LinesMatch(
      job.LogLines(),
      Expected(cnstring,
               "Invalid connection string attribute Connect Timeout: a whole number of seconds "
               "expected")));
}

}  // namespace
}  // namespace korvelin::test
