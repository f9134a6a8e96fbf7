// Faults and hostile input, end to end: a log that cannot be written, input
// files built to hurt, the program killed mid-run, refused logins and a
// server that goes away while a statement runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "tests/job.h"
#include "tests/private_server.h"

namespace korvelin::test {
namespace {

#ifdef KORVELIN_SANITIZED
constexpr size_t kScale = 10;  // instrumented code is slower and larger
#else
// Under Wine a log line costs some 35 times what it costs natively.
constexpr size_t kScale = kWindows ? 20 : 1;
#endif

TEST(Fault, LogThatCannotBeWrittenStopsNothing) {
  struct {
    const char* name;
    std::function<void(const TJob&)> break_log;
  } cases[] = {
      {"log is a folder", [](const TJob& job) { mkdir(job.Path("Korvelin.log").c_str(), 0755); }},
      {"every write fails",
       [](const TJob& job) {
         ASSERT_EQ(symlink("/dev/full", job.Path("Korvelin.log").c_str()), 0);
       }},
      {"log is a pipe that nobody reads",
       [](const TJob& job) { ASSERT_EQ(mkfifo(job.Path("Korvelin.log").c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kWindows && std::string(c.name) == "every write fails") continue;  // no /dev/full
    TJob job;
    c.break_log(job);
    job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
    job.Write("cmds.txt",
              "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n");
    // Far beyond the run's own time: what runs longer hangs.
    TRun run = job.Wait(job.Start(), 60);
    EXPECT_EQ(run.exit_code, 0);
    // Said once (tests/run_test.cc has the reasons). Under Wine a pipe that
    // nobody reads fails no operation, so there is nothing to tell.
    if (!(kWindows && std::string(c.name) == "log is a pipe that nobody reads")) {
      EXPECT_TRUE(
          std::regex_match(run.err, std::regex(ErrText("Korvelin\\.log cannot be written: .+\n"))))
          << run.err;
    }
    EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT COUNT(*) FROM t'"), "2");
  }
}

// Reads a named pipe from before the program starts until it has `limit`
// bytes, or until told to stop and the pipe is empty, then closes it;
// holding it open all the while, it never misses a line between two opens
// of the writer.
class TPipeReader {
 public:
  TPipeReader(const std::string& path, size_t limit) : limit_(limit) {
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      char buffer[65536];
      while (bytes_.size() < limit_) {
        // Told to stop once the writer has gone, the reader still takes
        // what the pipe holds: a busy machine may not have let it read
        // the last lines yet.
        const bool stopping = stop_;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, stopping ? 0 : 10);
        ssize_t n = read(fd_, buffer, std::min(sizeof buffer, limit_ - bytes_.size()));
        if (n > 0) bytes_.append(buffer, static_cast<size_t>(n));
        if (n <= 0 && stopping) break;
        if (n == 0) usleep(1000);  // no writer at the moment
      }
      close(fd_);
    });
  }
  // Everything read.
  std::string Stop() {
    stop_ = true;
    thread_.join();
    return bytes_;
  }

 private:
  int fd_ = -1;
  size_t limit_;
  std::atomic<bool> stop_{false};
  std::string bytes_;
  std::thread thread_;
};

TEST(Fault, LogThatIsAPipeReachesItsReader) {
  KORVELIN_LINUX_ONLY("named pipes of the file system");
  TJob job;
  ASSERT_EQ(mkfifo(job.Path("Korvelin.log").c_str(), 0644), 0);
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TPipeReader reader(job.Path("Korvelin.log"), SIZE_MAX);
  TRun run = job.Wait(job.Start(), 60);
  EXPECT_EQ(run.exit_code, 0);
  const std::string bytes = reader.Stop();
  ASSERT_TRUE(bytes.ends_with("\r\n"));
  TLines lines;
  for (size_t at = 0, end; at < bytes.size(); at = end + 2) {
    end = bytes.find("\r\n", at);
    lines.push_back(bytes.substr(at, end - at));
  }
  // Written while the file was to be created anew each time, the empty
  // first line stays in a pipe.
  const std::string missing = "Missing Connection or ConnectionString";
  EXPECT_TRUE(LinesMatch(lines, TLines{""} + Head("") + Listing({"SELECT 1;", "SELECT 2;"}) +
                                    RunningHeader() + Failed(1, missing) + Failed(2, missing) +
                                    Tail()));
}

TEST(Fault, ReaderThatLeavesMidLineStopsNothing) {
  KORVELIN_LINUX_ONLY("named pipes of the file system");
  TJob job;
  ASSERT_EQ(mkfifo(job.Path("Korvelin.log").c_str(), 0644), 0);
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  // The listing of the second statement is a line far larger than a pipe
  // holds: the reader leaves while the program is writing it.
  job.Write("cmds.txt", "CREATE TABLE t (a TEXT);\nINSERT INTO t VALUES ('" +
                            std::string(1 << 20, 'x') + "');\nINSERT INTO t VALUES ('y');\n");
  TPipeReader reader(job.Path("Korvelin.log"), 200000);
  TRun run = job.Wait(job.Start(), 60);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(reader.Stop().size(), 200000u);
  EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT COUNT(*) FROM t'"), "2");
}

// At its process limit the program cannot start the helper threads that
// bound connecting and statements; each statement then runs without them,
// and the run does all its work. (The limit binds only users other than
// root, so root runs the program as nobody.)
TEST(Fault, HelperThreadsThatCannotStartStopNothing) {
  KORVELIN_LINUX_ONLY("a process limit set by prlimit");
  TJob job;
  ASSERT_EQ(chmod(job.Dir().c_str(), 0777), 0);
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt",
            "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n");
  const std::string as =
      geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
  // The leak checker needs a thread of its own at the end.
  const std::string asan = "ASAN_OPTIONS=detect_leaks=0 ";
  int status = -1;
  const std::string err =
      Shell("cd / && " + asan + "LC_ALL=C " + as + "prlimit --nproc=1 -- " +
                ShellQuote(job.Path("korvelin")) + " </dev/null 2>&1 >/dev/null",
            &status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(err, "");
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 17u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 17, lines.end()), Ok(1) + Ok(2) + Ok(3) + Tail()));
  EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT COUNT(*) FROM t'"), "2");
}

