// The program end to end without a database server: the run's frame, the
// input files, and the failures that end a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include "tests/job.h"

namespace korvelin::test {
namespace {

const char* kSqlite = "Driver=SQLite3;Database=never-opened.db";

// The program's name in the failure report, as a pattern.
std::string ModulePattern() {
  return std::regex_replace(kProgramName, std::regex("\\."), "\\.");
}

TEST(Run, EmptyStatementFileGivesTheFrameOnly) {
  TJob job;
  job.Write("cnstring.txt", kSqlite);
  job.Write("cmds.txt", "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "cmds.txt"}}) {
    TRun run = job.Run({"LC_ALL=C"}, args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(LinesMatch(job.LogLines(), Head(kSqlite) + Listing({}) + RunningHeader() + Tail()));
  }
}

// Asking for help or the version must never run the job: the one argument
// is answered on standard output and nothing of the job is read or opened.
TEST(Run, HelpOrVersionAloneRunsNothing) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("data.db"));
  job.Write("cmds.txt", "CREATE TABLE t (x INTEGER);\n");
  for (const char* arg : {"--help", "-h", "--version", "-V"}) {
    TRun run = job.Run({"LC_ALL=C"}, {arg});
    EXPECT_EQ(run.exit_code, 0) << arg << ": " << run.err;
    EXPECT_EQ(run.err, "") << arg;
    const bool help = arg[1] == 'h' || arg[2] == 'h';
    EXPECT_NE(run.out.find(help ? "usage: JOB-FOLDER/korvelin" : "korvelin 1."), std::string::npos)
        << arg << ": " << run.out;
    EXPECT_FALSE(std::ifstream(job.Path("Korvelin.log")).good()) << arg;
    EXPECT_FALSE(std::ifstream(job.Path("data.db")).good()) << arg;
  }
}

TEST(Run, StampsFollowTheUsersLocale) {
  TJob job;
  job.Write("cnstring.txt", kSqlite);
  job.Write("cmds.txt", "");
  // Linux maps the locale's strftime forms; Windows has pictures of its own
  // (d.M.yyyy, M/d/yyyy, no leading zero on a 12-hour clock).
  const char* german = kWindows ? R"( \[\d{1,2}\.\d{1,2}\.\d{4}\] \[\d{2}:\d{2}:\d{2}\])"
                                : R"( \[\d{2}\.\d{2}\.\d{4}\] \[\d{2}:\d{2}:\d{2}\])";
  const char* us = kWindows ? R"( \[\d{1,2}/\d{1,2}/\d{4}\] \[\d{1,2}:\d{2}:\d{2} [AP]M\])"
                            : R"( \[\d{2}/\d{2}/\d{4}\] \[\d{2}:\d{2}:\d{2} [AP]M\])";
  ASSERT_EQ(job.Run({"LC_ALL=de_DE.UTF-8"}).exit_code, 0);
  EXPECT_TRUE(LinesMatch(job.LogLines(),
                         Head(kSqlite, german) + Listing({}) + RunningHeader() + Tail(german)));
  ASSERT_EQ(job.Run({"LANG=en_US.UTF-8"}).exit_code, 0);
  EXPECT_TRUE(
      LinesMatch(job.LogLines(), Head(kSqlite, us) + Listing({}) + RunningHeader() + Tail(us)));
}

// The date and time texts at a fixed moment (09:21:13 on 5 January 2027,
// made up for the program by libfaketime) as each locale writes them: its
// unpadded fields stay unpadded, and words between the fields of its time
// form never stand in for the time separator.
TEST(Run, DateAndTimeTextsAreTheLocalesOwn) {
  const std::string faketime = Shell("dpkg -L libfaketime | grep '/libfaketime.so.1$'");
  ASSERT_FALSE(faketime.empty()) << "libfaketime is not installed";
  // Windows has forms of its own for each locale (these are Wine's), and
  // its texts are in the locale's ANSI code page (Big5 for zh_TW).
  struct {
    const char* locale;
    const char* linux_stamps;  // a pattern
    const char* windows_stamps;
  } cases[] = {
      {"cs_CZ.UTF-8", R"( \[5\.1\.2027\] \[09:21:13\])", R"( \[5\. 1\. 2027\] \[9:21:13\])"},
      {"de_DE.UTF-8", R"( \[05\.01\.2027\] \[09:21:13\])", R"( \[5\.1\.2027\] \[09:21:13\])"},
      {"en_US.UTF-8", R"( \[01/05/2027\] \[09:21:13 AM\])", R"( \[1/5/2027\] \[9:21:13 AM\])"},
      {"ja_JP.UTF-8", R"( \[2027年01月05日\] \[09:21:13\])", R"( \[2027/1/5\] \[9:21:13\])"},
      {"ko_KR.UTF-8", R"( \[2027년 01월 05일\] \[09:21:13\])",
       R"( \[2027\. 1\. 5\.\] \[AM 9:21:13\])"},
      {"zh_CN.UTF-8", R"( \[2027年01月05日\] \[09:21:13\])", R"( \[2027/1/5\] \[09:21:13\])"},
      {"zh_TW.UTF-8", R"( \[2027年01月05日\] \[09:21:13\])",
       " \\[2027/1/5\\] \\[\xA4W\xA4\xC8 9:21:13\\]"},
  };
  std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The preloaded library comes ahead of the sanitizer's runtime.
  asan_options += (asan_options.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const char* stamps = kWindows ? c.windows_stamps : c.linux_stamps;
    TJob job;
    job.Write("cnstring.txt", "");
    job.Write("cmds.txt", "SELECT 1;\n");
    TRun run = job.Run({std::string("LC_ALL=") + c.locale, "TZ=UTC", "LD_PRELOAD=" + faketime,
                        "FAKETIME=2027-01-05 09:21:13", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                        "ASAN_OPTIONS=" + asan_options});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string at = "(09:21:13 AM)";
    EXPECT_TRUE(
        LinesMatch(job.LogLines(), Head("", stamps) + Listing({"SELECT 1;"}) + RunningHeader() +
                                       TLines{"", "--- Start #1 " + at, "",
                                              "Fatal Error: Missing Connection or "
                                              "ConnectionString",
                                              "", "--- Finish #1 " + at, "------------------"} +
                                       Tail(stamps)));
  }
}

TEST(Run, SecondRunReplacesTheLog) {
  TJob job;
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  ASSERT_EQ(job.Run().exit_code, 0);
  size_t first = job.LogLines().size();
  job.Write("cmds.txt", "");
  ASSERT_EQ(job.Run().exit_code, 0);
  TLines lines = job.LogLines();
  EXPECT_LT(lines.size(), first);
  EXPECT_TRUE(LinesMatch(lines, Head("") + Listing({}) + RunningHeader() + Tail()));
}

TEST(Run, EmptyConnectionStringFailsEveryStatementAndGoesOn) {
  TJob job;
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", "SELECT 1;\r\nSELECT\r\n 2;\r\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  const std::string missing = "Missing Connection or ConnectionString";
  EXPECT_TRUE(LinesMatch(job.LogLines(), Head("") + Listing({"SELECT 1;", "SELECT 2;"}) +
                                             RunningHeader() + Failed(1, missing) +
                                             Failed(2, missing) + Tail()));
}

TEST(Run, OnlyTheFirstLineOfTheConnectionFileCountsAndPasswordsAreMasked) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;PWD=secret;Database=" + job.Path("a.db") +
                                "\r\nDatabase=second-line.db\nthird\n");
  job.Write("cmds.txt", "CREATE TABLE t(a);\n");
  ASSERT_EQ(job.Run().exit_code, 0);
  TLines lines = job.LogLines();
  ASSERT_GT(lines.size(), 6u);
  EXPECT_EQ(lines[6], "Driver=SQLite3;PWD=********;Database=" + job.Path("a.db"));
  EXPECT_EQ(job.LogBytes().find("secret"), std::string::npos);
  // The unmasked string reached the driver: the database named on line one exists.
  struct stat st {};
  EXPECT_EQ(stat(job.Path("a.db").c_str(), &st), 0);
  EXPECT_NE(stat(job.Path("second-line.db").c_str(), &st), 0);
}

