// The documents against the code: the connection-string document and the
// manual page name the SQL Server providers that the provider map knows, no
// more and no fewer; the README stays short, in the order a newcomer needs
// it, and gives the rules a new user trips over first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>

#include "tests/job.h"

namespace korvelin::test {
namespace {

std::string Source(const std::string& path) {
  std::string text = ReadFile(std::string(KORVELIN_SOURCE_DIR) + "/" + path);
  if (text.empty()) ADD_FAILURE() << "cannot read " << path;
  return text;
}

std::set<std::string> Matches(const std::string& text, const std::regex& pattern, int group) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    std::string name = (*it)[group];
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    found.insert(name);
  }
  return found;
}

TEST(Docs, NameTheProvidersOfTheProviderMap) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  // The names the code knows: the list of providers in the provider map.
  const std::string code = Source("db/provider_map.cc");
  std::smatch list;
  ASSERT_TRUE(std::regex_search(code, list, std::regex(R"(kProviders\[\]\s*=\s*\{([^}]*)\})")));
  const std::string names = list[1];
  const std::set<std::string> known = Matches(names, std::regex("\"([a-z0-9]+)\""), 1);
  ASSERT_GE(known.size(), 6u) << names;
  // Every provider-like name the documents mention.
  const std::regex named(R"(\b(SQLOLEDB|SQLNCLI[0-9]*|MSOLEDBSQL[0-9]*)\b)");
  EXPECT_EQ(Matches(Source("docs/connection-strings.md"), named, 1), known)
      << "docs/connection-strings.md";
  EXPECT_EQ(Matches(Source("packaging/korvelin.1.in"), named, 1), known) << "korvelin.1";
}

TEST(Docs, GiveTheCastRuleAndTheByteOrderMark) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  for (const char* path : {"README.md", "packaging/korvelin.1.in"}) {
    SCOPED_TRACE(path);
    const std::string text = Source(path);
    EXPECT_NE(text.find("::::int"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(byte\\?-order mark)")));
    EXPECT_NE(text.find("WorkingDirectory="), std::string::npos);
  }
}

// A newcomer reads what it is, how to get it, a job from start to finish,
// the traps, scheduling, the limits, what failures look like and every exit
// code, in that order, in a few hundred lines; the rest is in the manual
// pages and docs/.
TEST(Docs, ReadmeIsShortAndInTheOrderANewcomerNeeds) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  const std::string readme = Source("README.md");
  size_t at = 0;
  for (const char* heading : {"## Install", "## Two commands", "## A job from start to finish",
                              "## Writing cmds.txt", "## Scheduling", "## Limits",
                              "## When something goes wrong", "## Exit codes", "## Read on"}) {
    const size_t found = readme.find(std::string("\n") + heading + "\n");
    EXPECT_NE(found, std::string::npos) << heading;
    if (found == std::string::npos) continue;
    EXPECT_GT(found, at) << heading << " is out of order";
    at = found;
  }
  EXPECT_LT(std::count(readme.begin(), readme.end(), '\n'), 400);
  // The job's steps, in the order a user takes them.
  size_t step = readme.find("## A job from start to finish");
  for (const char* command : {"korvelin-job new ", "korvelin-job convert ", "korvelin-job check ",
                              "korvelin-job try ", "korvelin-job run ", "korvelin-job log "}) {
    const size_t found = readme.find(command, step);
    EXPECT_NE(found, std::string::npos) << command;
    if (found != std::string::npos) step = found;
  }
  // Every document the README sends the reader to is there.
  for (const char* doc :
       {"docs/connection-strings.md", "docs/windows.md", "docs/log.md", "docs/reliability.md",
        "docs/performance.md", "docs/HACKING.md", "docs/install.md", "docs/kubernetes.md"}) {
    EXPECT_NE(readme.find(doc), std::string::npos) << doc;
    Source(doc);
  }
}

// Text as a reader sees it: the man page's escapes and fonts, Markdown's
// backticks and line breaks left out.
std::string Plain(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex("`"), "");
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// The README and the manual page give the load of a converted dump as
// docs/performance.md measured it, the one source of those figures.
TEST(Docs, TheLoadFiguresAreThoseMeasuredInPerformance) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  const std::string measured = Plain(Source("docs/performance.md"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      measured, m,
      std::regex(R"(loaded through Korvelin in ([0-9.]+) s, against ([0-9.]+) s for psql -f of )"
                 R"(the original dump .*? and ([0-9.]+) s for psql -f of the converted)")));
  const std::string said = "100 MB pg_dump loads in " + m[1].str() + " s, where psql -f takes " +
                           m[2].str() + " s for the dump's COPY blocks and " + m[3].str() +
                           " s for the converted INSERTs";
  for (const char* path : {"README.md", "packaging/korvelin-job.1.in"}) {
    EXPECT_NE(Plain(Source(path)).find(said), std::string::npos) << path << " lacks: " << said;
  }
}

// The Windows archive's README.txt and docs/windows.md give the one Task
// Scheduler setup, korvelin-job.exe run --quiet, and the README.txt names
// every verb of korvelin-job.
TEST(Docs, WindowsGivesOneTaskSchedulerSetupAndEveryVerb) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  for (const char* path : {"packaging/windows/README.txt.in", "docs/windows.md"}) {
    SCOPED_TRACE(path);
    const std::string text = Source(path);
    size_t tasks = 0;
    for (size_t at = 0; (at = text.find("Register-ScheduledTask ", at)) != std::string::npos;
         ++at) {
      ++tasks;
    }
    EXPECT_EQ(tasks, 1u);
    EXPECT_NE(text.find("-Execute 'C:\\Korvelin\\korvelin-job.exe' -Argument 'run --quiet "
                        "C:\\Jobs\\nightly'"),
              std::string::npos);
    EXPECT_EQ(text.find("-Execute 'C:\\Jobs\\nightly\\korvelin.exe'"), std::string::npos);
  }
  const std::set<std::string> verbs =
      Matches(Source("job/cli/main.cc"), std::regex(R"re(\{"([a-z]+)", [A-Z][A-Za-z]*,)re"), 1);
  EXPECT_EQ(verbs.size(), 8u);
  const std::set<std::string> listed =
      Matches(Source("packaging/windows/README.txt.in"), std::regex(R"(\n  ([a-z]+) +[a-z])"), 1);
  for (const std::string& verb : verbs) EXPECT_EQ(listed.count(verb), 1u) << verb;
}

}  // namespace
}  // namespace korvelin::test