// A statement that runs the program out of memory fails on its own. The
// address space is limited so that the statement file can just be read but
// the copies a statement is run from do not fit; the limit is raised step by
// step from below until the run gets past reading, which lands it inside the
// window of one copy whatever the program's own base size is.
TEST(Fault, StatementThatRunsOutOfMemoryFailsAlone) {
  KORVELIN_LINUX_ONLY("an address-space limit set by prlimit");
#ifdef KORVELIN_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
  TJob job;
  constexpr size_t kBig = 128u << 20;
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", "SELECT '" + std::string(kBig, 'x') + "' :p;\nSELECT 2;\n");
  std::string log;
  for (size_t limit = kBig; limit < 8 * kBig; limit += kBig / 4) {
    int status = -1;
    Shell("cd / && LC_ALL=C prlimit --as=" + std::to_string(limit) + " -- " +
              ShellQuote(job.Program()) + " </dev/null >/dev/null 2>&1",
          &status);
    log = job.LogBytes();
    if (log.find("--- Start #1") == std::string::npos) continue;  // still reading
    EXPECT_EQ(status, 0) << "limit " << limit;
    break;
  }
  const std::string big_failed = "--- Start #1 (";
  size_t start = log.find(big_failed);
  ASSERT_NE(start, std::string::npos);
  std::string running = log.substr(start);
  EXPECT_NE(running.find("\r\nFatal Error: Out of memory\r\n"), std::string::npos) << running;
  EXPECT_NE(running.find("--- Start #2 ("), std::string::npos);
  EXPECT_NE(running.find("\r\nKorvelin Finished..."), std::string::npos);
}