// Only the password goes: the quotes around a value that holds one stay, so
// the log shows the string that was used.
TEST(Run, MaskingKeepsEverythingButThePassword) {
  struct {
    const char* connection_string;
    const char* logged;
  } cases[] = {
      {"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=Qz7Kp9\";User ID=u",
       "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=********\";User ID=u"},
      {"Provider=MSDASQL;Extended Properties='DSN=x;PWD={Qz7;''Kp9}';User ID=u",
       "Provider=MSDASQL;Extended Properties='DSN=x;PWD=********';User ID=u"},
      {"DSN=x;Extended={UID=u;PWD={Qz7Kp9}}};Timeout=5",
       "DSN=x;Extended={UID=u;PWD=********};Timeout=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection_string);
    TJob job;
    job.Write("cnstring.txt", c.connection_string);
    job.Write("cmds.txt", "");
    ASSERT_EQ(job.Run().exit_code, 0);
    TLines lines = job.LogLines();
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines[6], c.logged);
    EXPECT_EQ(job.LogBytes().find("Kp9"), std::string::npos);
  }
}

TEST(Run, StatementsAreListedAndRunAsTheFileSplitsThem) {
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("a.db"));
  job.Write("cmds.txt",
            "\xEF\xBB\xBF"
            "CREATE TABLE t(a);\nINSERT INTO t\nVALUES (1); INSERT INTO t VALUES (2);\nSELECT\n* "
            "FROM t;\nleft over\n");
  ASSERT_EQ(job.Run().exit_code, 0);
  TLines statements = {"CREATE TABLE t(a);", "INSERT INTO tVALUES (1); INSERT INTO t VALUES (2);",
                       "SELECT* FROM t;"};
  TLines lines = job.LogLines();
  ASSERT_GT(lines.size(), 8u);
  TLines listing(lines.begin() + 8, lines.begin() + 8 + 3 + 5 * 3);
  EXPECT_TRUE(LinesMatch(listing, Listing(statements)));
}

