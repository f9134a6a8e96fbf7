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

const char* kFreeTdsError = "~\\[FreeTDS\\]\\[SQL Server\\][\\s\\S]+";

// Text (UTF-8 here) in the character set that a job under `locale` is
// written in: UTF-8 for a UTF-8 locale on Linux; otherwise ISO-8859-1 or,
// under Wine, which gives every locale of these tests code page 1252, the
// same bytes for the characters used here.
std::string JobText(const std::string& utf8, const std::string& locale) {
  const bool utf8_locale =
      locale.find("UTF-8") != std::string::npos || locale.find("utf8") != std::string::npos;
  if (utf8_locale && !kWindows) return utf8;
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80 || i + 1 == utf8.size()) {
      out += utf8[i];
    } else {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return out;
}

TLines Last(const TLines& lines, size_t n) {
  return lines.size() < n ? lines
                          : TLines(lines.end() - static_cast<std::ptrdiff_t>(n), lines.end());
}

// ---------------------------------------------------------------- logins

struct TLoginCase {
  const char* name;
  const char* locale;
  std::string provider;
  std::string rest;  // the string after Provider and Data Source
  std::vector<std::pair<std::string, std::string>> fields;  // the LOGIN7 fields expected
};

void PrintTo(const TLoginCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<TLoginCase>& LoginCases() {
  static const std::vector<TLoginCase> cases = {
      {"Plain",
       "C",
       "SQLOLEDB.1",
       "Password=s3cret;Persist Security Info=True;User ID=sa;Initial Catalog=app",
       {{"user", "sa"}, {"password", "s3cret"}, {"database", "app"}}},
      {"EveryField",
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
       "C",
       "SQLOLEDB",
       "User ID = sa ;Password=\"  two  blanks \";Initial Catalog= app ",
       {{"user", "sa"}, {"password", "  two  blanks "}, {"database", "app"}}},
      {"CloseBrace",
       "C",
       "SQLOLEDB",
       "User ID=sa;Password=a}b;Initial Catalog=app",
       {{"user", "sa"}, {"password", "a}b"}, {"database", "app"}}},
      {"Braces",
       "C",
       "SQLOLEDB",
       "User ID=sa;Password=\"{abc}\";Initial Catalog=\"a;b\"",
       {{"user", "sa"}, {"password", "{abc}"}, {"database", "a;b"}}},
      {"Utf8",
       "C.UTF-8",
       "SQLOLEDB",
       "User ID=m\xC3\xBCller;Password=p\xC3\xA4ssw\xC3\xB6rd;Initial Catalog=daten_\xC3\xBC",
       {{"user", "m\xC3\xBCller"},
        {"password", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"database", "daten_\xC3\xBC"}}},
      {"Latin1",
       "de_DE.ISO-8859-1",
       "SQLNCLI11",
       "User ID=m\xC3\xBCller;Password=p\xC3\xA4ssw\xC3\xB6rd;Initial Catalog=daten_\xC3\xBC",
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
  job.Write("cnstring.txt", "Provider=" + c.provider + ";Data Source=" + server.DataSource() + ";" +
                                JobText(c.rest, c.locale));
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
      EXPECT_EQ(job.LogBytes().find(JobText(value, c.locale)), std::string::npos);
    }
  }
}

class TdsLogin : public ::testing::TestWithParam<TLoginCase> {};

TEST_P(TdsLogin, CarriesTheStringsFields) {
  CheckLogin(GetParam());
}

auto CaseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Fields, TdsLogin, ::testing::ValuesIn(LoginCases()), CaseName);

// FreeTDS reads a braced value up to the first "};": a value holding it
// cannot reach the driver as written, and is refused rather than sent
// altered (it would have added attributes of its own).
TEST(TdsLogin, ValueThatFreeTdsCannotCarryFailsEveryStatement) {
  TTdsServer server;
  TJob job;
  job.Write("cnstring.txt", "Provider=SQLOLEDB;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=\"x};Database=evil\";Initial Catalog=app");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string error =
      "Invalid connection string attribute Password: the ODBC driver FreeTDS cannot take a "
      "value that holds \"};\"";
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), 16), Failed(1, error) + Failed(2, error) + Tail()));
  EXPECT_EQ(server.Records("login").size(), 0u) << server.RecordText();
  EXPECT_EQ(job.LogBytes().find("x}"), std::string::npos);
}