// A log that another program holds open, or that is read-only. Windows
// refuses a second writer (a sharing violation) and the run goes on without
// its log; Linux has no such locks. A read-only log is refused to all but
// root, also under Wine, which keeps the read-only attribute as the file's
// Unix permissions.
TEST(Fault, LogHeldOpenOrReadOnly) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held open by another program" : "read-only");
    TJob job;
    job.Write("Korvelin.log", "old\r\n");
    std::unique_ptr<THeldFile> holder;
    if (held) {
      holder = std::make_unique<THeldFile>(job.Path("Korvelin.log"));
    } else {
      chmod(job.Path("Korvelin.log").c_str(), 0444);
    }
    const std::string cs = "Driver=SQLite3;Database=" + job.Path("t.db");
    job.Write("cnstring.txt", cs);
    job.Write("cmds.txt", "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT COUNT(*) FROM t'"), "1");
    const bool refused = held ? kWindows : geteuid() != 0;
    EXPECT_EQ(run.err.starts_with("Korvelin.log cannot be written: "), refused) << run.err;
    if (refused) {
      EXPECT_EQ(job.LogBytes(), "old\r\n");
    } else {
      EXPECT_TRUE(LinesMatch(job.LogLines(),
                             Head(cs) +
                                 Listing({"CREATE TABLE t (a INT);", "INSERT INTO t VALUES (1);"}) +
                                 RunningHeader() + Ok(1) + Ok(2) + Tail()));
    }
  }
}

// A log that is there when the run starts is replaced by the run's own, and
// from then on every line is appended to it: none truncates it again, and the
// old log never continues. A log the job may write but not read (mode 0200)
// is appended to with write access alone; the mode binds only users other
// than root, so root runs the program as nobody, who owns the log. A hidden
// and system log (the attributes as Wine keeps them, in the file's
// user.DOSATTRIB) is replaced with those attributes, which Windows requires.
TEST(Fault, LogThereAtTheStartIsReplacedThenAppendedTo) {
  struct {
    const char* name;
    bool write_only;  // else hidden and system
  } cases[] = {{"write-only", true}, {"hidden and system", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine runs as root here, and the attributes mean nothing to Linux.
    if (c.write_only ? kWindows && geteuid() == 0 : !kWindows) continue;
    TJob job;
    const std::string log = job.Path("Korvelin.log");
    job.Write("Korvelin.log", "old\r\n");
    job.Write("cnstring.txt", "");
    job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
    int status = -1;
    if (c.write_only) {
      std::string as;
      if (geteuid() == 0) {
        ASSERT_EQ(chmod(job.Dir().c_str(), 0777), 0);
        Shell("chown nobody " + ShellQuote(log));
        as = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
      }
      ASSERT_EQ(chmod(log.c_str(), 0200), 0);
      Shell("cd / && LC_ALL=C " + as + ShellQuote(job.Program()) + " </dev/null >/dev/null 2>&1",
            &status);
      chmod(log.c_str(), 0600);
    } else {
      ASSERT_EQ(setxattr(log.c_str(), "user.DOSATTRIB", "0x6", 3, 0), 0) << strerror(errno);
      status = job.Run().exit_code;
      char attributes[16] = {};
      EXPECT_GT(getxattr(log.c_str(), "user.DOSATTRIB", attributes, sizeof attributes - 1), 0);
      EXPECT_EQ(std::strtol(attributes, nullptr, 16) & 0x6, 0x6) << attributes;
    }
    EXPECT_EQ(status, 0);
    const std::string missing = "Missing Connection or ConnectionString";
    EXPECT_TRUE(LinesMatch(job.LogLines(), Head("") + Listing({"SELECT 1;", "SELECT 2;"}) +
                                               RunningHeader() + Failed(1, missing) +
                                               Failed(2, missing) + Tail()));
  }
}

// A closed standard error costs the messages, never the run: the first
// statement's template message finds no reader, and the run goes on to its
// usual end. (Windows has no signal for it: the write fails.)
TEST(Fault, ClosedStandardErrorStopsNothing) {
  KORVELIN_LINUX_ONLY("SIGPIPE");
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt",
            "SELECT 1 /* eCnWJHOY6UF2EkNqdM5QdDG2tXKAU6uc */;\nCREATE TABLE t (a INT);\n");
  // The reader of the pipe (true) is gone when the program starts.
  Shell("(sleep 0.5; cd / && LC_ALL=C " + ShellQuote(job.Program()) + " </dev/null; echo $? >" +
        ShellQuote(job.Path("rc")) + ") 2>&1 | true");
  EXPECT_EQ(ReadFile(job.Path("rc")), "0\n");
  const std::string failure = "Please edit the CnString.txt and cmds.txt before you use Korvelin!";
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 14u);
  EXPECT_TRUE(
      LinesMatch(TLines(lines.end() - 14, lines.end()), Failed(1, failure) + Ok(2) + Tail()));
  EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT COUNT(*) FROM t'"), "0");
}