// What stands in the job folder under an input file's name: a device is a
// link to /dev/zero, which would be read for ever.
enum TEntry { kNone, kFile, kFolder, kDevice };

struct InputFailure {
  const char* name;
  TEntry cnstring, cmds;
  size_t log_lines;
  const char* message;
  const char* file;  // the one the report names
};

void PrintTo(const InputFailure& failure, std::ostream* os) {
  *os << failure.name;
}

std::string RegexEscaped(const std::string& text);
// A file of the job folder as the program names it.
std::string FileText(const TJob& job, const std::string& name);

class InputFailures : public ::testing::TestWithParam<InputFailure> {};

// The failure report as it always was, then a line naming the file.
TEST_P(InputFailures, EndTheRunWithTheFailureReport) {
  const InputFailure& c = GetParam();
  TJob job;
  auto make = [&job](const char* name, TEntry entry, const char* content) {
    if (entry == kFile) job.Write(name, content);
    if (entry == kFolder) mkdir(job.Path(name).c_str(), 0755);
    if (entry == kDevice) {
      ASSERT_EQ(symlink("/dev/zero", job.Path(name).c_str()), 0);
    }
  };
  make("cnstring.txt", c.cnstring, kSqlite);
  make("cmds.txt", c.cmds, "SELECT 1;\n");
  TRun run = job.Wait(job.Start(), 10);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(ErrText(std::string("Application Error\n"
                                              "Exception EInOutError in "
                                              "module ") +
                                  ModulePattern() + " at [0-9A-F]{8}\\.\n" + c.message + "\n" +
                                  RegexEscaped("File: " + FileText(job, c.file)) + "\n"))))
      << run.err;
  TLines lines = job.LogLines();
  EXPECT_EQ(lines.size(), c.log_lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Korvelin Loaded..."));
}