// Error 18456, a refused login: tried once, every later statement failing
// with its message and not sent.
TEST(TdsLoginRefused, FailsEveryStatementWithTheServersMessage) {
  TTdsServer server(R"({"login": {"refuse": {"message": "Login failed for user 'sa'."}}})");
  TJob job;
  job.Write("cnstring.txt", "Provider=SQLOLEDB;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=wr0ng-pass;Initial Catalog=app");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string message = "~\\[FreeTDS\\]\\[SQL Server\\]Login failed for user 'sa'";
  TLines expected = Failed(1, message) +
                    Failed(2, message +
                                  " \\(not sent: the server refused this login at an earlier "
                                  "statement, and it is not tried again\\)") +
                    Tail();
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
  EXPECT_EQ(server.Records("login").size(), 1u) << server.RecordText();
  EXPECT_EQ(job.LogBytes().find("wr0ng-pass"), std::string::npos);
}

// The server offers no encryption; a string that requires it must not log in.
TEST(TdsEncryption, RequiredButNotOfferedFailsEveryStatementBeforeTheLogin) {
  TTdsServer server;
  TJob job;
  job.Write("cnstring.txt", "Provider=MSOLEDBSQL;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=s3cret;Use Encryption for Data=true");
  job.Write("cmds.txt", "SELECT 1;\nSELECT 2;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  TLines expected = Failed(1, kFreeTdsError) + Failed(2, kFreeTdsError) + Tail();
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
  std::vector<TJson> prelogins = server.Records("prelogin");
  ASSERT_FALSE(prelogins.empty()) << server.RecordText();
  EXPECT_EQ(prelogins[0]["encryption"].Int(), 1);  // ENCRYPT_ON
  EXPECT_TRUE(server.Records("login").empty()) << server.RecordText();
}

// ---------------------------------------------------------------- replies

struct TReplyCase {
  const char* name;
  std::string script;
  std::vector<std::string> statements;
  TLines running;  // the log's lines from the first statement's start on
};

void PrintTo(const TReplyCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kNope = "[FreeTDS][SQL Server]Invalid object name 'nope'";
const std::string kNopeError =
    R"({"error": {"number": 208, "state": 1, "class": 16, "message": "Invalid object name 'nope'.",
                  "procedure": "usp_nightly", "line": 42}})";

const TReplyCase kReplyCases[] = {
    {"SeveralResultsOfEveryType",
     R"({"replies": [{"statement": "SELECT * FROM t;", "items": [
          {"columns": [["i", "int"], ["n", "bigint"], ["f", "float"], ["b", "bit"],
                       ["w", "nvarchar"], ["v", "varchar"]],
           "rows": [[1, 9007199254740993, 1.5, 1, "gr\u00fc\u00dfe \u20ac", "caf\u00e9"],
                    [null, null, null, null, null, null]]},
          {"count": 3},
          {"columns": [["x", "int"]], "rows": [[2]]}]}]})",
     {"SELECT * FROM t;", "SELECT 2;"},
     Ok(1) + Ok(2)},
    {"ManyRowsOverManyPackets",
     R"({"packet_size": 512, "replies": [{"statement": "SELECT * FROM big;", "items": [
          {"columns": [["i", "int"], ["w", "nvarchar"]], "rows": [[7, "a row of text"]],
           "repeat": 100000}]}]})",
     {"SELECT * FROM big;", "SELECT 2;"},
     Ok(1) + Ok(2)},
    {"InformationalMessages",
     R"({"replies": [
          {"statement": "USE other;", "items": [{"info": {"number": 5701, "state": 2, "class": 0,
              "message": "Changed database context to 'other'."}}]},
          {"statement": "PRINT 'note';", "items": [{"info": {"number": 0, "message": "note"}},
                                                   {"count": 1}]}]})",
     {"USE other;", "PRINT 'note';"},
     Ok(1) + Ok(2)},
    {"Error",
     R"({"replies": [{"statement": "SELECT * FROM nope;", "items": [)" + kNopeError + "]}]}",
     {"SELECT * FROM nope;", "SELECT 2;"},
     Failed(1, kNope) + Ok(2)},
    {"ErrorAfterAFirstResult",
     R"({"replies": [{"statement": "SELECT 1; SELECT * FROM nope;", "items": [
          {"columns": [["x", "int"]], "rows": [[1]]}, )" +
         kNopeError + "]}]}",
     {"SELECT 1; SELECT * FROM nope;", "SELECT 2;"},
     Failed(1, kNope) + Ok(2)},
    {"ErrorTextTrimmed",
     R"({"replies": [{"statement": "SELECT 1/0;", "items": [{"error": {"number": 8134,
          "class": 16, "message": "Divide by zero error encountered.. \r\n"}}]}]})",
     {"SELECT 1/0;"},
     Failed(1, "[FreeTDS][SQL Server]Divide by zero error encountered")},
    {"ServerClosesMidRun",
     R"({"replies": [{"statement": "SELECT 2;", "items": [{"close": true}]}]})",
     {"SELECT 1;", "SELECT 2;", "SELECT 3;"},
     Ok(1) + Failed(2, kFreeTdsError) + Failed(3, kFreeTdsError)},
};

