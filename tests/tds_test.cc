// SQL Server providers end to end: the real program, the real FreeTDS
// driver, and a TDS server on loopback (tests/tds_server.h) that records what
// arrived. What the tests see is what a SQL Server would have received: each
// login's fields, each statement's text and parameters; and what the log
// makes of the server's replies: rows, counts, messages, errors.
#include <gtest/gtest.h>

#include "tests/job.h"
#include "tests/tds_server.h"

namespace korvelin::test {
namespace {

// Two statements that succeed, and the log's last line with the stamps of
// any locale.
const TLines kTwoOk = Ok(1) + Ok(2) + Tail(".*");

TLines Last(const TLines& lines, size_t n) {
  return lines.size() < n ? lines
                          : TLines(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
}

// ---------------------------------------------------------------- logins

struct TLoginCase {
  const char* name;
  // Where the current program fails the case ("" for none): the tests named
  // after it carry these rows until it is mended.
  const char* fault;
  const char* locale;
  std::string provider;
  // The string after Provider and Data Source, in the locale's character set.
  std::string rest;
  std::vector<std::pair<std::string, std::string>> fields;  // expected LOGIN7 fields (UTF-8)
};

void PrintTo(const TLoginCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<TLoginCase>& LoginCases() {
  static const std::vector<TLoginCase> cases = {
      {"Plain",
       "",
       "C",
       "SQLOLEDB.1",
       "Password=s3cret;Persist Security Info=True;User ID=sa;Initial Catalog=app",
       {{"user", "sa"}, {"password", "s3cret"}, {"database", "app"}}},
      {"EveryField",
       "",
       "C",
       "SQLNCLI11",
       "User ID=nightly;Password=\"a;b c\";Initial Catalog=sales;Application Name=Korvelin "
       "nightly;Workstation ID=WS-07;Current Language=Deutsch",
       {{"user", "nightly"},
        {"password", "a;b c"},
        {"database", "sales"},
        {"app", "Korvelin nightly"},
        {"workstation", "WS-07"},
        {"language", "Deutsch"}}},
      {"SynonymsAndQuotes",
       "",
       "C",
       "MSOLEDBSQL",
       "UID=sa;PWD='it''s \"quoted\"';Database=app;APP=job;WSID=ws;Language=us_english",
       {{"user", "sa"},
        {"password", "it's \"quoted\""},
        {"database", "app"},
        {"app", "job"},
        {"workstation", "ws"},
        {"language", "us_english"}}},
      {"Blanks",
       "",
       "C",
       "SQLOLEDB",
       "User ID = sa ;Password=\"  two  blanks \";Initial Catalog= app ",
       {{"user", "sa"}, {"password", "  two  blanks "}, {"database", "app"}}},
      {"CloseBrace",
       "braces",
       "C",
       "SQLOLEDB",
       "User ID=sa;Password=a}b;Initial Catalog=app",
       {{"user", "sa"}, {"password", "a}b"}, {"database", "app"}}},
      {"CloseBraceSemicolon",
       "braces",
       "C",
       "SQLOLEDB",
       "User ID=sa;Password=\"x};Database=evil\";Initial Catalog=app",
       {{"user", "sa"}, {"password", "x};Database=evil"}, {"database", "app"}}},
      {"Utf8",
       "non-ascii",
       "C.UTF-8",
       "SQLOLEDB",
       "User ID=m\xC3\xBCller;Password=p\xC3\xA4ssw\xC3\xB6rd;Initial Catalog=daten_\xC3\xBC",
       {{"user", "m\xC3\xBCller"},
        {"password", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"database", "daten_\xC3\xBC"}}},
      {"Latin1",
       "non-ascii",
       "de_DE.ISO-8859-1",
       "SQLNCLI11",
       "User ID=m\xFCller;Password=p\xE4ssw\xF6rd;Initial Catalog=daten_\xFC",
       {{"user", "m\xC3\xBCller"},
        {"password", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"database", "daten_\xC3\xBC"}}},
  };
  return cases;
}

// One run of two statements with the case's string: one login with the
// fields asked for, both statements on its session, no password in the log.
void CheckLogin(const TLoginCase& c) {
  TTdsServer server;
  TJob job;
  job.Write("cnstring.txt",
            "Provider=" + c.provider + ";Data Source=" + server.DataSource() + ";" + c.rest);
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run({std::string("LC_ALL=") + c.locale});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), kTwoOk.size()), kTwoOk));

  std::vector<TJson> logins = server.Records("login");
  ASSERT_EQ(logins.size(), 1u) << server.RecordText();
  for (const auto& [field, value] : c.fields) {
    EXPECT_EQ(logins[0][field].Str(), value) << field << " in " << logins[0].Source();
  }
  std::vector<TJson> batches = server.Records("batch");
  ASSERT_EQ(batches.size(), 2u) << server.RecordText();
  EXPECT_EQ(batches[0]["text"].Str(), "SELECT 1;");
  EXPECT_EQ(batches[1]["text"].Str(), "SELECT 2;");
  EXPECT_EQ(batches[1]["connection"].Int(), logins[0]["connection"].Int());
  for (const auto& [field, value] : c.fields) {
    if (field == "password") {
      EXPECT_EQ(job.LogBytes().find(value), std::string::npos);
    }
  }
}

class TdsLogin : public ::testing::TestWithParam<TLoginCase> {};

TEST_P(TdsLogin, CarriesTheStringsFields) {
  CheckLogin(GetParam());
}

std::vector<TLoginCase> WithFault(const char* fault) {
  std::vector<TLoginCase> cases;
  for (const TLoginCase& c : LoginCases()) {
    if (std::string(c.fault) == fault) cases.push_back(c);
  }
  return cases;
}

auto CaseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Fields, TdsLogin, ::testing::ValuesIn(WithFault("")), CaseName);
// A "}" in a value reaches FreeTDS doubled, and "};" ends the value early.
INSTANTIATE_TEST_SUITE_P(Braces, TdsLogin, ::testing::ValuesIn(WithFault("braces")), CaseName);
// A user, password or database beyond ASCII reaches FreeTDS garbled.
INSTANTIATE_TEST_SUITE_P(NonAscii, TdsLogin, ::testing::ValuesIn(WithFault("non-ascii")), CaseName);

TEST(TdsLoginRefused, FailsEveryStatementWithTheServersMessage) {
  TTdsServer server(R"({"login": {"refuse": {"message": "Login failed for user 'sa'."}}})");
  TJob job;
  job.Write("cnstring.txt", "Provider=SQLOLEDB;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=wr0ng-pass;Initial Catalog=app");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string message = "~\\[FreeTDS\\]\\[SQL Server\\]Login failed for user 'sa'";
  TLines expected = Failed(1, message) + Failed(2, message) + Tail();
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
  EXPECT_EQ(server.Records("login").size(), 2u) << server.RecordText();
  EXPECT_EQ(job.LogBytes().find("wr0ng-pass"), std::string::npos);
}

}  // namespace
}  // namespace korvelin::test
