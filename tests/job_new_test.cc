// korvelin-job new end to end: the real tool, installed beside the real
// program, makes a job folder; the job is checked by the tool, run by the
// program it was given and its log read back, as a new user would go on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/job.h"
#include "tests/job_tool.h"

namespace korvelin::test {
namespace {

constexpr const char* kToolName = kWindows ? "korvelin-job.exe" : "korvelin-job";

// korvelin-job installed beside korvelin, as the package and the Windows
// archive have them: TJob's folder holds the program, and the tool is
// copied in beside it. Jobs are made in a folder beside that one.
struct TInstalled {
  TJob bin{"bin"};
  TInstalled() {
    const std::string copy =
        "cp " + ShellQuote(KORVELIN_JOB_BINARY) + " " + ShellQuote(bin.Path(kToolName));
    if (std::system(copy.c_str()) != 0) ADD_FAILURE() << "could not copy the tool";
  }
  std::string Tool() const { return bin.Path(kToolName); }
  // A job folder that does not exist yet, two levels below the temporary one.
  std::string JobDir(const std::string& name) const {
    return bin.Dir().substr(0, bin.Dir().rfind('/')) + "/jobs/" + name;
  }
  TTool New(const std::string& args) const { return RunToolAt(Tool(), bin, "new " + args); }
  TTool Tool(const std::string& args) const { return RunToolAt(Tool(), bin, args); }
};

std::string JobFile(const std::string& dir, const std::string& name) {
  return ReadFile(dir + "/" + name);
}

// The made job's program, started as a scheduler starts it: by its full
// path, from another folder.
TRun RunMadeJob(const std::string& dir) {
  TRun run;
  const std::string program = dir + (kWindows ? "/korvelin.exe" : "/korvelin");
  std::string runner;
#ifdef KORVELIN_RUNNER
  runner = ShellQuote(KORVELIN_RUNNER) + " ";
#endif
  const int lock = LockWineLocale({"LC_ALL=C"});
  run.out = Shell("cd / && LC_ALL=C " + runner + ShellQuote(program) + " 2>&1", &run.exit_code);
  if (lock >= 0) close(lock);
  return run;
}

// Under Wine the program's odbc32 hands the connection string to the host's
// unixODBC and its SQLite driver, which reads the database path as a Linux
// path: the Z: path that the tool wrote for Windows is given in the Linux
// form for that run, and the rest of the line is kept.
void ForWinesOdbc(const std::string& dir) {
  if (!kWindows) return;
  std::string line = JobFile(dir, "cnstring.txt");
  const std::string windows_path = ToolPath(dir) + "\\data.db";
  const size_t at = line.find(windows_path);
  ASSERT_NE(at, std::string::npos) << line;
  line.replace(at, windows_path.size(), dir + "/data.db");
  std::ofstream(dir + "/cnstring.txt", std::ios::binary | std::ios::trunc) << line;
}

TEST(JobNew, MakesASqliteJobThatChecksCleanAndRuns) {
  TInstalled installed;
  const std::string dir = installed.JobDir("nightly");
  TTool t = installed.New(ShellQuote(ToolPath(dir)));
  ASSERT_EQ(t.exit_code, 0) << t.out << t.err;
  const std::string program = dir + (kWindows ? "/korvelin.exe" : "/korvelin");
  EXPECT_TRUE(LinesMatch(
      Lines(t.out),
      {program + (kWindows ? " (a copy of " : " (a link to ") + installed.bin.Program() + ")",
       dir + "/cnstring.txt", dir + "/cmds.txt", dir + "/README.txt",
       "next: read " + dir + "/README.txt, then korvelin-job check " + dir}))
      << t.err;
  EXPECT_EQ(t.err, "");

  // The program: a link to the installed one (Windows: a copy of it).
  struct stat st {};
  ASSERT_EQ(lstat(program.c_str(), &st), 0);
  if (kWindows) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(program), ReadFile(installed.bin.Program()));
  } else {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[4096] = {};
    ASSERT_GT(readlink(program.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), installed.bin.Program());
  }
  // cnstring.txt: the full path of the database in the job folder, for the
  // owner's eyes only (on Windows the folder's ACL decides).
  const std::string eol = kWindows ? "\r\n" : "\n";
  const std::string cnstring = JobFile(dir, "cnstring.txt");
  if (kWindows) {
    // The driver is the one Wine's driver manager lists for SQLite.
    EXPECT_TRUE(cnstring.starts_with("Driver=") && cnstring.find("SQLite3") != std::string::npos &&
                cnstring.ends_with(";Database=" + ToolPath(dir) + "\\data.db\r\n"))
        << cnstring;
  } else {
    EXPECT_EQ(cnstring, "Driver=SQLite3;Database=" + dir + "/data.db\n");
    ASSERT_EQ(stat((dir + "/cnstring.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(JobFile(dir, "cmds.txt"),
            "CREATE TABLE IF NOT EXISTS korvelin_runs (ran_at TEXT NOT NULL);" + eol +
                "INSERT INTO korvelin_runs VALUES (datetime('now'));" + eol);
  EXPECT_NE(JobFile(dir, "README.txt").find("korvelin-job check " + ToolPath(dir) + eol),
            std::string::npos)
      << JobFile(dir, "README.txt");

  // The next steps a new user takes: check, run, read the log.
  TTool check = installed.Tool("check " + ShellQuote(ToolPath(dir)));
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, dir + "/cmds.txt: note: read as sqlite SQL (from the driver)");
  ForWinesOdbc(dir);
  TRun run = RunMadeJob(dir);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "");
  TTool log = installed.Tool("log " + ShellQuote(ToolPath(dir)));
  EXPECT_EQ(log.exit_code, 0) << log.out << log.err;
  EXPECT_NE(log.out.find(dir + "/Korvelin.log: 2 of 2 statement(s) ran, 0 failed"),
            std::string::npos)
      << log.out;
  EXPECT_EQ(stat((dir + "/data.db").c_str(), &st), 0) << "the run made no data.db";
  // What the sample did can be seen in the database, as its README says.
  EXPECT_EQ(
      Shell("sqlite3 " + ShellQuote(dir + "/data.db") + " 'SELECT count(*) FROM korvelin_runs;'"),
      "1");
}

// A folder named relative to the working one is made there, and the files
// name it by its full path: the run's driver reads the database path
// against the run's own working folder, which is another.
TEST(JobNew, ARelativeFolderIsNamedByItsFullPath) {
  TInstalled installed;
  const std::string root = installed.JobDir("");
  ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(root)).c_str()), 0);
  TTool t = RunToolAt(installed.Tool(), installed.bin, "new nightly",
                      "-C " + ShellQuote(root) + " LC_ALL=C");
  ASSERT_EQ(t.exit_code, 0) << t.out << t.err;
  const std::string dir = root + "nightly";
  EXPECT_NE(JobFile(dir, "cnstring.txt")
                .find(";Database=" + ToolPath(dir) + (kWindows ? "\\" : "/") + "data.db"),
            std::string::npos)
      << JobFile(dir, "cnstring.txt");
  EXPECT_NE(t.out.find("korvelin-job check " + dir), std::string::npos) << t.out;
}