class TdsReply : public ::testing::TestWithParam<TReplyCase> {};

// Each statement's log lines follow from the server's reply; every
// statement runs in the one session.
TEST_P(TdsReply, GivesTheStatementsLogLines) {
  const TReplyCase& c = GetParam();
  TTdsServer server(c.script);
  TJob job;
  job.Write("cnstring.txt", "Provider=SQLOLEDB.1;Data Source=" + server.DataSource() +
                                ";User ID=sa;Password=s3cret;Initial Catalog=app");
  std::string cmds;
  for (const std::string& statement : c.statements) cmds += statement + "\n";
  job.Write("cmds.txt", cmds);
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  TLines expected = c.running + Tail();
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
  EXPECT_EQ(server.Records("login").size(), 1u) << server.RecordText();
}

INSTANTIATE_TEST_SUITE_P(Scripted, TdsReply, ::testing::ValuesIn(kReplyCases), CaseName);

// ---------------------------------------------------------------- statements

// Named markers become positional ones; FreeTDS sends such a statement as
// sp_executesql, with @P1, @P2 for the markers and one NULL value each.
TEST(TdsStatement, MarkersArriveAsSpExecuteSqlWithNullParameters) {
  TTdsServer server;
  TJob job;
  job.Write("cnstring.txt",
            "Provider=SQLOLEDB;Data Source=" + server.DataSource() + ";User ID=sa;Password=s3cret");
  job.Write("cmds.txt", "SELECT :a, :b FROM t WHERE c = ':x' AND d::int = 1;\n");
  TRun run = job.Run();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  TLines expected = Ok(1) + Tail();
  EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
  std::vector<TJson> rpcs = server.Records("rpc");
  ASSERT_EQ(rpcs.size(), 1u) << server.RecordText();
  EXPECT_TRUE(server.Records("batch").empty()) << server.RecordText();
  const TJson& rpc = rpcs[0];
  EXPECT_EQ(rpc["proc"].Str(), "sp_executesql");
  EXPECT_EQ(rpc["statement"].Str(), "SELECT @P1, @P2 FROM t WHERE c = ':x' AND d:int = 1;");
  EXPECT_EQ(rpc["params"][0]["type"].Str(), "ntext");
  ASSERT_EQ(rpc["params"].Size(), 4u) << rpc.Source();
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(rpc["params"][i]["value"].Kind(), TJson::kNull) << rpc.Source();
  }
}

// The text in the locale's character set reaches the server as the same
// characters in UTF-16, in a batch and in sp_executesql.
TEST(TdsStatement, NonAsciiTextArrivesAsWrittenUnderEachLocale) {
  const std::string batch =
      "SELECT N'gr\xC3\xBC\xC3\x9F"
      "e';";  // grüße
  for (const std::string locale : {"C.UTF-8", "de_DE.ISO-8859-1"}) {
    SCOPED_TRACE(locale);
    TTdsServer server;
    TJob job;
    job.Write("cnstring.txt", "Provider=SQLNCLI11;Data Source=" + server.DataSource() +
                                  ";User ID=sa;Password=s3cret");
    job.Write("cmds.txt", JobText(batch + "\nSELECT N'\xC3\xA9t\xC3\xA9', :p;\n", locale));
    TRun run = job.Run({"LC_ALL=" + locale});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const TLines expected = Ok(1) + Ok(2) + Tail(".*");
    EXPECT_TRUE(LinesMatch(Last(job.LogLines(), expected.size()), expected));
    std::vector<TJson> batches = server.Records("batch"), rpcs = server.Records("rpc");
    ASSERT_EQ(batches.size(), 1u) << server.RecordText();
    ASSERT_EQ(rpcs.size(), 1u) << server.RecordText();
    EXPECT_EQ(batches[0]["text"].Str(), batch);
    EXPECT_EQ(rpcs[0]["statement"].Str(), "SELECT N'\xC3\xA9t\xC3\xA9', @P1;");
  }
}

}  // namespace
}  // namespace korvelin::test