// How many statements the program must find in `bytes`.
size_t ExpectedStatements(const std::string& bytes) {
  size_t count = 0;
  bool semicolon = false;
  for (char c : bytes) {
    if (c == '\x1A') break;
    if (c == ';') semicolon = true;
    if (c == '\n') {
      count += semicolon;
      semicolon = false;
    }
  }
  return count + semicolon;
}

struct Hostile {
  const char* name;
  std::function<std::string()> bytes;
};

void PrintTo(const Hostile& h, std::ostream* os) {
  *os << h.name;
}

class HostileInput : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, RunEndsNormallyWithEveryStatementAccountedFor) {
  TJob job;
  const std::string bytes = GetParam().bytes();
  job.Write("cnstring.txt", "");  // no database: every statement fails at once
  job.Write("cmds.txt", bytes);
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const size_t n = ExpectedStatements(bytes);
  const std::string log = job.LogBytes();
  EXPECT_NE(log.find("\r\nReading " + std::to_string(n) + " SQL command(s):\r\n"),
            std::string::npos);
  size_t failures = 0;
  for (size_t at = 0;
       (at = log.find("\r\nFatal Error: Missing Connection", at)) != std::string::npos; ++at) {
    ++failures;
  }
  EXPECT_EQ(failures, n);
  ASSERT_TRUE(log.ends_with("\r\n"));
  size_t last = log.rfind("\r\n", log.size() - 3);
  EXPECT_EQ(log.compare(last + 2, 20, "Korvelin Finished..."), 0);
#ifndef KORVELIN_SANITIZED
  // Memory grows with the input, never faster.
  EXPECT_LT(run.peak_rss_kib, static_cast<long>(3 * bytes.size() / 1024 + 64 * 1024));
#endif
}

