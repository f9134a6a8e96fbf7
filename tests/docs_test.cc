// The documents against the code: the README and the manual page name the
// SQL Server providers that the provider map knows, no more and no fewer,
// and both give the rules a new user trips over first.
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
  EXPECT_EQ(Matches(Source("README.md"), named, 1), known) << "README.md";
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

// A new user who starts from scripts for psql, mariadb, sqlcmd or sqlite3
// reads how to convert and check them before setting the job up.
TEST(Docs, PreparingAJobComesBeforeSettingItUp) {
  KORVELIN_LINUX_ONLY("the documents are the same for both programs");
  const std::string readme = Source("README.md");
  const size_t preparing = readme.find("\n## Preparing a job\n");
  ASSERT_NE(preparing, std::string::npos);
  EXPECT_LT(preparing, readme.find("\n## Setting up a job\n"));
  EXPECT_NE(readme.find("korvelin-job convert", preparing), std::string::npos);
  EXPECT_LT(readme.find("korvelin-job check", preparing),
            readme.find("korvelin-job try", preparing));
}

}  // namespace
}  // namespace korvelin::test