// The server drivers get placeholders, which the check names, and nothing
// else it would warn of; with the placeholders replaced by a real server's login, the
// statement runs there.
TEST(JobNew, ServerJobsCheckCleanlyAndRunOnceTheirPlaceholdersAreFilledIn) {
  struct {
    const char* driver;
    const char* env_prefix;  // the test server's, when there is one
    const char* port;
  } const cases[] = {
      {"postgres", "PG", "5432"}, {"mariadb", "MY", "3306"}, {"sqlserver", nullptr, nullptr}};
  TInstalled installed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver);
    const std::string dir = installed.JobDir(c.driver);
    TTool t = installed.New("--driver " + std::string(c.driver) + " " + ShellQuote(ToolPath(dir)));
    ASSERT_EQ(t.exit_code, 0) << t.out << t.err;
    std::string cnstring = JobFile(dir, "cnstring.txt");
    for (const char* placeholder : {"<server>", "<database>", "<user>", "<password>"}) {
      EXPECT_NE(cnstring.find(placeholder), std::string::npos) << cnstring;
    }
    // check names the placeholders, and nothing else but notes.
    TTool check = installed.Tool("check " + ShellQuote(ToolPath(dir)));
    EXPECT_EQ(check.exit_code, 1) << check.out << check.err;
    EXPECT_NE(check.out.find("error: still holds the placeholders of korvelin-job new"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("warning:"), std::string::npos) << check.out;
    if (c.env_prefix == nullptr) {
      EXPECT_NE(check.out.find("a SQL Server provider: the run connects through the driver"),
                std::string::npos)
          << check.out;
      continue;
    }
    const std::string prefix = std::string("KORVELIN_") + c.env_prefix + "_";
    if (std::getenv((prefix + "PORT").c_str()) == nullptr) continue;  // no server started
    const auto fill = [&](const std::string& from, const char* what) {
      const size_t at = cnstring.find(from);
      ASSERT_NE(at, std::string::npos) << cnstring;
      cnstring.replace(at, from.size(), RequireEnv((prefix + what).c_str()));
    };
    fill("<server>", "HOST");
    fill(c.port, "PORT");
    fill("<database>", "DATABASE");
    fill("<user>", "USER");
    fill("<password>", "PASSWORD");
    std::ofstream(dir + "/cnstring.txt", std::ios::binary | std::ios::trunc) << cnstring;
    TTool filled = installed.Tool("check " + ShellQuote(ToolPath(dir)));
    EXPECT_EQ(filled.exit_code, 0) << filled.out << filled.err;
    EXPECT_EQ(RunMadeJob(dir).exit_code, 0);
    TTool log = installed.Tool("log " + ShellQuote(ToolPath(dir)));
    EXPECT_EQ(log.exit_code, 0) << log.out << log.err;
    EXPECT_NE(log.out.find(": 2 of 2 statement(s) ran, 0 failed"), std::string::npos) << log.out;
  }
}

