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

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name[0] != '.') names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
    EXPECT_EQ(t.exit_code, 5) << t.err;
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