std::string Random(size_t size) {
  std::mt19937 random(20261216);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Fault, HostileInput,
    ::testing::Values(
        Hostile{"HugeSingleLine",
                [] { return "SELECT '" + std::string((200u << 20) / kScale, 'x') + "';\n"; }},
        Hostile{"ManyTinyStatements",
                [] {
                  std::string s;
                  for (size_t i = 0; i < 200000 / kScale; ++i) s += "SELECT 1;\n";
                  return s;
                }},
        Hostile{"RandomBytes", [] { return Random(1u << 20); }},
        Hostile{"OnlyCarriageReturns", [] { return std::string(1u << 20, '\r'); }},
        Hostile{"NulBytes", [] { return std::string("SELECT '\0';\nA\0\0B;\n\0\0\0;\n", 21); }},
        Hostile{"BomThenCtrlZ", [] { return std::string("\xEF\xBB\xBF\x1ASELECT 1;\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A statement file far larger than the memory the run allows itself: its
// peak stays near a fixed amount plus a few times the largest statement,
// and the statements listed and run are the file's, in order (the ones
// beyond the bound come back from the run's private file, which leaves
// nothing in the job folder).
TEST(Fault, LargeStatementFileRunsInBoundedMemory) {
  TJob job;
  auto db = MakeDatabase("SQLite");
  job.Write("cnstring.txt", db->ConnectionString(job));
  constexpr size_t kStatements = 24;
  constexpr size_t kLength = 8u << 20;
  std::string cmds = "CREATE TABLE t (n INTEGER, a TEXT);\n";
  for (size_t n = 0; n < kStatements; ++n) {
    cmds += "INSERT INTO t VALUES (" + std::to_string(n) + ", '" +
            std::string(kLength, static_cast<char>('a' + n)) + "');\n";
  }
  job.Write("cmds.txt", cmds);
  cmds.clear();
  cmds.shrink_to_fit();
  TRun run = job.Run();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected;
  for (size_t n = 0; n < kStatements; ++n) {
    expected += std::to_string(n) + "\t" + static_cast<char>('a' + n) + "\t" +
                std::to_string(kLength) + "\t1\n";
  }
  expected.pop_back();  // Shell drops the last line feed
  EXPECT_EQ(db->Query(job,
                      "SELECT n, substr(a, 1, 1), length(a), a = replace(a, substr(a, 2, 1), "
                      "substr(a, 1, 1)) FROM t ORDER BY rowid;"),
            expected);
  const std::string log = job.LogBytes();
  EXPECT_NE(log.find("Reading " + std::to_string(kStatements + 1) + " SQL command(s):"),
            std::string::npos);
  EXPECT_EQ(log.find("Fatal Error"), std::string::npos);
  EXPECT_EQ(Shell("ls -A " + ShellQuote(job.Dir()) +
                  " | grep -v -e '^cmds.txt$' -e '^cnstring.txt$' "
                  "-e '^Korvelin' -e '^korvelin' -e '\\.db$'"),
            "");
#ifndef KORVELIN_SANITIZED
  if (!kWindows) {
    // 200 MiB of statements; at most 64 MiB and a few times the largest
    // (the line, the command's text, the driver's and the database's).
    EXPECT_LT(run.peak_rss_kib, static_cast<long>((64u << 10) + 8 * (kLength >> 10)));
  }
#endif
}

TEST(Fault, KilledMidRunLeavesOnlyWholeLines) {
  TJob job;
  std::string cmds;
  for (int i = 0; i < 200000; ++i) cmds += "SELECT 1;\n";
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", cmds);
  pid_t pid = job.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(pid, SIGKILL);
  TRun run = job.Wait(pid);
  EXPECT_EQ(run.exit_code, 128 + SIGKILL);
  const std::string log = job.LogBytes();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.ends_with("\r\n"));
  const std::regex known(
      R"(|Korvelin Loaded.*|Reading .*|=+|-+|Command #\d+:|SELECT 1;|Running SQL command\(s\):|)"
      R"(--- (Start|Finish) #\d+ \(\d\d:\d\d:\d\d [AP]M\)|Fatal Error: Missing Connection or ConnectionString)");
  size_t checked = 0;
  for (const std::string& line : job.LogLines()) {
    ASSERT_TRUE(std::regex_match(line, known)) << "line " << checked << ": " << line;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

TEST(Fault, RefusedLoginFailsEveryStatementClearly) {
  struct {
    const char* database;
    const char* message;
  } cases[] = {{"PostgreSQL", "password authentication failed"}, {"MariaDB", "Access denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    TJob job;
    auto db = MakeDatabase(c.database);
    std::string cs = db->ConnectionString(job);
    job.Write("cnstring.txt", cs.substr(0, cs.rfind("Pwd=")) + "Pwd=wrong");
    job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0);
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 16u);
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                           Failed(1, Containing(c.message)) +
                               Failed(2, Containing(std::string(c.message)) +
                                             ".*\\(not sent: the server refused this login at an "
                                             "earlier statement, and it is not tried again\\)") +
                               Tail()));
  }
}

// A refused login is tried once, not once a statement: the server's own
// log counts the attempts.
TEST(Fault, RefusedLoginIsTriedOnceForTheWholeRun) {
  TPrivatePostgres server("-c log_connections=on");
  ASSERT_FALSE(HasFailure());
  TJob job;
  WriteRefusedLoginJob(job, server, 50);
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  size_t failed = 0, not_sent = 0;
  for (const std::string& line : job.LogLines()) {
    if (!line.starts_with("Fatal Error: ")) continue;
    ++failed;
    EXPECT_NE(line.find("role \"nobody\" does not exist"), std::string::npos) << line;
    if (line.find("(not sent: ") != std::string::npos) ++not_sent;
  }
  EXPECT_EQ(failed, 50u);
  EXPECT_EQ(not_sent, 49u);
  EXPECT_EQ(server.ConnectionsReceived(), 1u);
}

// Stopped by a signal while a statement runs on the server: the statement
// is cancelled there, the session ends (its open transaction is rolled
// back), the log's last line says where and what was left out, and the exit
// code is 128 + the signal's number.
TEST(Fault, SignalStopsTheRunCancelsTheStatementAndEndsTheSession) {
  KORVELIN_LINUX_ONLY("POSIX signals; Windows has the console's events");
  const std::string table = "stop_" + std::to_string(getpid());
  struct {
    const char* database;
    const char* sleep;
    const char* running;
    int signal;
    const char* name;
  } cases[] = {
      {"PostgreSQL", "SELECT pg_sleep(120);",
       "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(120)%'", SIGTERM,
       "SIGTERM"},
      {"MariaDB", "SELECT SLEEP(120);",
       "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(120)%'",
       SIGINT, "SIGINT"},
      {"PostgreSQL", "SELECT pg_sleep(120);",
       "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(120)%'", SIGHUP,
       "SIGHUP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " " + c.name);
    TJob job;
    auto db = MakeDatabase(c.database);
    db->Query(job, "DROP TABLE IF EXISTS " + table);
    job.Write("cnstring.txt", db->ConnectionString(job));
    job.Write("cmds.txt", "CREATE TABLE " + table + " (a INT);\nBEGIN;\nINSERT INTO " + table +
                              " VALUES (1);\n" + c.sleep + "\nINSERT INTO " + table +
                              " VALUES (2);\nCOMMIT;\n");
    const pid_t pid = job.Start();
    // Once the server runs the statement.
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
      running = db->Query(job, c.running) == "1";
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(running);
    kill(pid, c.signal);
    // Far more than the stop needs: what takes longer hangs.
    TRun run = job.Wait(pid, 20);
    EXPECT_EQ(run.exit_code, 128 + c.signal);
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(
        LinesMatch(TLines(lines.end() - 4, lines.end()),
                   {"", "~--- Start #4 .*", "",
                    std::string("Fatal Error: the run was stopped (") + c.name +
                        ") during statement #4, which was cancelled; 2 statement(s) not run"}));
    // The server no longer runs it, and the transaction went with the
    // session.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = db->Query(job, c.running) == "0";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(db->Query(job, "SELECT COUNT(*) FROM " + table), "0");
    db->Query(job, "DROP TABLE " + table);
  }
}

// A server that never answers the cancel still lets the stop end within a
// few seconds; a second signal ends the run at once, before that.
TEST(Fault, SignalStopsARunWhoseCancelBlocksAndASecondEndsItAtOnce) {
  KORVELIN_LINUX_ONLY("POSIX signals; Windows has the console's events");
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two signals" : "one signal");
    TPrivatePostgres server;
    ASSERT_FALSE(HasFailure());
    TJob job;
    job.Write("cnstring.txt", server.ConnectionString());
    job.Write("cmds.txt", "SELECT 1;\nSELECT pg_sleep(120);\nSELECT 3;\n");
    const pid_t pid = job.Start();
    ASSERT_TRUE(job.LogReaches("--- Start #2"));
    server.Freeze();
    kill(pid, SIGTERM);
    if (twice) kill(pid, SIGINT);
    // The stop gives a blocked cancel 3 seconds: what takes far longer hangs.
    TRun run = job.Wait(pid, 15);
    const std::string stop_line =
        "Fatal Error: the run was stopped (SIGTERM) during statement #2, which was cancelled; 1 "
        "statement(s) not run";
    const std::string log = job.LogBytes();
    if (twice) {
      // Whichever of the two came first, the second ended the run.
      EXPECT_TRUE(run.exit_code == 128 + SIGTERM || run.exit_code == 128 + SIGINT) << run.exit_code;
      EXPECT_EQ(log.find("the run was stopped"), std::string::npos) << log;
    } else {
      EXPECT_EQ(run.exit_code, 128 + SIGTERM);
      EXPECT_TRUE(log.ends_with("\r\n" + stop_line + "\r\n")) << log;
    }
    server.Thaw();
  }
}

TEST(Fault, ServerThatGoesAwayFailsTheRestAndTheRunEnds) {
  TPrivatePostgres server;
  ASSERT_FALSE(HasFailure());
  TJob job;
  job.Write("cnstring.txt", server.ConnectionString());
  job.Write("cmds.txt", "SELECT 1;\nSELECT pg_sleep(5);\nSELECT 2;\nSELECT 3;\n");
  pid_t pid = job.Start();
  // Stopped while the second statement runs, however slow the start was.
  job.LogReaches("--- Start #2");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server.Stop();
  TRun run = job.Wait(pid);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.seconds, 60);
  TLines lines = job.LogLines();
  ASSERT_GE(lines.size(), 28u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 28, lines.end()),
                         Ok(1) + Failed(2, "~[\\s\\S]+") + Failed(3, "~[\\s\\S]+") +
                             Failed(4, "~[\\s\\S]+") + Tail()));
}