// Not one file is written where any file of a job exists already.
TEST(JobNew, RefusesToOverwriteAnyFileOfAJob) {
  TInstalled installed;
  const std::string dir = installed.JobDir("nightly");
  ASSERT_EQ(installed.New(ShellQuote(ToolPath(dir))).exit_code, 0);
  std::ofstream(dir + "/cmds.txt", std::ios::binary | std::ios::trunc) << "SELECT 42;\n";
  TTool t = installed.New("--driver postgres " + ShellQuote(ToolPath(dir)));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_NE(t.err.find(std::string(": new: ") + dir + " holds " +
                       (kWindows ? "korvelin.exe" : "korvelin") +
                       ", cnstring.txt, cmds.txt, README.txt already: nothing written"),
            std::string::npos)
      << t.err;
  EXPECT_EQ(JobFile(dir, "cmds.txt"), "SELECT 42;\n");
  EXPECT_EQ(JobFile(dir, "cnstring.txt").find("PostgreSQL"), std::string::npos);

  // One file of a job is enough: the others are not made either.
  const std::string other = installed.JobDir("other");
  ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(other)).c_str()), 0);
  std::ofstream(other + "/cnstring.txt") << "DSN=mine\n";
  t = installed.New(ShellQuote(ToolPath(other)));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find(" holds cnstring.txt already: nothing written"), std::string::npos) << t.err;
  EXPECT_EQ(Shell("ls -A " + ShellQuote(other)), "cnstring.txt");
  EXPECT_EQ(JobFile(other, "cnstring.txt"), "DSN=mine\n");
}

TEST(JobNew, UsageErrorsAndAToolWithoutItsProgramExitTwo) {
  TInstalled installed;
  const std::string dir = installed.JobDir("x");
  struct {
    const char* args;
    const char* message;
  } const cases[] = {
      {"", "new: no job folder given (the folder to make)\n"},
      {"--driver oracle DIR",
       "new: unknown driver 'oracle' (known: sqlite, postgres, mariadb (or mysql), sqlserver)\n"},
      {"--driver", "new: --driver needs a value\n"},
      {"a b", "new: one job folder only: 'b' is a second one\n"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    for (size_t at; (at = args.find("DIR")) != std::string::npos;) {
      args.replace(at, 3, ShellQuote(ToolPath(dir)));
    }
    TTool t = installed.New(args);
    EXPECT_EQ(t.exit_code, 4) << c.args;
    EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
  }
  // The tool where it was built has no korvelin beside it: no job would run.
  TTool t = RunTool(installed.bin, "new " + ShellQuote(ToolPath(dir)));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find(std::string("new: no ") + kProgramName + " beside korvelin-job"),
            std::string::npos)
      << t.err;
  struct stat st {};
  EXPECT_NE(stat(dir.c_str(), &st), 0) << "the folder was made all the same";
}

}  // namespace
}  // namespace korvelin::test
