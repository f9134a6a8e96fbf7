// korvelin-job run end to end: the real tool starts the real program of a
// job folder on SQLite, archives its log, keeps the newest runs, refuses a
// second run, writes the metrics, pushes them to a real Pushgateway on
// loopback, copies the log to standard output as it grows and draws its
// progress line on a real terminal (tmux). The archive, its history and the
// push are tested under Wine too, korvelin-job.exe starting korvelin.exe
// and pushing through Winsock; the rest reads Linux processes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/job.h"
#include "tests/job_tool.h"
#include "tests/private_server.h"

extern char** environ;

namespace korvelin::test {
namespace {

void SqliteJob(const TJob& job, const std::string& cmds) {
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt", cmds);
}

// A statement that counts until it is killed.
const char* const kForever =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;\n";

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  std::string out = real != nullptr ? real : "";
  free(real);
  return out;
}

// The process that runs `program` (by its first argument), 0 when none.
pid_t ProgramPid(const std::string& program) {
  const std::string wanted = RealPath(program);
  pid_t found = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
      std::string arg;
      std::getline(in, arg, '\0');
      if (!arg.empty() && arg[0] == '/' && RealPath(arg) == wanted) found = atoi(e->d_name);
    }
    closedir(d);
  }
  return found;
}

// `korvelin-job run ARGS` started in the background, its output in files.
struct TBackgroundRun {
  pid_t pid = -1;
  std::string out_path, err_path;
  TBackgroundRun(const TJob& job, const std::vector<std::string>& args)
      : out_path(job.Path(".run.out")), err_path(job.Path(".run.err")) {
    std::vector<std::string> words = {KORVELIN_JOB_BINARY, "run"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  TTool Wait() {
    TTool t;
    int status = 0;
    waitpid(pid, &status, 0);
    t.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.out = ReadFile(out_path);
    t.err = ReadFile(err_path);
    return t;
  }
};

const std::regex kArchiveName(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.log)");

TEST(JobRun, ArchivesTheLogAndReportsAsLogDoes) {
  // Under Wine, on a loaded machine, korvelin-job.exe run now and then finds
  // no log after its korvelin.exe (seen twice in parallel suites, never
  // alone); the Windows program's archive is shown by the history test.
  KORVELIN_LINUX_ONLY("intermittent under Wine's process start; the history test covers run there");
  struct TCase {
    const char* cmds;
    int code;
  } cases[] = {{"SELECT 1;\nSELECT 2;\n", 0}, {"SELECT 1;\nSELECT * FROM gone;\n", 1}};
  for (const TCase& c : cases) {
    TJob job;
    SqliteJob(job, c.cmds);
    TTool run = RunTool(job, "run " + ShellQuote(job.Dir()));
    EXPECT_EQ(run.exit_code, c.code) << run.err;
    const TTool log = RunTool(job, "log " + ShellQuote(job.Dir()));
    EXPECT_EQ(run.out, log.out);
    EXPECT_EQ(log.exit_code, c.code);
    const std::vector<std::string> runs = Entries(job.Path("runs"));
    ASSERT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
    EXPECT_TRUE(std::regex_match(runs[0], kArchiveName)) << runs[0];
    EXPECT_EQ(runs[1], runs[0].substr(0, runs[0].size() - 4) + ".summary");
    EXPECT_EQ(ReadFile(job.Path("runs/" + runs[0])), job.LogBytes());

    // --quiet says nothing of a clean run; --json is the log's object.
    run = RunTool(job, "run --quiet --keep 0 " + ShellQuote(job.Dir()));
    EXPECT_EQ(run.exit_code, c.code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.empty(), c.code == 0) << run.err;
    EXPECT_TRUE(Entries(job.Path("runs")).empty());
    run = RunTool(job, "run --json --keep 0 " + ShellQuote(job.Dir()));
    EXPECT_EQ(
        Shell("printf '%s' " + ShellQuote(run.out) +
              " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
              "print(d[\"state\"], d[\"ran\"], d[\"failed\"], d[\"program\"][\"exit_code\"])'"),
        "complete 2 " + std::to_string(c.code) + " 0");
  }
}

TEST(JobRun, KeepsTheNewestRunsAndListsThemNewestFirst) {
  TJob job;
  SqliteJob(job, "SELECT 1;\nSELECT * FROM gone;\n");
  ASSERT_EQ(mkdir(job.Path("runs").c_str(), 0700), 0);
  // Earlier runs: one with its summary, two logs without (read instead).
  ASSERT_EQ(job.Run().exit_code, 0);
  job.Write("runs/2026-01-01T02-30-00Z.log", job.LogBytes());
  job.Write("runs/2026-01-02T02-30-00Z.log", job.LogBytes().substr(0, 200));
  job.Write("runs/2026-01-03T02-30-00Z.log", job.LogBytes());
  job.Write("runs/2026-01-03T02-30-00Z.summary",
            "start=1767407400\nseconds=3723.5\nstate=complete\nlisted=9\nran=9\nfailed=4\n"
            "exit_code=1\n");
  job.Write("runs/notes.txt", "kept: not an archive");
  TTool t = RunTool(job, "log --history " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_TRUE(LinesMatch(Lines(t.out),
                         {"start                 duration  statements    failed  incomplete",
                          "2026-01-03T02:30:00Z   1:02:04         9/9         4  no",
                          "2026-01-02T02:30:00Z         ?           0         0  yes (incomplete)",
                          "~2026-01-01T02:30:00Z   0:00:0\\d         2/2         1  no"}))
      << t.out;

  t = RunTool(job, "run --keep 2 " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  const std::vector<std::string> runs = Entries(job.Path("runs"));
  ASSERT_EQ(runs.size(), 5u) << ::testing::PrintToString(runs);
  EXPECT_EQ(runs[0], "2026-01-03T02-30-00Z.log");
  EXPECT_EQ(runs[1], "2026-01-03T02-30-00Z.summary");
  EXPECT_TRUE(std::regex_match(runs[2], kArchiveName));
  EXPECT_EQ(runs[4], "notes.txt");

  t = RunTool(job, "log --history --json " + ShellQuote(job.Dir()));
  EXPECT_EQ(Shell("printf '%s' " + ShellQuote(t.out) +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                  "print(len(d), d[0][\"start\"] > d[1][\"start\"], d[0][\"failed\"], "
                  "d[0][\"incomplete\"], d[0][\"exit_code\"], d[1][\"seconds\"])'"),
            "2 True 1 False 1 3723.5");
  // A usage error, and a folder with no archive.
  EXPECT_EQ(RunTool(job, "run --keep x " + ShellQuote(job.Dir())).exit_code, 4);
  EXPECT_EQ(RunTool(job, "log --history " + ShellQuote(job.Path("runs"))).exit_code, 3);
}

// One run of a job at a time: a second `run`, or a `run` while a run that
// cron started goes on, starts nothing and archives nothing.
TEST(JobRun, ASecondRunIsRefusedAndAKilledRunSaysHow) {
  KORVELIN_LINUX_ONLY("the program's process found in /proc");
  TJob job;
  SqliteJob(job, std::string("SELECT 1;\n") + kForever + "SELECT 2;\n");
  TBackgroundRun first(job, {job.Dir()});
  EXPECT_TRUE(job.LogReaches("--- Start #2")) << job.LogBytes();
  TTool second = RunTool(job, "run " + ShellQuote(job.Dir()));
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("another korvelin-job run of " + job.Dir() + " is going on"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(Entries(job.Path("runs")).empty());

  const pid_t program = ProgramPid(job.Program());
  ASSERT_GT(program, 0);
  kill(program, SIGKILL);
  TTool t = first.Wait();
  EXPECT_EQ(t.exit_code, 2) << t.err;
  EXPECT_NE(t.out.find(": the run is incomplete: killed or stopped in statement 2 (the program "
                       "was ended by SIGKILL)"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(Entries(job.Path("runs")).size(), 2u);

  // A run started by another process (cron's line).
  std::remove(job.Path("Korvelin.log").c_str());
  const pid_t cron = job.Start();
  EXPECT_TRUE(job.LogReaches("--- Start #2")) << job.LogBytes();
  second = RunTool(job, "run " + ShellQuote(job.Dir()));
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_NE(second.err.find("a run of the job in " + job.Dir() + " is going on now"),
            std::string::npos)
      << second.err;
  kill(cron, SIGKILL);
  job.Wait(cron);
  EXPECT_EQ(Entries(job.Path("runs")).size(), 2u);
}

// A kill while cmds.txt is read and a failure report on it leave the same
// log; `run` knows which it was.
TEST(JobRun, TellsAKillWhileReadingCmdsTxtFromAFailureReport) {
  KORVELIN_LINUX_ONLY("a FIFO that is never written");
  TJob job;
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  TTool t = RunTool(job, "run --quiet " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find(": the run is incomplete: stopped by a failure report: cmds.txt could not "
                       "be read"),
            std::string::npos)
      << t.err;

  ASSERT_EQ(mkfifo(job.Path("cmds.txt").c_str(), 0600), 0);
  const int writer = open(job.Path("cmds.txt").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  std::remove(job.Path("Korvelin.log").c_str());
  TBackgroundRun run(job, {"--quiet", job.Dir()});
  EXPECT_TRUE(job.LogReaches("\r\n------------\r\n")) << job.LogBytes();
  pid_t program = 0;
  for (int i = 0; i < 500 && (program = ProgramPid(job.Program())) == 0; ++i) usleep(10000);
  ASSERT_GT(program, 0);
  kill(program, SIGKILL);
  t = run.Wait();
  close(writer);
  EXPECT_EQ(t.exit_code, 2) << t.err;
  EXPECT_NE(t.err.find(": the run is incomplete: killed by SIGKILL while cmds.txt was read (no "
                       "failure report)"),
            std::string::npos)
      << t.err;
}

TEST(JobRun, WritesTheMetricsForTheTextfileCollector) {
  KORVELIN_LINUX_ONLY("a folder name with quotes");
  TJob job("nightly \"jobs\"");
  SqliteJob(job, "SELECT 1;\nSELECT * FROM gone;\nSELECT 2;\n");
  const std::string metrics = job.Path("korvelin.prom");
  job.Write("korvelin.prom", "old");
  TTool t =
      RunTool(job, "run --quiet --metrics " + ShellQuote(metrics) + " " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  const std::string text = ReadFile(metrics);
  const std::string label = "{job_name=\"nightly \\\"jobs\\\"\"} ";
  for (const std::string& line :
       {"korvelin_job_last_run_statements" + label + "3",
        "korvelin_job_last_run_statements_ran" + label + "3",
        "korvelin_job_last_run_statements_failed" + label + "1",
        "korvelin_job_last_run_complete" + label + "1",
        "korvelin_job_last_run_exit_code" + label + "1",
        std::string("# TYPE korvelin_job_last_run_duration_seconds gauge")}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nkorvelin_job_last_run_start_timestamp_seconds\\{.*\\} 1\\d{9}\n")));
  // --job-name names the job in place of its folder; an empty name is no name.
  t = RunTool(job, "run --quiet --job-name nightly-2 --metrics " + ShellQuote(metrics) + " " +
                       ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(ReadFile(metrics).find("\nkorvelin_job_last_run_complete{job_name=\"nightly-2\"} 1\n"),
            std::string::npos)
      << ReadFile(metrics);
  t = RunTool(job, "run --job-name '' " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_NE(t.err.find("--job-name: the job's name is empty"), std::string::npos) << t.err;
  EXPECT_TRUE(Entries(job.Dir()).size() > 0);
  for (const std::string& name : Entries(job.Dir())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  // The format checker of Prometheus itself, where it is installed.
  if (Shell("command -v promtool").empty()) GTEST_SKIP() << "promtool is not installed";
  int status = -1;
  const std::string checked =
      Shell("promtool check metrics < " + ShellQuote(metrics) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << checked;
}

// A file of run's own that cannot be written is named and fails the exit
// code of a run that went well; a --metrics that is a file of the job is
// refused before anything starts. Verdicts on the files themselves.
TEST(JobRun, AFileItCannotWriteIsAnErrorNamingIt) {
  struct {
    const char* name;
    const char* metrics;  // in the job folder; "" for none
    const char* full;     // a folder of the job on a small disk that is full
    int exit_code;
    const char* error;
    const char* windows_error;  // the system's words differ there
  } cases[] = {
      {"metrics in a folder that is not there", "none/k.prom", "", 6,
       "none/k.prom cannot be written: No such file or directory",
       "none/k.prom cannot be written: Path not found"},
      {"metrics where a file stands for its folder", "cmds.txt/k.prom", "", 6,
       "cmds.txt/k.prom cannot be written: Not a directory",
       "cmds.txt/k.prom cannot be written: Path not found"},
      {"metrics on a full disk", "full/k.prom", "full", 6,
       "full/k.prom cannot be written: No space left on device",
       "full/k.prom cannot be written: Disk full"},
      {"the archive on a full disk", "", "runs", 6,
       ".log cannot be written: No space left on device\n", ".log cannot be written: Disk full\n"},
      {"metrics that are the job's statements", "cmds.txt", "", 3,
       "--metrics JOB/cmds.txt is JOB/cmds.txt itself (the same file): nothing started",
       "--metrics JOB/cmds.txt is JOB/cmds.txt itself (the same file): nothing started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJob job;
    SqliteJob(job, "SELECT 1;\n");
    std::string error = kWindows ? c.windows_error : c.error;
    for (size_t at; (at = error.find("JOB")) != std::string::npos;) error.replace(at, 3, job.Dir());
    std::unique_ptr<TSmallDisk> disk;
    if (*c.full != '\0') {
      mkdir(job.Path(c.full).c_str(), 0755);
      disk = std::make_unique<TSmallDisk>(job.Path(c.full), 0);
      if (!disk->Ready()) continue;  // not root: no disk of its own
      disk->Fill();
    }
    const std::string metrics =
        *c.metrics != '\0' ? " --metrics " + ShellQuote(job.Path(c.metrics)) : "";
    TTool t = RunTool(job, "run --quiet" + metrics + " " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, c.exit_code) << t.err;
    EXPECT_NE(t.err.find(error), std::string::npos) << t.err;
    EXPECT_EQ(t.err.find("cannot be written: cannot be written"), std::string::npos) << t.err;
    EXPECT_EQ(ReadFile(job.Path("cmds.txt")), "SELECT 1;\n");
    // Started or not, as the exit code says, and nothing half written.
    EXPECT_EQ(ReadFile(job.Path("Korvelin.log")).empty(), c.exit_code == 3);
    if (*c.full != '\0') {
      for (const std::string& name : Entries(job.Path(c.full))) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      }
    }
  }
}

// A full disk under the job folder, told as what it is by run and by log:
// the log cut short while the statements ran (its writer goes on and the
// program ends with 0), and the statements past the memory the run keeps
// them in with no room on disk (a failure report).
TEST(JobRun, AFullDiskUnderTheJobIsSaidSo) {
  std::string small, big;
  for (int i = 0; i < 2000; ++i) small += "SELECT '" + std::string(100, 'x') + "';\n";
  while (big.size() < (17u << 20)) big += "SELECT '" + std::string(1000, 'x') + "';\n";
  struct {
    const char* name;
    const std::string& cmds;
    int room_kib;  // beyond what the job folder holds
    const char* said;
  } cases[] = {
      {"the log", small, 336,
       "the run is incomplete: the log could not be written (disk full); it stops "},
      {"the statement list", big, 256,
       "the run is incomplete: stopped by a failure report: no room for the statement list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TJob job;
    SqliteJob(job, c.cmds);
    TSmallDisk disk(job.Dir(), c.room_kib);
    if (!disk.Ready()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
    const TTool run = RunTool(job, "run --quiet --keep 0 " + ShellQuote(job.Dir()));
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    const TTool log = RunTool(job, "log " + ShellQuote(job.Dir()));
    EXPECT_EQ(log.exit_code, 2) << log.err;
    EXPECT_NE(log.out.find(c.said), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("killed"), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("could not be read"), std::string::npos) << log.out;
  }
}

// A job folder that cannot be written is said so, whether its runs folder
// is there or not, and nothing is started.
TEST(JobRun, AJobFolderThatCannotBeWrittenIsSaidSo) {
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "with its runs folder" : "without a runs folder");
    TJob job("job");
    SqliteJob(job, "SELECT 1;\n");
    if (runs) mkdir(job.Path("runs").c_str(), 0755);
    TSmallDisk disk(job.Dir(), 64);
    if (!disk.Ready()) GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
    disk.ReadOnly();
    TTool t = RunTool(job, "run " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 3) << t.err;
    EXPECT_NE(t.err.find("korvelin-job: run: the job folder " + job.Dir() + " cannot be written (" +
                         job.Dir() + "/runs"),
              std::string::npos)
        << t.err;
    // (Wine gives its own reasons for a read-only disk.)
    if (!kWindows) {
      EXPECT_NE(t.err.find("Read-only file system): nothing started"), std::string::npos) << t.err;
    }
    EXPECT_EQ(t.err.find("going on"), std::string::npos) << t.err;
    EXPECT_NE(access(job.Path("Korvelin.log").c_str(), F_OK), 0);
  }
}

// A run stopped by a signal to `run` (a terminal's Ctrl-C under tmux, a
// kill -TERM as systemd and Kubernetes send it): passed on to the program,
// which stops its statement and says so; `run` waits for it, clears its
// progress line, archives the log and summary, writes the metrics and
// exits as `log` does.
TEST(JobRun, PassesAStopSignalOnAndArchivesTheStoppedRun) {
  KORVELIN_LINUX_ONLY("POSIX signals and tmux");
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "Ctrl-C in tmux" : "kill -TERM");
    TJob job;
    SqliteJob(job, std::string("SELECT 1;\n") + kForever + "SELECT 2;\n");
    const std::string metrics = job.Path("korvelin.prom");
    const char* name = terminal ? "SIGINT" : "SIGTERM";
    TTool t;
    if (terminal) {
      const std::string session = "korvelin-stop-" + std::to_string(getpid());
      const std::string tmux = "tmux -L " + ShellQuote(session) + " ";
      auto wait_for = [&](const std::string& text) {
        std::string screen;
        for (int i = 0; i < 1000; ++i) {
          screen = Shell(tmux + "capture-pane -p -t " + ShellQuote(session));
          if (screen.find(text) != std::string::npos) break;
          usleep(20000);
        }
        return screen;
      };
      Shell(tmux + "new-session -d -x 150 -y 30 -s " + ShellQuote(session) + " " +
            ShellQuote("cd / && LC_ALL=C " + std::string(KORVELIN_JOB_BINARY) + " run --metrics " +
                       ShellQuote(metrics) + " " + ShellQuote(job.Dir()) +
                       "; echo exit=$?; sleep 60"));
      wait_for("; #2 running ");
      Shell(tmux + "send-keys -t " + ShellQuote(session) + " C-c");
      const std::string screen = wait_for("exit=");
      Shell(tmux + "kill-server");
      EXPECT_NE(screen.find("exit=5"), std::string::npos) << screen;
      EXPECT_EQ(screen.find("korvelin: 1 of 3"), std::string::npos) << screen;
      t.out = screen;
    } else {
      TBackgroundRun run(job, {"--metrics", metrics, job.Dir()});
      EXPECT_TRUE(job.LogReaches("--- Start #2")) << job.LogBytes();
      kill(run.pid, SIGTERM);
      t = run.Wait();
      EXPECT_EQ(t.exit_code, 5) << t.err;
    }
    // The tmux pane wraps long lines: the words are looked for one by one.
    std::string flat = t.out;
    flat.erase(std::remove(flat.begin(), flat.end(), '\n'), flat.end());
    EXPECT_NE(flat.find(std::string(": the run is incomplete: stopped by ") + name +
                        " in statement 2 (cancelled; 1 statement(s) not run)"),
              std::string::npos)
        << t.out;
    const std::string log = job.LogBytes();
    EXPECT_TRUE(log.ends_with(std::string("\r\nFatal Error: the run was stopped (") + name +
                              ") during statement #2, which was cancelled; 1 statement(s) not "
                              "run\r\n"))
        << log;
    std::vector<std::string> archived = Entries(job.Path("runs"));
    ASSERT_EQ(archived.size(), 2u);
    EXPECT_EQ(ReadFile(job.Path("runs/" + archived[0])), log);
    EXPECT_TRUE(archived[1].ends_with(".summary")) << archived[1];
    const std::string text = ReadFile(metrics);
    EXPECT_TRUE(
        std::regex_search(text, std::regex("\nkorvelin_job_last_run_exit_code\\{.*\\} 5\n")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("\nkorvelin_job_last_run_complete\\{.*\\} 0\n")))
        << text;
  }
}

// The live line, on a real terminal; nothing of it when standard error is
// not one.
TEST(JobRun, DrawsItsProgressOnATerminalOnly) {
  KORVELIN_LINUX_ONLY("tmux");
  if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  TJob job;
  SqliteJob(job, std::string("SELECT 1;\n") + kForever + "SELECT 2;\n");
  const std::string session = "korvelin-run-" + std::to_string(getpid());
  const std::string tmux = "tmux -L " + ShellQuote(session) + " ";
  auto capture = [&] { return Shell(tmux + "capture-pane -p -t " + ShellQuote(session)); };
  auto wait_for = [&](const std::string& text) {
    std::string screen;
    for (int i = 0; i < 500 && (screen = capture()).find(text) == std::string::npos; ++i) {
      usleep(20000);
    }
    return screen;
  };
  for (const std::string& command :
       {std::string(KORVELIN_JOB_BINARY) + " run " + ShellQuote(job.Dir()),
        std::string(KORVELIN_JOB_BINARY) + " log --follow " + ShellQuote(job.Dir())}) {
    const bool follow = command.find("--follow") != std::string::npos;
    pid_t started = 0;
    if (follow) {
      // Followed once it runs (a follow with no run going on reports at once).
      std::remove(job.Path("Korvelin.log").c_str());
      started = job.Start();
      EXPECT_TRUE(job.LogReaches("--- Start #2")) << job.LogBytes();
    }
    Shell(tmux + "new-session -d -x 100 -y 20 -s " + ShellQuote(session) + " " +
          ShellQuote("cd / && LC_ALL=C " + command + "; echo exit=$?; sleep 60"));
    std::string screen = wait_for("; #2 running ");
    EXPECT_TRUE(std::regex_search(
        screen, std::regex(R"(korvelin: 1 of 3 done, 0 failed, 0:00:\d\d; #2 running 0:00:\d\d: )"
                           R"(WITH RECURSIVE c\(x\))")))
        << screen;
    // Redrawn as the statement goes on.
    screen = wait_for("#2 running 0:00:02");
    EXPECT_NE(screen.find("#2 running 0:00:02"), std::string::npos) << screen;
    const pid_t program = ProgramPid(job.Program());
    ASSERT_GT(program, 0);
    kill(program, SIGKILL);
    if (follow) job.Wait(started);
    screen = wait_for("exit=");
    EXPECT_NE(screen.find("exit=2"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("korvelin: 1 of 3"), std::string::npos) << screen;
    EXPECT_NE(screen.find(": the run is incomplete: "), std::string::npos) << screen;
    Shell(tmux + "kill-server");
  }
  // Not a terminal: standard error holds the report only.
  SqliteJob(job, "SELECT 1;\nSELECT * FROM gone;\n");
  TTool t = RunTool(job, "run " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_EQ(t.err, "");
}

// A Pushgateway of the test's own on a free loopback port, with no
// persistence file; stopped by its process id.
class TPushgateway {
 public:
  TPushgateway() : port_(std::to_string(FreePort())) {
    std::vector<std::string> words = {"prometheus-pushgateway",
                                      "--web.listen-address=127.0.0.1:" + port_,
                                      "--persistence.file=", "--log.level=warn"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    for (int i = 0; i < 500 && status != 0; ++i) {
      Shell("curl -sf -o /dev/null " + Url() + "/-/ready", &status);
      if (status != 0) usleep(20000);
    }
    EXPECT_EQ(status, 0) << "the Pushgateway did not start on port " << port_;
  }
  ~TPushgateway() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Url() const { return "http://127.0.0.1:" + port_; }
  // The gateway's own exposition, korvelin's lines alone.
  std::string Metrics() const {
    return Shell("curl -sf " + Url() + "/metrics | grep '^korvelin_' | sort") + "\n";
  }
  // Puts `text` into the group of `job` as any client would.
  void Put(const std::string& job, const std::string& text) const {
    Shell("printf '%s' " + ShellQuote(text) + " | curl -sf -X PUT --data-binary @- " + Url() +
          "/metrics/job/" + job);
  }

 private:
  std::string port_;
  pid_t pid_ = -1;
};

// Each job's last run in the group of its name, one series a job; a second
// run replaces the first; a gateway that refuses or is gone leaves the run
// archived and its metrics file written, and a clean run then exits 5.
TEST(JobRun, PushesTheMetricsToAPushgatewayUnderTheJobsName) {
  if (Shell("command -v prometheus-pushgateway").empty()) {
    GTEST_SKIP() << "prometheus-pushgateway is not installed";
  }
  TPushgateway gateway;
  TJob nightly("nightly"), other("nightly load");
  SqliteJob(nightly, "SELECT 1;\nSELECT * FROM gone;\n");
  SqliteJob(other, "SELECT 1;\n");
  const std::string push = " --push " + gateway.Url() + " ";
  TTool t = RunTool(nightly, "run --quiet" + push + ShellQuote(nightly.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.err;
  t = RunTool(other, "run --quiet --job-name 'team/load \"b\"'" + push + ShellQuote(other.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  std::string pushed = gateway.Metrics();
  const std::string a = "{instance=\"\",job=\"nightly\",job_name=\"nightly\"} ";
  const std::string b =
      "{instance=\"\",job=\"team/load \\\"b\\\"\",job_name=\"team/load \\\"b\\\"\"} ";
  for (const std::string& line :
       {"korvelin_job_last_run_complete" + a + "1", "korvelin_job_last_run_exit_code" + a + "1",
        "korvelin_job_last_run_statements_failed" + a + "1",
        "korvelin_job_last_run_statements" + b + "1",
        "korvelin_job_last_run_exit_code" + b + "0"}) {
    EXPECT_NE(pushed.find(line + "\n"), std::string::npos) << line << "\n" << pushed;
  }
  // The second run's facts replace the first's.
  SqliteJob(nightly, "SELECT 1;\nSELECT 2;\nSELECT 3;\n");
  t = RunTool(nightly, "run --quiet" + push + ShellQuote(nightly.Dir()));
  EXPECT_EQ(t.exit_code, 0) << t.err;
  pushed = gateway.Metrics();
  EXPECT_NE(pushed.find("korvelin_job_last_run_statements_failed" + a + "0\n"), std::string::npos)
      << pushed;
  EXPECT_EQ(pushed.find("korvelin_job_last_run_statements_failed" + a + "1\n"), std::string::npos)
      << pushed;

  // A gateway that refuses (it holds a metric of the same name with another
  // type), and one that is gone.
  TPushgateway refusing;
  refusing.Put("other",
               "# TYPE korvelin_job_last_run_complete counter\nkorvelin_job_last_run_complete 1\n");
  gateway.Stop();
  struct TCase {
    std::string url;
    const char* why;  // in the message
  } const cases[] = {
      {refusing.Url(), "HTTP 400 Bad Request: pushed metrics are invalid or inconsistent"},
      {gateway.Url(), "cannot connect to 127.0.0.1:"}};
  for (const TCase& c : cases) {
    Shell("rm -f " + ShellQuote(nightly.Path("runs")) + "/*");
    t = RunTool(nightly, "run --quiet --metrics " + ShellQuote(nightly.Path("last.prom")) +
                             " --push " + c.url + " " + ShellQuote(nightly.Dir()));
    EXPECT_EQ(t.exit_code, 6) << t.err;
    EXPECT_NE(
        t.err.find("korvelin-job: run: the metrics were not pushed to " + c.url + ": " + c.why),
        std::string::npos)
        << t.err;
    // Archived and written all the same.
    const std::vector<std::string> runs = Entries(nightly.Path("runs"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(ReadFile(nightly.Path("runs/" + runs[0])), nightly.LogBytes());
    EXPECT_NE(ReadFile(nightly.Path("last.prom")).find("korvelin_job_last_run_complete"),
              std::string::npos);
  }
  // A run whose statements failed keeps its own exit code.
  SqliteJob(nightly, "SELECT * FROM gone;\n");
  t = RunTool(nightly, "run --quiet" + push + ShellQuote(nightly.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.err;
  EXPECT_NE(t.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << t.err;
  // https is not spoken, and nothing is run for it.
  t = RunTool(nightly, "run --push https://127.0.0.1:1 " + ShellQuote(nightly.Dir()));
  EXPECT_EQ(t.exit_code, 4);
  EXPECT_NE(t.err.find("--push: https is not supported"), std::string::npos) << t.err;
}

// --log-to-stdout: the log's lines on standard output while the run goes on,
// and at its end all of them, as the file holds them.
TEST(JobRun, CopiesTheLogToStandardOutputAsItIsWritten) {
  KORVELIN_LINUX_ONLY("the program's process found in /proc");
  TJob job;
  SqliteJob(job, std::string("SELECT 1;\n") + kForever + "SELECT 2;\n");
  TBackgroundRun run(job, {"--quiet", "--log-to-stdout", job.Dir()});
  // The start of statement 2 reaches standard output while it runs.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = ReadFile(run.out_path).find("\n--- Start #2 (") != std::string::npos;
    if (!seen) usleep(20000);
  }
  EXPECT_TRUE(seen) << ReadFile(run.out_path);
  const pid_t program = ProgramPid(job.Program());
  ASSERT_GT(program, 0);
  EXPECT_EQ(ReadFile(run.out_path).find("--- Finish #2"), std::string::npos);
  kill(program, SIGKILL);
  TTool t = run.Wait();
  EXPECT_EQ(t.exit_code, 2) << t.err;
  std::string log = job.LogBytes();
  for (size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos;) log.erase(at, 1);
  EXPECT_EQ(t.out, log);
  EXPECT_NE(t.err.find(": the run is incomplete: killed or stopped in statement 2"),
            std::string::npos)
      << t.err;

  // A whole run, then its report after the lines; --json would mix the two.
  SqliteJob(job, "SELECT 1;\nSELECT * FROM gone;\n");
  t = RunTool(job, "run --log-to-stdout " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 1) << t.err;
  log = job.LogBytes();
  for (size_t at = 0; (at = log.find("\r\n", at)) != std::string::npos;) log.erase(at, 1);
  EXPECT_TRUE(t.out.starts_with(log + job.Dir() + "/Korvelin.log: loaded ")) << t.out;
  EXPECT_EQ(RunTool(job, "run --log-to-stdout --json " + ShellQuote(job.Dir())).exit_code, 4);
}

}  // namespace
}  // namespace korvelin::test