INSTANTIATE_TEST_SUITE_P(
    Run, InputFailures,
    ::testing::Values(
        InputFailure{"MissingConnectionFile", kNone, kFile, 1, "File not found\\.", "cnstring.txt"},
        InputFailure{"MissingStatementFile", kFile, kNone, 8, "File not found\\.", "cmds.txt"},
        InputFailure{"StatementFileIsAFolder", kFile, kFolder, 8, "File access denied\\.",
                     "cmds.txt"},
        InputFailure{"ConnectionFileIsAFolderAndNoStatementFile", kFolder, kNone, 1,
                     "File access denied\\.", "cnstring.txt"},
        InputFailure{"StatementFileIsADevice", kFile, kDevice, 8,
                     "The input is a device, not a file\\.", "cmds.txt"},
        InputFailure{"ConnectionFileIsADevice", kDevice, kFile, 1,
                     "The input is a device, not a file\\.", "cnstring.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO is read as a file, to the end its writer gives.
TEST(Run, StatementFileThatIsAFifoIsRead) {
  KORVELIN_LINUX_ONLY("a FIFO in a job folder is a Linux thing");
  TJob job;
  job.Write("cnstring.txt", "");
  ASSERT_EQ(mkfifo(job.Path("cmds.txt").c_str(), 0644), 0);
  // The writer is there before the run opens the FIFO, and leaves once the
  // run has taken what it wrote.
  const int writer = open(job.Path("cmds.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "SELECT 1;\n", 10), 10);
  pid_t pid = job.Start();
  int pending = 1;
  for (int i = 0; i < 1000 && pending > 0; ++i) {
    usleep(10'000);
    ASSERT_EQ(ioctl(writer, FIONREAD, &pending), 0);
  }
  close(writer);
  TRun run = job.Wait(pid, 20);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(LinesMatch(job.LogLines(), Head("") + Listing({"SELECT 1;"}) + RunningHeader() +
                                             Failed(1, "Missing Connection or ConnectionString") +
                                             Tail()));
}

// An input file that another program holds open for writing: Windows opens
// the inputs with read sharing only and refuses it, which ends the run with
// the system's error number; Linux reads it.
TEST(Run, StatementFileHeldOpenByAnotherProgram) {
  TJob job;
  job.Write("cnstring.txt", "");
  job.Write("cmds.txt", "SELECT 1;\n");
  THeldFile holder(job.Path("cmds.txt"));
  TRun run = job.Run();
  if (kWindows) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex(ErrText("Application Error\nException EInOutError in module " +
                                    ModulePattern() + " at [0-9A-F]{8}\\.\nI/O error 32\\.\n" +
                                    RegexEscaped("File: " + FileText(job, "cmds.txt")) + "\n"))))
        << run.err;
    EXPECT_EQ(job.LogLines().size(), 8u);
  } else {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(LinesMatch(job.LogLines(), Head("") + Listing({"SELECT 1;"}) + RunningHeader() +
                                               Failed(1, "Missing Connection or ConnectionString") +
                                               Tail()));
  }
}

// A machine without the ODBC driver manager: the program still starts and
// says so, instead of the loader refusing to start it.
TEST(Run, MissingDriverManagerEndsTheRunWithTheFailureReport) {
  KORVELIN_LINUX_ONLY("odbc32 is part of Windows");
  if (geteuid() != 0) GTEST_SKIP() << "hiding the library needs a mount namespace (root)";
  TJob job;
  job.Write("cnstring.txt", kSqlite);
  job.Write("cmds.txt", "SELECT 1;\n");
  // Every copy of the library the loader could find is covered by an empty
  // file, in a mount namespace of the program's own.
  const std::string hide =
      "for f in $(ldconfig -p | sed -n 's/^.*libodbc\\.so[.0-9]* .*=> //p'); do "
      "mount --bind /dev/null \"$(readlink -f \"$f\")\" || exit 99; done; ";
  int status = -1;
  std::string err =
      Shell("unshare -m sh -c " + ShellQuote(hide + "cd / && LC_ALL=C exec " +
                                             ShellQuote(job.Path("korvelin")) + " 2>&1 >/dev/null"),
            &status);
  ASSERT_NE(status, 99) << "could not hide the library";
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(std::regex_match(
      err + "\n", std::regex("Application Error\nException Exception in module korvelin at "
                             "[0-9A-F]{8}\\.\nError creating object\\.  Please verify that the "
                             "ODBC driver manager has been properly installed\\.\n")))
      << err;
  struct stat st {};
  EXPECT_NE(stat(job.Path("Korvelin.log").c_str(), &st), 0) << "the failure comes before the log";
}

TEST(Run, SampleFilesShowTheTemplateMessageRunNothingAndFail) {
  TJob job;
  std::string folder =
      std::string(KORVELIN_BINARY).substr(0, std::string(KORVELIN_BINARY).rfind('/'));
  // The sample names this platform's SQLite driver and a database by its
  // absolute path. Run here, it names a database in the job folder, through
  // the driver installed here, so that a connection would show.
  const std::string sample = ReadFile(folder + "/cnstring.txt");
  const std::string named =
      kWindows ? "Driver={SQLite3 ODBC Driver};Database=C:\\" : "Driver=SQLite3;Database=/";
  EXPECT_TRUE(sample.starts_with(named)) << sample;
  EXPECT_TRUE(sample.ends_with(".db\r\n")) << sample;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("sample.db") + "\r\n");
  job.Write("cmds.txt", ReadFile(folder + "/cmds.txt"));
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0);
  const std::string message =
      "Korvelin\nPlease edit the CnString.txt and cmds.txt before you use Korvelin!\n";
  EXPECT_EQ(run.err, ErrText(message + message));
  // Nothing ran: an unattended log must not read as a success.
  TLines lines = job.LogLines();
  const std::string failure = "Please edit the CnString.txt and cmds.txt before you use Korvelin!";
  ASSERT_GE(lines.size(), 16u);
  EXPECT_TRUE(LinesMatch(TLines(lines.end() - 16, lines.end()),
                         Failed(1, failure) + Failed(2, failure) + Tail()));
  struct stat st {};
  EXPECT_NE(stat(job.Path("sample.db").c_str(), &st), 0) << "nothing may connect";
}

TEST(Run, ConnectionFailuresAreClearPerStatement) {
  struct {
    const char* connection_string;
    const char* pattern;
  } cases[] = {
      {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x",
       "Provider cannot be found. It may not be properly installed"},
      {"Driver=NoSuchDriver;Database=x", "~\\[unixODBC\\]\\[Driver Manager\\].*NoSuchDriver.*"},
      {"DSN=no_such_dsn", "~\\[unixODBC\\]\\[Driver Manager\\]Data source name not found.*"},
  };
  for (const auto& c : cases) {
    TJob job;
    job.Write("cnstring.txt", c.connection_string);
    job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(LinesMatch(job.LogLines(), Head(c.connection_string) +
                                               Listing({"SELECT 1;", "SELECT 2;"}) +
                                               RunningHeader() + Failed(1, c.pattern) +
                                               Failed(2, c.pattern) + Tail()));
  }
}

// Where the program lies as it was started: one binary linked into many job
// folders serves each of them; a copy or a hard link is a program of its own
// folder; started from an open file, which names no folder, it falls back to
// the file itself.
TEST(Run, JobFolderIsTheFolderTheProgramWasStartedFrom) {
  KORVELIN_LINUX_ONLY("links and starts from an open file; Windows names the module's own file");
  enum TPlace { kCopy, kSymlink, kSymlinkToSymlink, kHardLink };
  enum TStart { kAbsolute, kRelative, kFromFd, kFromFdClosedOnExec };
  struct {
    const char* name;
    TPlace place;
    TStart start;
  } cases[] = {
      {"symbolic link", kSymlink, kAbsolute},
      {"symbolic link to a symbolic link", kSymlinkToSymlink, kAbsolute},
      {"symbolic link started by a relative path", kSymlink, kRelative},
      {"hard link", kHardLink, kAbsolute},
      {"copy started by a relative path", kCopy, kRelative},
      {"open file", kCopy, kFromFd},
      {"open file closed on exec", kCopy, kFromFdClosedOnExec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `elsewhere` holds the real file and no input files.
    TJob elsewhere, job;
    const std::string real = elsewhere.Path("korvelin"), program = job.Path("korvelin");
    if (c.place != kCopy) {
      ASSERT_EQ(unlink(program.c_str()), 0);
    }
    if (c.place == kSymlink) {
      ASSERT_EQ(symlink(real.c_str(), program.c_str()), 0);
    }
    if (c.place == kSymlinkToSymlink) {
      ASSERT_EQ(symlink(real.c_str(), elsewhere.Path("k2").c_str()), 0);
      ASSERT_EQ(symlink(elsewhere.Path("k2").c_str(), program.c_str()), 0);
    }
    if (c.place == kHardLink) {
      ASSERT_EQ(link(real.c_str(), program.c_str()), 0);
    }
    job.Write("cnstring.txt", "");
    job.Write("cmds.txt", "SELECT 1;\n");

    int status = -1;
    if (c.start == kAbsolute) {
      status = job.Run().exit_code;
    } else if (c.start == kRelative) {
      Shell("cd " + ShellQuote(job.Dir()) + " && LC_ALL=C ./korvelin </dev/null >/dev/null 2>&1",
            &status);
    } else {
      pid_t pid = fork();
      if (pid == 0) {
        int fd = open(program.c_str(), O_RDONLY | (c.start == kFromFdClosedOnExec ? O_CLOEXEC : 0));
        char name[] = "korvelin", locale[] = "LC_ALL=C";
        char* argv[] = {name, nullptr};
        char* envp[] = {locale, nullptr};
        if (fd >= 0 && chdir("/") == 0) fexecve(fd, argv, envp);
        _exit(127);
      }
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(LinesMatch(job.LogLines(), Head("") + Listing({"SELECT 1;"}) + RunningHeader() +
                                               Failed(1, "Missing Connection or ConnectionString") +
                                               Tail()));
    EXPECT_EQ(elsewhere.LogBytes(), "");
  }
}

// A job folder whose name holds characters outside every ANSI code page
// still finds its files and keeps its log there. (The database lies
// elsewhere: the connection string is ANSI text. The locale is a UTF-8 one:
// Wine reads the Unix path of the program in the locale's character set.)
TEST(Run, JobFolderNameOutsideTheAnsiCodePage) {
  TJob job(
      "j\xC3\xB6"
      "b \xE2\x82\xAC \xE4\xB8\xAD"),
      elsewhere;
  const std::string cs = "Driver=SQLite3;Database=" + elsewhere.Path("t.db");
  job.Write("cnstring.txt", cs);
  job.Write("cmds.txt", "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (7);\n");
  TRun run = job.Run({"LC_ALL=C.UTF-8"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(LinesMatch(
      job.LogLines(), Head(cs) + Listing({"CREATE TABLE t (a INT);", "INSERT INTO t VALUES (7);"}) +
                          RunningHeader() + Ok(1) + Ok(2) + Tail()));
  EXPECT_EQ(Shell("sqlite3 " + ShellQuote(elsewhere.Path("t.db")) + " 'SELECT a FROM t'"), "7");
}

std::string RegexEscaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, "\\$&");
}

// The job folder as the program names it: on Windows the DOS path that Wine
// gives the exe.
std::string FolderText(const TJob& job) {
  std::string folder = (kWindows ? "Z:" : "") + job.Dir() + "/";
  if (kWindows) std::replace(folder.begin(), folder.end(), '/', '\\');
  return folder;
}

std::string FileText(const TJob& job, const std::string& name) {
  return FolderText(job) + name;
}

std::string Entries(const std::string& dir) {
  return Shell("ls -A " + ShellQuote(dir));
}

// A folder that holds neither input file is no job: typed at a prompt, the
// program would lie in a system folder. It creates nothing there, and its
// report names the folder and how a job is set up.
TEST(Run, FolderWithNeitherInputFileIsNoJobAndGetsNoLog) {
  struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
  } cases[] = {
      {"nothing but the program", {}},
      {"an old log, which stays as it is", {{"Korvelin.log", "old\r\n"}}},
      {"files of other names", {{"cnstring.txt.bak", "x"}, {"CMDS", "SELECT 1;\n"}}},
  };
  const std::string hint =
      kWindows ? "Set up a job as a folder holding the two files and a copy of korvelin.exe, and "
                 "start that copy."
               : "Set up a job as a folder holding the two files and a link named korvelin to "
                 "the program, and start that link by its path (see man korvelin).";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJob job;
    for (const auto& [name, bytes] : c.files) job.Write(name, bytes);
    const std::string before = Entries(job.Dir());
    const std::string report = "Application Error\nException Exception in module " +
                               ModulePattern() + " at [0-9A-F]{8}\\.\n" +
                               RegexEscaped("No job folder: " + FolderText(job) +
                                            " holds neither cnstring.txt nor cmds.txt. " + hint) +
                               "\n";
    TRun run = job.Run({"LC_ALL=C"}, {"--all"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(ErrText(report)))) << run.err;
    EXPECT_EQ(Entries(job.Dir()), before);
    if (!c.files.empty() && std::string(c.files[0].first) == "Korvelin.log") {
      EXPECT_EQ(job.LogBytes(), "old\r\n");
    }
    if (kWindows) continue;
    // Typed at a prompt, found through PATH.
    int status = -1;
    const std::string err =
        Shell("cd / && PATH=" + ShellQuote(job.Dir()) + ":/usr/bin:/bin LC_ALL=C korvelin --all " +
                  "</dev/null 2>&1 >/dev/null",
              &status);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(std::regex_match(err + "\n", std::regex(report))) << err;
    EXPECT_EQ(Entries(job.Dir()), before);
  }
}

// A log that cannot be written stops nothing, but the run says so once on
// standard error, with the system's reason, and does all its work.
TEST(Run, LogThatCannotBeWrittenIsToldOnceOnStandardError) {
  enum TBreak { kLogIsAFolder, kFullDevice, kPipeWithoutReader, kFolderNotTheUsers };
  struct {
    const char* name;
    TBreak how;
    const char* reason;  // on Linux; Windows words it its own way
  } cases[] = {
      {"the log is a folder", kLogIsAFolder, "Is a directory"},
      {"every write fails", kFullDevice, "No space left on device"},
      {"the log is a named pipe that nobody reads", kPipeWithoutReader,
       "No such device or address"},
      {"the job folder may not be written by the user", kFolderNotTheUsers, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kWindows && c.how != kLogIsAFolder) continue;  // Linux devices, pipes and users
    TJob job, elsewhere;
    // The database lies in a folder that anybody may write.
    ASSERT_EQ(chmod(elsewhere.Dir().c_str(), 0777), 0);
    const std::string db = elsewhere.Path("t.db");
    job.Write("cnstring.txt", "Driver=SQLite3;Database=" + db);
    job.Write("cmds.txt",
              "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n");
    TRun run;
    const std::string log = job.Path("Korvelin.log");
    switch (c.how) {
      case kLogIsAFolder:
        ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
        break;
      case kFullDevice:
        ASSERT_EQ(symlink("/dev/full", log.c_str()), 0);
        break;
      case kPipeWithoutReader:
        ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
        break;
      case kFolderNotTheUsers:
        break;
    }
    if (c.how == kFolderNotTheUsers) {
      // As cron or a unit with User= runs it: root runs it as nobody, in a
      // folder that only root may write; any other user loses the right to
      // write the folder.
      ASSERT_EQ(chmod(job.Dir().c_str(), geteuid() == 0 ? 0755 : 0555), 0);
      const std::string as =
          geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
      run.err = Shell(
          "cd / && LC_ALL=C " + as + ShellQuote(job.Program()) + " </dev/null 2>&1 >/dev/null",
          &run.exit_code);
      run.err += "\n";  // Shell drops the last line feed
      chmod(job.Dir().c_str(), 0755);
    } else {
      run = job.Wait(job.Start(), 60);
    }
    EXPECT_EQ(run.exit_code, 0);
    if (kWindows) {
      EXPECT_TRUE(
          std::regex_match(run.err, std::regex("Korvelin\\.log cannot be written: [^\r\n]+\r\n")))
          << run.err;
    } else {
      EXPECT_EQ(run.err, std::string("Korvelin.log cannot be written: ") + c.reason + "\n");
    }
    EXPECT_EQ(Shell("sqlite3 " + ShellQuote(db) + " 'SELECT COUNT(*) FROM t'"), "2");
  }
}

// An editor's byte-order mark at the start of either file is dropped; one
// anywhere else is kept as it stands.
TEST(Run, ByteOrderMarkAtTheStartOfAnInputFileIsDropped) {
  const std::string bom = "\xEF\xBB\xBF";
  for (const char* file : {"cnstring.txt", "cmds.txt", "both"}) {
    SCOPED_TRACE(file);
    TJob job;
    const std::string cs = "Driver=SQLite3;Database=" + job.Path("t.db");
    const bool on_cs = std::string(file) != "cmds.txt",
               on_cmds = std::string(file) != "cnstring.txt";
    job.Write("cnstring.txt", (on_cs ? bom : "") + cs + "\r\n");
    job.Write("cmds.txt", (on_cmds ? bom : "") +
                              "CREATE TABLE t (a TEXT);\r\nINSERT INTO t VALUES ('" + bom +
                              "x');\r\n");
    TRun run = job.Run();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // On Windows the mark makes cmds.txt UTF-8, converted to the ANSI code
    // page, which has no U+FEFF: the later mark becomes "?" there.
    const bool lost = kWindows && on_cmds;
    EXPECT_TRUE(LinesMatch(job.LogLines(),
                           Head(cs) +
                               Listing({"CREATE TABLE t (a TEXT);",
                                        "INSERT INTO t VALUES ('" + (lost ? "?" : bom) + "x');"}) +
                               RunningHeader() + Ok(1) + Ok(2) + Tail()));
    EXPECT_EQ(Shell("sqlite3 " + ShellQuote(job.Path("t.db")) + " 'SELECT hex(a) FROM t'"),
              lost ? "3F78" : "EFBBBF78");
  }
}

// The mark also says that the file is UTF-8: its text reaches the database
// as written also where the program's text is not UTF-8 (the ANSI code page
// on Windows, 1252 here; a Latin-1 locale on Linux), and the log holds it in
// the program's text. On Windows a character that the code page lacks
// becomes "?". Without the mark the bytes are the program's text as always.
TEST(Run, FileWithAByteOrderMarkIsReadAsUtf8) {
  struct {
    const char* locale;
    bool linux_only;
    const char* in_the_log;  // how the program's text writes "café"
  } cases[] = {
      // Under Wine the SQLite3 driver takes its text through the Unix
      // locale's character set, which must hold it (see README).
      {"C.UTF-8", false, kWindows ? "caf\xE9" : "caf\xC3\xA9"},
      {"de_DE.ISO-8859-1", true, "caf\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    if (kWindows && c.linux_only) continue;
    for (bool mark : {true, false}) {
      SCOPED_TRACE(mark ? "with the mark" : "without");
      TJob job;
      const std::string cs = "Driver=SQLite3;Database=" + job.Path("t.db");
      job.Write("cnstring.txt", cs);
      // Without the mark the file is in the program's text already.
      const std::string cafe = mark ? "caf\xC3\xA9" : c.in_the_log;
      job.Write("cmds.txt", std::string(mark ? "\xEF\xBB\xBF" : "") +
                                "CREATE TABLE t (n INT, a TEXT);\nINSERT INTO t VALUES (1, '" +
                                cafe + "');\n" +
                                (mark ? "INSERT INTO t VALUES (2, '\xE4\xB8\xAD');\n" : ""));
      TRun run = job.Run({std::string("LC_ALL=") + c.locale});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      TLines lines = job.LogLines();
      ASSERT_GE(lines.size(), 21u);
      EXPECT_EQ(lines[14], "CREATE TABLE t (n INT, a TEXT);");
      EXPECT_EQ(lines[19], std::string("INSERT INTO t VALUES (1, '") + c.in_the_log + "');");
      std::string expected = "1\t636166C3A9";
      // U+4E2D: kept on Linux; on Windows outside code page 1252.
      if (mark && (kWindows || std::string(c.locale) == "C.UTF-8")) {
        expected += kWindows ? "\n2\t3F" : "\n2\tE4B8AD";
      }
      if (mark && std::string(c.locale) != "C.UTF-8" && !kWindows) {
        // Outside Latin-1: its bytes are kept as the locale's text, as for
        // any text that does not convert.
        expected += "\n2\tC3A4C2B8C2AD";
      }
      EXPECT_EQ(Shell("sqlite3 -separator '\t' " + ShellQuote(job.Path("t.db")) +
                      " 'SELECT n, hex(a) FROM t ORDER BY n'"),
                expected);
    }
  }
}

// One run of a job at a time: a second start during a run touches nothing
// and names the running process; the lock goes with a killed run, so the
// next start runs as ever.
TEST(Run, StartDuringARunOfTheSameJobRunsNothingAndAKilledRunBlocksNothing) {
  TJob job;
  job.Write("cnstring.txt", MakeDatabase("SQLite")->ConnectionString(job));
  // Far longer than the test lets it run: the run is killed inside it.
  job.Write("cmds.txt",
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000)\n"
            "SELECT count(*) FROM c;\n");
  const pid_t first = job.Start();
  ASSERT_TRUE(job.LogReaches("--- Start #1")) << job.LogBytes();
  const std::string log = job.LogBytes();
  // The first run's database file may come as it connects, just after its
  // start line: what the second start must leave alone is all the rest.
  auto entries_but_the_database = [&job] {
    return Shell("ls -A " + ShellQuote(job.Dir()) + " | grep -v '\\.db'");
  };
  const std::string entries = entries_but_the_database();

  TRun second = job.Wait(job.Start(), 60);
  EXPECT_EQ(second.exit_code, 1);
  // Under Wine the holder is named by its Windows process id.
  const std::string holder = kWindows ? "[0-9]+" : std::to_string(first);
  EXPECT_TRUE(std::regex_match(
      second.err,
      std::regex(ErrText(
          "Application Error\nException Exception in module " + ModulePattern() +
          " at [0-9A-F]{8}\\.\n" +
          RegexEscaped("A run of the job in " + FolderText(job) + " is going on (process ") +
          holder + RegexEscaped(", which holds Korvelin.lock); this start runs nothing.") + "\n"))))
      << second.err;
  EXPECT_EQ(job.LogBytes(), log);
  EXPECT_EQ(entries_but_the_database(), entries);

  kill(first, SIGKILL);
  job.Wait(first, 60);
  job.Write("cmds.txt", "SELECT 1;\n");
  TRun next = job.Wait(job.Start(), 60);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(LinesMatch(job.LogLines(), Head(MakeDatabase("SQLite")->ConnectionString(job)) +
                                             Listing({"SELECT 1;"}) + RunningHeader() + Ok(1) +
                                             Tail()));
}

}  // namespace
}  // namespace korvelin::test
