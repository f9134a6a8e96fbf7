// The program end to end without a database server: the run's frame, the
// input files, and the failures that end a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
  TLines statements = {
      "\xEF\xBB\xBF"
      "CREATE TABLE t(a);",
      "INSERT INTO tVALUES (1); INSERT INTO t VALUES (2);", "SELECT* FROM t;"};
  TLines lines = job.LogLines();
  ASSERT_GT(lines.size(), 8u);
  TLines listing(lines.begin() + 8, lines.begin() + 8 + 3 + 5 * 3);
  EXPECT_TRUE(LinesMatch(listing, Listing(statements)));
}

struct InputFailure {
  const char* name;
  bool has_cnstring;
  bool cmds_is_folder;
  size_t log_lines;
  const char* message;
};

void PrintTo(const InputFailure& failure, std::ostream* os) {
  *os << failure.name;
}

class InputFailures : public ::testing::TestWithParam<InputFailure> {};

TEST_P(InputFailures, EndTheRunWithTheFailureReport) {
  const InputFailure& c = GetParam();
  TJob job;
  if (c.has_cnstring) job.Write("cnstring.txt", kSqlite);
  if (c.cmds_is_folder) mkdir(job.Path("cmds.txt").c_str(), 0755);
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(ErrText(std::string("Application Error\n"
                                              "Exception EInOutError in "
                                              "module ") +
                                  ModulePattern() + " at [0-9A-F]{8}\\.\n" + c.message + "\n"))))
      << run.err;
  TLines lines = job.LogLines();
  EXPECT_EQ(lines.size(), c.log_lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Korvelin Loaded..."));
}

INSTANTIATE_TEST_SUITE_P(
    Run, InputFailures,
    ::testing::Values(InputFailure{"MissingConnectionFile", false, false, 1, "File not found\\."},
                      InputFailure{"MissingStatementFile", true, false, 8, "File not found\\."},
                      InputFailure{"StatementFileIsAFolder", true, true, 8,
                                   "File access denied\\."}),
    [](const auto& info) { return std::string(info.param.name); });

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
                                    ModulePattern() + " at [0-9A-F]{8}\\.\nI/O error 32\\.\n"))))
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
  job.Write("cnstring.txt", ReadFile(folder + "/cnstring.txt"));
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
  EXPECT_NE(stat(job.Path("korvelin-sample.db").c_str(), &st), 0) << "nothing may connect";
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

}  // namespace
}  // namespace korvelin::test