// A driver that crashes the process inside a statement: the run ends there,
// its log's last line says how and in which statement, and the process ends
// by the signal, as the fault would have ended it.
TEST(Fault, DriverThatCrashesEndsTheRunWithALastLine) {
#ifdef KORVELIN_CRASH_DRIVER
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const struct {
    const char* name;
    int signal;
  } cases[] = {{"SIGSEGV", SIGSEGV},
               {"SIGBUS", SIGBUS},
               {"SIGILL", SIGILL},
               {"SIGFPE", SIGFPE},
               {"SIGABRT", SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJob job;
    job.Write("cnstring.txt", std::string("Driver=") + KORVELIN_CRASH_DRIVER);
    job.Write("cmds.txt", std::string("SELECT 1;\nSELECT 'crash by ") + c.name + "';\nSELECT 3;\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 128 + c.signal);
    TLines crashed =
        Failed(2, std::string("the ODBC driver crashed (") + c.name + ") during statement #2");
    crashed.resize(4);  // nothing after the line
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 9u);
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 9, lines.end()), Ok(1) + crashed));
  }
#else
  GTEST_SKIP() << "Linux only: an ODBC driver that unixODBC loads by its path";
#endif
}

// SIGABRT that another process sends (kill, sigqueue) while a statement
// runs is no crash of the driver: the last line names the sender, and the
// process ends by the signal.
TEST(Fault, ASignalFromAnotherProcessIsNotTakenForADriverCrash) {
#ifdef KORVELIN_CRASH_DRIVER
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "sigqueue" : "kill");
    TJob job;
    job.Write("cnstring.txt", std::string("Driver=") + KORVELIN_CRASH_DRIVER);
    job.Write("cmds.txt", "SELECT 1;\nSELECT 'hold';\nSELECT 3;\n");
    const pid_t pid = job.Start();
    ASSERT_TRUE(job.LogReaches("--- Start #2")) << job.LogBytes();
    if (queued) {
      sigqueue(pid, SIGABRT, sigval{});
    } else {
      kill(pid, SIGABRT);
    }
    TRun run = job.Wait(pid);
    EXPECT_EQ(run.exit_code, 128 + SIGABRT);
    TLines stopped = Failed(
        2, "stopped by SIGABRT from process " + std::to_string(getpid()) + " during statement #2");
    stopped.resize(4);
    TLines lines = job.LogLines();
    ASSERT_GE(lines.size(), 9u);
    EXPECT_TRUE(LinesMatch(TLines(lines.end() - 9, lines.end()), Ok(1) + stopped))
        << job.LogBytes();
  }
#else
  GTEST_SKIP() << "Linux only: an ODBC driver that unixODBC loads by its path";
#endif
}

}  // namespace
}  // namespace korvelin::test
