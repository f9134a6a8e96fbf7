// korvelin-job report end to end: a real job on SQLite run several times by
// `korvelin-job run` (a statement that fails, one that grows slower from
// run to run), older archives beside them (an incomplete log, a summary
// of an older `run` without the statements' times), the page written, and
// then read by a real browser: headless Chromium renders it to a PNG and
// dumps its document, which must hold an element for each run and each
// statement, with no console error. The report itself is tested under
// Wine too (korvelin-job.exe); the browser is Linux's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "tests/job.h"
#include "tests/job_tool.h"

namespace korvelin::test {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Each run counts further than the one before: statement 3 takes no time
// in the first run and then grows, by about 0.8 s a run on a fast machine.
// The log's stamps count whole seconds, so the last run's must take longer
// than one on every machine to be timed at all.
const char* const kCmds =
    "CREATE TABLE IF NOT EXISTS size (n INT);\n"
    "INSERT INTO size SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM size);\n"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < (SELECT n FROM "
    "size)) SELECT count(*) FROM c;\n"
    "UPDATE size SET n = n + 4000000;\n"
    "SELECT * FROM gone;\n"
    "SELECT '</title><script>alert(1)</script>' AS \"<b>\";\n";

constexpr int kRealRuns = 3;

// An archive's name for a run started at `t`: its start in UTC.
std::string Stem(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return buffer;
}

// The browser's command line: a profile of its own, nothing fetched from
// outside; no sandbox only where it cannot have one (run as root).
std::string Chromium(const std::string& profile, const std::string& args) {
  return "chromium --headless --disable-gpu --disable-quic --no-first-run "
         "--disable-background-networking --disable-component-update --disable-sync "
         "--user-data-dir=" +
         ShellQuote(profile) + (geteuid() == 0 ? " --no-sandbox" : "") +
         " --enable-logging=stderr --v=0 " + args;
}

TEST(JobReport, DrawsTheArchivedRunsAndTheLastRunInABrowser) {
  TJob job("nightly");
  job.Write("cnstring.txt", "Driver=SQLite3;Database=" + job.Path("t.db"));
  job.Write("cmds.txt", kCmds);
  // Nothing archived yet: nothing to report.
  TTool t = RunTool(job, "report -o - " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 2);
  EXPECT_NE(t.err.find("no archived run in "), std::string::npos) << t.err;
  EXPECT_EQ(RunTool(job, "report").exit_code, 4);

  std::int64_t first = 0;
  for (int i = 0; i < kRealRuns; ++i) {
    if (i == 0) first = static_cast<std::int64_t>(std::time(nullptr));
    t = RunTool(job, "run --quiet " + ShellQuote(job.Dir()));
    ASSERT_EQ(t.exit_code, 1) << t.err;
    // An archive is named by the second its run started in: the next run
    // starts in another.
    for (const std::time_t now = std::time(nullptr); std::time(nullptr) == now;) usleep(20000);
  }
  // Earlier runs: one whose log stops in statement 3 (no summary), one of
  // an older `run` whose summary keeps no times (the first run's log).
  // The first run's archive: named by when `run` started it (under Wine a
  // second or two after `first`, as the tool starts slowly under load).
  const std::string oldest =
      Shell("cd " + ShellQuote(job.Path("runs")) + " && ls *.log | head -n 1");
  const std::string log = ReadFile(job.Path("runs/" + oldest));
  ASSERT_FALSE(log.empty()) << oldest;
  // `run` kept the statements' times in its summaries: the listing's
  // fingerprint, and in the last run the slow statement.
  const std::string summary =
      ReadFile(job.Path("runs/" + oldest.substr(0, oldest.size() - 4) + ".summary"));
  EXPECT_TRUE(std::regex_search(summary, std::regex("\nlisting=[0-9a-f]{16}\n"))) << summary;
  EXPECT_NE(Shell("cat " + ShellQuote(job.Path("runs")) + "/*.summary").find("\nstatement=3 "),
            std::string::npos);
  const std::string older1 = Stem(first - 20);
  const std::string older2 = Stem(first - 10);
  job.Write("runs/" + older1 + ".log", log.substr(0, log.find("--- Start #3")));
  job.Write("runs/" + older2 + ".log", log);
  job.Write("runs/" + older2 + ".summary",
            "start=" + std::to_string(first - 10) +
                "\nseconds=0.500\nstate=complete\nlisted=6\nran=6\nfailed=1\nexit_code=1\n");

  const std::string page = job.Path("report.html");
  t = RunTool(job, "report -o " + ShellQuote(page) + " " + ShellQuote(job.Dir()));
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.err, "");
  const std::string html = ReadFile(page);
  // Every run, the incomplete one marked; every statement of the last run,
  // the failed one marked; the statement that grew; nothing to run.
  EXPECT_EQ(Count(html, "<g class=\"run "), kRealRuns + 2u) << html;
  EXPECT_EQ(Count(html, "<g class=\"run incomplete\""), 1u);
  EXPECT_EQ(Count(html, "<g class=\"run failed\""), kRealRuns + 1u);
  EXPECT_EQ(Count(html, "<g class=\"statement "), 6u);
  EXPECT_EQ(Count(html, "<g class=\"statement failed\" data-statement=\"5\""), 1u);
  EXPECT_EQ(Count(html, "<tr data-statement=\"3\">"), 1u) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;/title&gt;&lt;script&gt;alert(1)"), std::string::npos);
  // The same page on standard output.
  t = RunTool(job, "report -o - " + ShellQuote(job.Dir()));
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_EQ(Count(t.out, "<g class=\"statement "), 6u);
  // Never over what it reads: the job's log, an archived run.
  for (const std::string& name :
       {std::string("Korvelin.log"), "runs/" + Entries(job.Path("runs"))[0]}) {
    SCOPED_TRACE(name);
    const std::string before = ReadFile(job.Path(name));
    t = RunTool(job, "report -o " + ShellQuote(job.Path(name)) + " " + ShellQuote(job.Dir()));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_NE(t.err.find(name + " itself (the same file): nothing written"), std::string::npos)
        << t.err;
    EXPECT_EQ(ReadFile(job.Path(name)), before);
  }

  // The browser is Linux's: under Wine the test ends with the page that
  // korvelin-job.exe wrote from korvelin.exe's runs.
  if (kWindows) return;
  if (Shell("command -v chromium").empty()) {
    GTEST_SKIP() << "chromium is not installed (Debian's chromium: scripts/test installs it)";
  }
  const std::string profile = job.Path(".chromium");
  const std::string png = job.Path("report.png");
  const std::string url = "file://" + page;
  int status = -1;
  const std::string shot =
      Shell(Chromium(profile, "--hide-scrollbars --window-size=1040,1280 --screenshot=" +
                                  ShellQuote(png) + " " + ShellQuote(url) + " 2>&1"),
            &status);
  EXPECT_EQ(status, 0) << shot;
  const std::string dom = Shell(
      Chromium(profile, "--dump-dom " + ShellQuote(url) + " 2>" + ShellQuote(job.Path(".err"))),
      &status);
  EXPECT_EQ(status, 0);
  const std::string console = shot + ReadFile(job.Path(".err"));
  for (const char* error : {"Uncaught", "ERROR:CONSOLE", "Refused to", "net::ERR_"}) {
    EXPECT_EQ(console.find(error), std::string::npos) << error << "\n" << console;
  }
  // The document as the browser built it.
  EXPECT_EQ(Count(dom, "<g class=\"run "), kRealRuns + 2u) << dom;
  EXPECT_EQ(Count(dom, "<g class=\"statement "), 6u);
  EXPECT_EQ(Count(dom, "<ol class=\"slowest\">"), 1u);
  EXPECT_EQ(Count(dom, "<script"), 0u);
  const std::string image = ReadFile(png);
  EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(image.size(), 20000u) << "an empty picture";
  // The picture in docs/ is this one (scripts/test keeps it where asked).
  if (const char* keep = std::getenv("KORVELIN_REPORT_PNG"); keep != nullptr && *keep != '\0') {
    Shell("cp " + ShellQuote(png) + " " + ShellQuote(keep));
  }
}

}  // namespace
}  // namespace korvelin::test
