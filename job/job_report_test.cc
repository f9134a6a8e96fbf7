/*
 * Tests the report's pieces on small hand-made inputs: HTML escaping, the reading of one run's
 * statements into a timeline and a summary's times, the summary's text round trip, the search for
 * statements whose time grew, and the finished page. Statements are built as a log reader would
 * give them and fed to TRunTimes with Add, with SetLoaded called once they are all in. The
 * resulting TLastRun, or a TReportData filled by hand, then goes to ReportHtml, and the page's
 * text is searched for markup and counts.
 */
#include "job/job_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvelin::job {
namespace {

// Counts non-overlapping matches, since each search resumes past the whole match; the page checks
// compare these counts with the number of runs, statements and rows drawn.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A statement counts as finished only when its finish stamp is non-empty. A failed one carries a
// message holding markup, so the page tests can check that log text gets escaped.
TLoggedStatement Statement(size_t number, std::string first_line, std::string start,
                           std::string finish, bool failed = false) {
  TLoggedStatement s;
  s.number = number;
  s.first_line = std::move(first_line);
  s.start = std::move(start);
  s.finish = std::move(finish);
  s.finished = !s.finish.empty();
  s.failed = failed;
  if (failed) s.message = "no such table: <gone>";
  return s;
}

// The bell becomes a blank while tab and line feed stay, and the UTF-8 bytes of "café" pass
// through unchanged.
TEST(HtmlEscape, EveryMarkupCharacterAndControl) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
               {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
               {"</title><script>", "&lt;/title&gt;&lt;script&gt;"},
               {"tab\tline\nbell\a", "tab\tline\nbell "},
               {"caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const auto& c : cases) EXPECT_EQ(HtmlEscape(c.in), c.out) << c.in;
}

// The stamps wrap at midnight. Loaded at 23:59:57, statement 2 runs from 11:59:58 PM (second 1) to
// 12:00:03 AM, which reads as second 6 of the next day, so it took 5 seconds. The last stamp read,
// 12:00:04 AM, makes the run 7 seconds long.
TEST(RunTimes, SecondsFromOneSecondStampsAcrossMidnight) {
  TRunTimes t(TFormatSettings{}, true);
  t.Add(Statement(1, "SELECT 1;", "11:59:58 PM", "11:59:58 PM"));
  t.Add(Statement(2, "SELECT long;", "11:59:58 PM", "12:00:03 AM"));
  t.Add(Statement(3, "INSERT INTO nope", "12:00:03 AM", "12:00:04 AM", true));
  // No finish stamp: this statement does not finish, so it stays out of the listing and the
  // slowest, and its bar has no length.
  t.Add(Statement(4, "SELECT killed;", "12:00:04 AM", ""));
  TLogStamp loaded;
  loaded.when = TLocalTime{};
  loaded.when->hour = 23;
  loaded.when->minute = 59;
  loaded.when->second = 57;
  // SetLoaded comes after the statements, and their times are still measured from the loaded line.
  t.SetLoaded(loaded);
  const TLastRun l = t.Last();
  ASSERT_EQ(l.bars.size(), 4u);
  EXPECT_EQ(l.bars[0].start, 1);
  EXPECT_EQ(l.bars[0].finish, 1);  // under a second: no length
  EXPECT_EQ(l.bars[1].finish, 6);
  EXPECT_EQ(l.bars[2].failed, 1u);
  EXPECT_EQ(l.bars[3].start, l.bars[3].finish);
  EXPECT_EQ(l.seconds, 7);
  // The slowest first; the one that did not finish is not among them.
  ASSERT_EQ(l.slowest.size(), 3u);
  EXPECT_EQ(l.slowest[0].number, 2u);
  EXPECT_EQ(l.slowest[1].number, 3u);
  ASSERT_EQ(l.failures.size(), 1u);
  EXPECT_EQ(l.failures[0].message, "no such table: <gone>");
  // What a summary keeps: the finished statements' listing and those of a
  // second or more.
  ASSERT_EQ(t.Timed().size(), 2u);
  EXPECT_EQ(t.Timed()[0].number, 2u);
  EXPECT_EQ(t.Timed()[0].seconds, 5);
  EXPECT_EQ(t.Timed()[0].first_line_hash, FirstLineHash("SELECT long;"));
  EXPECT_EQ(t.TimedFirstLines().at(3), "INSERT INTO nope");
  std::uint64_t listing = kEmptyListingHash;
  for (const char* line : {"SELECT 1;", "SELECT long;", "INSERT INTO nope"}) {
    AddToListingHash(listing, FirstLineHash(line));
  }
  EXPECT_EQ(t.Listing(), listing);
}

// With 16 bars at most, the 1000 statements are merged into neighbouring runs of statements.
// Statement i starts at second i/10 after 02:00 AM, and only #500 finishes one second later, so it
// is the slowest. Every hundredth statement fails, which gives 10.
TEST(RunTimes, ATimelineOfManyStatementsIsBoundedAndCoversThemAll) {
  TRunTimes t(TFormatSettings{}, true, 16);
  for (size_t i = 1; i <= 1000; ++i) {
    const int s = static_cast<int>(i / 10);
    char start[16], finish[16];
    std::snprintf(start, sizeof start, "02:%02d:%02d AM", s / 60, s % 60);
    std::snprintf(finish, sizeof finish, "02:%02d:%02d AM", (s + (i == 500)) / 60,
                  (s + (i == 500)) % 60);
    t.Add(Statement(i, "SELECT " + std::to_string(i) + ";", start, finish, i % 100 == 0));
  }
  const TLastRun l = t.Last();
  EXPECT_LE(l.bars.size(), 16u);
  size_t next = 1, failed = 0;
  // The bars must follow one another with no gap or overlap, from 1 through 1000.
  for (const TTimelineBar& b : l.bars) {
    EXPECT_EQ(b.first, next);
    next = b.last + 1;
    failed += b.failed;
  }
  EXPECT_EQ(next, 1001u);
  EXPECT_EQ(failed, 10u);
  ASSERT_EQ(l.slowest.size(), 10u);
  EXPECT_EQ(l.slowest[0].number, 500u);
  EXPECT_EQ(l.slowest[0].first_line, "SELECT 500;");
}

TEST(RunSummary, KeepsTheStatementsTimesAndReadsOlderSummaries) {
  TRunSummary s;
  s.start = 1767407400;
  s.seconds = 12.5;
  s.state = "complete";
  s.listed = 3;
  s.ran = 3;
  s.failed = 1;
  s.exit_code = 1;
  s.listing = 0x0123456789abcdefull;
  // Each timed entry is number, seconds, first-line fingerprint.
  s.timed = {{2, 5, 0xfedcba9876543210ull}, {3, 1, 7}};
  const std::optional<TRunSummary> back = ParseSummary(SummaryText(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->listing, s.listing);
  ASSERT_EQ(back->timed.size(), 2u);
  EXPECT_EQ(back->timed[0].number, 2u);
  EXPECT_EQ(back->timed[0].seconds, 5);
  EXPECT_EQ(back->timed[0].first_line_hash, 0xfedcba9876543210ull);
  EXPECT_EQ(back->timed[1].first_line_hash, 7u);
  // An older `run`'s summary: no times; a newer one's keys are passed over.
  const std::optional<TRunSummary> old =
      ParseSummary("start=1\nseconds=2.000\nstate=complete\nran=1\nfailed=0\nfuture=x y\n");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->listing);
  EXPECT_TRUE(old->timed.empty());
  // This text lacks seconds and ran, and its statement line has a word where a number is read.
  // ParseSummary gives nothing for it.
  EXPECT_FALSE(ParseSummary("start=1\nstate=complete\nstatement=2 x 3\n"));
}

TRunSummary Summary(std::int64_t start, std::optional<std::uint64_t> listing,
                    std::vector<TTimedStatement> timed) {
  TRunSummary s;
  s.start = start;
  s.state = "complete";
  s.listing = listing;
  s.timed = std::move(timed);
  return s;
}

// Last run: #1 30 s, #2 20 s, #3 9 s. The run at 100 shares the listing, so #1's absence there
// means under a second (before 0). The run at 200 has another listing, and its #2 has another
// fingerprint, so neither statement matches there. #3 never grew, so it is left out. Compared
// counts the runs at 100, 200 and 300, but not the one without times.
TEST(GrowthFinder, MatchesByNumberAndFirstLine) {
  const std::uint64_t a = FirstLineHash("SELECT a;"), b = FirstLineHash("SELECT b;"),
                      c = FirstLineHash("SELECT c;");
  TGrowthFinder g(Summary(400, 1, {{1, 30, a}, {2, 20, b}, {3, 9, c}}),
                  {{1, "SELECT a;"}, {2, "SELECT b;"}});
  // Not comparable: an older summary without times.
  g.AddEarlier(Summary(50, std::nullopt, {}));
  // The same statements: #1 took under a second, #2 ten; #3 took as long.
  g.AddEarlier(Summary(100, 1, {{2, 10, b}, {3, 9, c}}));
  // Other statements: #2's first line differs, #1 is not known.
  g.AddEarlier(Summary(200, 2, {{2, 1, c}}));
  g.AddEarlier(Summary(300, 1, {{1, 2, a}, {2, 15, b}}));
  EXPECT_EQ(g.Compared(), 3u);
  const std::vector<TGrowth> top = g.Top(10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].number, 1u);
  EXPECT_EQ(top[0].before, 0);
  EXPECT_EQ(top[0].after, 30);
  EXPECT_EQ(top[0].first_start, 100);
  EXPECT_EQ(top[0].runs, 3u);
  EXPECT_EQ(top[0].first_line, "SELECT a;");
  EXPECT_EQ(top[1].number, 2u);
  EXPECT_EQ(top[1].before, 10);
  EXPECT_EQ(top[1].runs, 3u);
  // Top cuts the list to n, keeping the largest growth first.
  EXPECT_EQ(g.Top(1).size(), 1u);
}

TEST(ReportHtml, OneSelfContainedPageWithEveryRunAndStatementEscaped) {
  TReportData d;
  d.job = "nightly <&>";
  d.folder = "/srv/\"jobs\"";
  d.made = 1767407400;
  for (int i = 0; i < 3; ++i) {
    // Three runs one day apart. The second one failed and the third is incomplete, which gives the
    // three run classes counted below.
    TRunSummary r = Summary(1767407400 + i * 86400, 1, {});
    r.seconds = 10.0 + i;
    r.ran = 3;
    r.failed = i == 1;
    if (i == 2) r.state = "incomplete";
    d.runs.push_back(r);
  }
  TRunTimes t(TFormatSettings{}, true);
  t.Add(Statement(1, "SELECT '</title><script>alert(1)</script>';", "02:30:05 AM", "02:30:05 AM"));
  t.Add(Statement(2, "INSERT INTO \"x\" <b>", "02:30:05 AM", "02:30:09 AM", true));
  t.Add(Statement(3, "SELECT 3;", "02:30:09 AM", "02:30:10 AM"));
  TLastRun l = t.Last();
  l.start = d.runs.back().start;
  l.state = "incomplete";
  l.ran = 3;
  l.failed = 1;
  d.last = l;
  d.grown = {TGrowth{2, "INSERT INTO \"x\" <b>", 1, 4, 1767407400, 3}};
  d.compared = 2;
  const std::string html = ReportHtml(d);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  // Nothing from elsewhere, nothing to run.
  for (const char* absent : {"<script", "http:", "https:", "src=", "href=", "@import", "url(h"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(html.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("nightly &lt;&amp;&gt;"), std::string::npos);
  EXPECT_NE(html.find("no such table: &lt;gone&gt;"), std::string::npos);
  EXPECT_EQ(Count(html, "<g class=\"run "), 3u);
  EXPECT_EQ(Count(html, "<g class=\"run failed\""), 1u);
  EXPECT_EQ(Count(html, "<g class=\"run incomplete\""), 1u);
  EXPECT_EQ(Count(html, "<g class=\"statement "), 3u);
  EXPECT_EQ(Count(html, "<g class=\"statement failed\" data-statement=\"2\""), 1u);
  // Three list items for the slowest statements and one for the failure.
  EXPECT_EQ(Count(html, "<li data-statement="), 3u + 1u);  // the slowest, the failure
  // The growth table's one row, for statement 2.
  EXPECT_EQ(Count(html, "<tr data-statement=\"2\">"), 1u);
  EXPECT_NE(html.find("under a second"), std::string::npos);

  // No last run to draw: said so, the runs still drawn.
  d.last.reset();
  d.last_problem = "The last run's log, runs/x.log, cannot be read.";
  d.left_out = 5;
  const std::string without = ReportHtml(d);
  EXPECT_NE(without.find("runs/x.log, cannot be read."), std::string::npos);
  EXPECT_NE(without.find("3 archived runs in <code>/srv/&quot;jobs&quot;</code> (the newest; 5 "
                         "older ones left out)"),
            std::string::npos);
  EXPECT_EQ(Count(without, "<g class=\"run "), 3u);
}

// A log's text that is not UTF-8 (a Latin-1 message, a byte cut from its
// sequence) still gives a page of valid UTF-8, and the page says so.
TEST(ReportHtml, TextThatIsNotUtf8IsReplacedAndSaidSo) {
  TReportData d;
  // A lone Latin-1 byte: it comes out as U+FFFD in the heading, while the folder's valid UTF-8 is
  // kept.
  d.job = "caf\xE9";
  d.folder = "/srv/caf\xC3\xA9";
  d.runs.push_back(Summary(1767407400, 1, {}));
  const std::string html = ReportHtml(d);
  EXPECT_TRUE(IsUtf8(html));
  EXPECT_NE(html.find("How the job caf\xEF\xBF\xBD has been going"), std::string::npos);
  EXPECT_NE(html.find("/srv/caf\xC3\xA9"), std::string::npos);
  EXPECT_NE(html.find("2 byte(s) of the logs' text are not UTF-8"), std::string::npos) << html;
  // With the job's name made valid UTF-8, the page carries no note about stray bytes.
  d.job = "caf\xC3\xA9";
  EXPECT_EQ(ReportHtml(d).find("are not UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace korvelin::job
