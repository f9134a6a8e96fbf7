/*
 * Tests the mapping of ADO-style SQL Server connection strings onto an ODBC string for one of the
 * installed drivers. NamesSqlServerProvider decides whether a string's Provider is a SQL Server
 * one. ChooseSqlServerDriver picks a driver name from the installed list. MapSqlServerConnection
 * uses both and returns a TSqlServerConnection holding a status (kMapped, kInvalid or kNoDriver),
 * the odbc text, an error message and an optional login timeout. NamesFreeTdsDriver recognises an
 * ODBC string bound to FreeTDS, and each test feeds a table of cases through one function.
 */
#include "db/provider_map.h"

#include <gtest/gtest.h>

#include <tuple>

namespace korvelin {
namespace {

// The table shows the accepted forms: any case, blanks around key and value, single quotes, a ".1"
// suffix, and the numbered forms listed (SQLNCLI10.1, SQLNCLI11, MSOLEDBSQL19). SQLNCLI12, a
// longer name such as SQLOLEDBX, "SQLOLEDB.x" and a bare trailing dot are refused. When Provider
// repeats, only the last one decides, so SQLOLEDB followed by MSDASQL gives false.
TEST(NamesSqlServerProvider, KnowsTheSqlServerProvidersInEveryVersionAndCase) {
  struct {
    const char* in;
    bool out;
  } cases[] = {
      {"Provider=SQLOLEDB.1;Data Source=db01", true},
      {"Provider=SQLOLEDB", true},
      {"provider = sqlncli ;Data Source=x", true},
      {"Provider=SQLNCLI10.1", true},
      {"Provider=SQLNCLI11", true},
      {"Provider=MSOLEDBSQL", true},
      {"Provider='MSOLEDBSQL19.1'", true},
      {"Provider=msoledbsql19", true},
      {"Provider=MSDASQL;Data Source=x", false},
      {"Provider=SQLOLEDBX", false},
      {"Provider=SQLNCLI12", false},
      {"Provider=SQLOLEDB.x", false},
      {"Provider=SQLOLEDB.", false},
      {"Provider=Microsoft.Jet.OLEDB.4.0", false},
      {"Data Source=db01", false},
      {"Provider=MSDASQL;Provider=SQLOLEDB", true},  // the last one counts, as for MSDASQL
      {"Provider=SQLOLEDB;Provider=MSDASQL", false},
  };
  // The input is streamed into the failure message so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(NamesSqlServerProvider(c.in), c.out) << c.in;
}

// The order the cases pin down is this. First comes the "ODBC Driver N for SQL Server" with the
// highest N, compared as a number, so 11 beats 9 where text order would not. Next comes the plain
// "SQL Server" driver, and last FreeTDS, matched in any case and returned with its installed
// spelling. Look-alikes ("SQL Server 2", "ODBC Driver X ...", Native Client) and an empty list
// give nullopt.
TEST(ChooseSqlServerDriver, TakesTheNewestOdbcDriverThenWindowsOwnThenFreeTds) {
  using TNames = std::vector<std::string>;
  struct {
    TNames installed;
    std::optional<std::string> out;
  } cases[] = {
      {{}, std::nullopt},
      {{"PostgreSQL Unicode", "SQLite3", "MariaDB Unicode"}, std::nullopt},
      {{"SQLite3", "FreeTDS"}, "FreeTDS"},
      {{"freetds"}, "freetds"},
      {{"FreeTDS", "SQL Server"}, "SQL Server"},
      {{"FreeTDS", "ODBC Driver 17 for SQL Server", "SQL Server"}, "ODBC Driver 17 for SQL Server"},
      {{"ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server",
        "ODBC Driver 13 for SQL Server"},
       "ODBC Driver 18 for SQL Server"},
      {{"ODBC Driver 9 for SQL Server", "ODBC Driver 11 for SQL Server"},
       "ODBC Driver 11 for SQL Server"},
      {{"SQL Server Native Client 11.0", "ODBC Driver X for SQL Server", "SQL Server 2"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::string names;
    // The names are joined with "|" only to show the list in a failure message; the function gets
    // the vector itself.
    for (const auto& n : c.installed) names += n + "|";
    EXPECT_EQ(ChooseSqlServerDriver(c.installed), c.out) << names;
  }
}

// These installed-driver lists are shared by the tests below. They are FreeTDS among unrelated
// drivers, the version 18 driver listed before FreeTDS, and the plain SQL Server driver beside an
// unrelated one.
const std::vector<std::string> kFreeTds = {"PostgreSQL Unicode", "FreeTDS", "SQLite3"};
const std::vector<std::string> kOdbc18 = {"ODBC Driver 18 for SQL Server", "FreeTDS"};
const std::vector<std::string> kWindows = {"SQL Server", "Microsoft Access Driver (*.mdb)"};

// Each row gives the ADO string, the installed list, the exact ODBC string expected and, for
// Connect Timeout rows, the login timeout. In these rows Driver comes first, then Server, Port,
// Database, UID, PWD and the other mapped keys. For FreeTDS the ClientCharset=UTF-8 and
// TDS_Version=7.4 pair follows, and keys unknown to the mapping come after it. A tds_version given
// in the input takes the place of the fixed one, and a given ClientCharset is dropped.
TEST(MapSqlServerConnection, WritesEachKeywordAsTheDriverNamesIt) {
  struct {
    const char* in;
    const std::vector<std::string>& installed;
    const char* out;
    // Defaults to nullopt so that rows without a Connect Timeout need not mention it. The check
    // below then requires that no login timeout is set for them.
    std::optional<unsigned> login_timeout = std::nullopt;
  } cases[] = {
      // The stored string of the issue, on each driver.
      {"Provider=SQLOLEDB.1;Password=x;Persist Security Info=True;User ID=sa;Initial Catalog=app;"
       "Data Source=db01",
       kFreeTds,
       "Driver={FreeTDS};Server=db01;Database=app;UID=sa;PWD=x;ClientCharset=UTF-8;TDS_Version=7."
       "4"},
      {"Provider=SQLOLEDB.1;Password=x;Persist Security Info=True;User ID=sa;Initial Catalog=app;"
       "Data Source=db01",
       kOdbc18, "Driver={ODBC Driver 18 for SQL Server};Server=db01;Database=app;UID=sa;PWD=x"},
      {"Provider=SQLOLEDB.1;Password=x;User ID=sa;Data Source=db01", kWindows,
       "Driver={SQL Server};Server=db01;UID=sa;PWD=x"},
      // Data Source forms: FreeTDS gets the port as a keyword of its own.
      {"Provider=SQLNCLI11;Data Source=db01,1500", kFreeTds,
       "Driver={FreeTDS};Server=db01;Port=1500;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=tcp:db01 , 1500", kFreeTds,
       "Driver={FreeTDS};Server=db01;Port=1500;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=db01\\SQLEXPRESS", kFreeTds,
       "Driver={FreeTDS};Server=db01\\SQLEXPRESS;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=db01\\SQLEXPRESS,1500", kFreeTds,
       "Driver={FreeTDS};Server=db01;Port=1500;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=(local)", kFreeTds,
       "Driver={FreeTDS};Server=localhost;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=.\\SQLEXPRESS", kFreeTds,
       "Driver={FreeTDS};Server=localhost\\SQLEXPRESS;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Data Source=tcp:db01\\A,1500", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};Server=tcp:db01\\A,1500"},
      {"Provider=SQLNCLI11;Data Source=", kFreeTds,
       "Driver={FreeTDS};ClientCharset=UTF-8;TDS_Version=7.4"},
      // Synonyms and repeats: the last one wins, and each is written once.
      {"Provider=MSOLEDBSQL;Server=a;Data Source=b;Database=c;Initial Catalog=d;UID=e;User ID=f",
       kOdbc18, "Driver={ODBC Driver 18 for SQL Server};Server=b;Database=d;UID=f"},
      {"Provider=MSOLEDBSQL;Data Source=b;data source=c", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};Server=c"},
      // Windows authentication: no user, no password.
      {"Provider=SQLOLEDB;Integrated Security=SSPI;User ID=sa;Password=x;Data Source=db01",
       kFreeTds,
       "Driver={FreeTDS};Server=db01;Trusted_Connection=Yes;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLOLEDB;Trusted_Connection=yes;Data Source=db01", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};Server=db01;Trusted_Connection=Yes"},
      {"Provider=SQLOLEDB;Integrated Security=False;User ID=sa;Data Source=db01", kWindows,
       "Driver={SQL Server};Server=db01;UID=sa"},
      // Connect Timeout becomes the login timeout, not an attribute.
      {"Provider=SQLOLEDB;Data Source=db01;Connect Timeout=3", kFreeTds,
       "Driver={FreeTDS};Server=db01;ClientCharset=UTF-8;TDS_Version=7.4", 3},
      {"Provider=SQLOLEDB;Connection Timeout= 0 ", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server}", 0},
      {"Provider=SQLOLEDB;Application Name=job 1;Workstation ID=ws;Current Language=Deutsch",
       kFreeTds,
       "Driver={FreeTDS};APP=job 1;WSID=ws;Language=Deutsch;ClientCharset=UTF-8;TDS_Version=7.4"},
      // Keys the driver has, and those it has not.
      {"Provider=SQLOLEDB;Packet Size=8192;Auto Translate=False;OLE DB Services=-2", kFreeTds,
       "Driver={FreeTDS};PacketSize=8192;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLOLEDB;Packet Size=8192;Auto Translate=False;OLE DB Services=-2", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};AutoTranslate=No"},
      {"Provider=MSOLEDBSQL19;Use Encryption for Data=Mandatory;Trust Server Certificate=True",
       kOdbc18, "Driver={ODBC Driver 18 for SQL Server};Encrypt=yes;TrustServerCertificate=Yes"},
      {"Provider=MSOLEDBSQL19;Encrypt=' Optional '", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};Encrypt=no"},
      {"Provider=MSOLEDBSQL19;Use Encryption for Data=Strict", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};Encrypt=strict"},
      {"Provider=SQLNCLI11;Encrypt=yes;TrustServerCertificate=yes", kFreeTds,
       "Driver={FreeTDS};Encryption=require;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLNCLI11;Use Encryption for Data=False", kFreeTds,
       "Driver={FreeTDS};Encryption=request;ClientCharset=UTF-8;TDS_Version=7.4"},
      // Keywords neither side knows go on; the mapping's own stay its own.
      {"Provider=SQLOLEDB;tds_version=7.2;Data Source=db01;Port=9;ClientCharset=latin1", kFreeTds,
       "Driver={FreeTDS};Server=db01;ClientCharset=UTF-8;tds_version=7.2;Port=9"},
      {"Provider=SQLOLEDB;Data Source=db01,1500;Port=9", kFreeTds,
       "Driver={FreeTDS};Server=db01;Port=1500;ClientCharset=UTF-8;TDS_Version=7.4"},
      {"Provider=SQLOLEDB;Driver={PostgreSQL Unicode};DSN=x;FileDSN=f;SaveFile=s;Data Source=db01",
       kOdbc18, "Driver={ODBC Driver 18 for SQL Server};Server=db01"},
      {"Provider=SQLOLEDB;X=1;x=2;Odd{Key=3;Bare;=v", kOdbc18,
       "Driver={ODBC Driver 18 for SQL Server};x=2"},
  };
  for (const auto& c : cases) {
    TSqlServerConnection m = MapSqlServerConnection(c.in, c.installed);
    // The mapper's error is printed on failure so that a refused row shows why.
    EXPECT_EQ(m.status, TSqlServerConnection::kMapped) << c.in << ": " << m.error;
    EXPECT_EQ(m.odbc, c.out) << c.in;
    // Checked on every row, so a login timeout set where none was given fails as well.
    EXPECT_EQ(m.login_timeout, c.login_timeout) << c.in;
  }
}

// Each value is mapped both for FreeTDS and for the version 18 driver and compared with its own
// expectation. The two differ only in "}" inside a braced value: it is doubled for the version 18
// driver and kept single for FreeTDS. For example, 'x}'';Trusted_Connection=Yes' is unquoted to
// x}';Trusted_Connection=Yes and then braced. Values holding ";", braces or outer blanks are
// braced, a=b stays bare, and an empty quoted value gives "PWD=".
TEST(MapSqlServerConnection, QuotesEveryValueThatCouldEndEarlyAsTheDriverReadsBraces) {
  // Values are read with ADO's quotes ('...' and "..."); braces are text there.
  // The Microsoft drivers read "}}" in braces as "}"; FreeTDS reads a braced
  // value up to the first "};" and keeps "}}" as two bytes.
  struct {
    const char* in;
    // The text expected after the Driver attribute for FreeTDS; nullptr skips FreeTDS for a value
    // the test below shows refused.
    const char* freetds;
    // The text expected for the version 18 driver, given in every row.
    const char* microsoft;
  } cases[] = {
      {"Password=\"a;UID=admin\"", "PWD={a;UID=admin}", "PWD={a;UID=admin}"},
      {"Password='x}'';Trusted_Connection=Yes'", "PWD={x}';Trusted_Connection=Yes}",
       "PWD={x}}';Trusted_Connection=Yes}"},
      {"Password=\"\"\"q\"\"\"", "PWD=\"q\"", "PWD=\"q\""},
      {"Password={p};Server=db", "Server=db;PWD={{p}}", "Server=db;PWD={{p}}}"},
      {"Password=a}b", "PWD={a}b}", "PWD={a}}b}"},
      {"Password={x", "PWD={{x}", "PWD={{x}"},
      {"Password=\" padded \"", "PWD={ padded }", "PWD={ padded }"},
      {"Password=\"\"", "PWD=", "PWD="},
      {"Password=a=b", "PWD=a=b", "PWD=a=b"},
      {"Initial Catalog=\"a;b\"", "Database={a;b}", "Database={a;b}"},
      {"Data Source=\"db;Port=1\"", "Server={db;Port=1}", "Server={db;Port=1}"},
      {"Data Source='db}\\i'", "Server={db}\\i}", "Server={db}}\\i}"},
      {"Extra=\"v;PWD=y\"", "Extra={v;PWD=y}", "Extra={v;PWD=y}"},
      // A value that FreeTDS cannot carry is refused (below); the Microsoft
      // drivers read it back whole.
      {"Password=\"p};Database=injected;x=}\"", nullptr, "PWD={p}};Database=injected;x=}}}"},
  };
  for (const auto& c : cases) {
    // The table holds only the attribute under test, and a SQLOLEDB provider is put in front of
    // it.
    const std::string in = std::string("Provider=SQLOLEDB;") + c.in;
    // Runs each row against both driver lists, pairing each with its expectation and with the
    // Driver attribute that starts its output.
    for (const auto& [installed, expected, head] :
         {std::tuple{kFreeTds, c.freetds, "Driver={FreeTDS}"},
          std::tuple{kOdbc18, c.microsoft, "Driver={ODBC Driver 18 for SQL Server}"}}) {
      if (expected == nullptr) continue;
      TSqlServerConnection m = MapSqlServerConnection(in, installed);
      // ASSERT rather than EXPECT: a refused mapping has an empty odbc string, so the comparison
      // below would add nothing.
      ASSERT_EQ(m.status, TSqlServerConnection::kMapped) << in << ": " << m.error;
      // The fixed attributes are not the point here.
      std::string odbc = m.odbc;
      constexpr std::string_view kFixed = ";ClientCharset=UTF-8;TDS_Version=7.4";
      // Erases the FreeTDS pair once; for the version 18 driver nothing is found and the string
      // stays as it is.
      if (size_t at = odbc.find(kFixed); at != std::string::npos) odbc.erase(at, kFixed.size());
      // The ";" that closes a last braced value for FreeTDS has a test of its own.
      if (odbc.ends_with("};")) odbc.pop_back();
      // The expectation is rebuilt as the Driver attribute, then ";" only when the expected text
      // is not empty, then that text.
      EXPECT_EQ(odbc, std::string(head) + (*expected ? ";" : "") + expected) << in << " " << head;
    }
  }
}

// The first check shows Extra, unknown to the mapping, placed last and so given the closing ";".
// The refused rows hold "};", which FreeTDS would read as the end of the value, so the text after
// it would become attributes of their own.
TEST(MapSqlServerConnection, FreeTdsNeverReadsAValueAsMoreThanItIs) {
  // A braced value last in the string ends in "};" so that FreeTDS finds its
  // end; one holding "};" fails, naming the keyword but never the value.
  TSqlServerConnection last =
      MapSqlServerConnection("Provider=SQLOLEDB;TDS_Version=7.4;Extra='a;b'", kFreeTds);
  EXPECT_EQ(last.odbc, "Driver={FreeTDS};ClientCharset=UTF-8;TDS_Version=7.4;Extra={a;b};");
  struct {
    const char* in;
    // The keyword the message must name is the input's spelling, except PWD, which the message
    // calls Password.
    const char* keyword;
  } refused[] = {
      {"Password=\"p};Database=injected;x=}\";Initial Catalog=app", "Password"},
      {"User ID=\"u};UID=other;x=}\"", "User ID"},
      {"PWD=\"p};Port=1;x=}\"", "Password"},
      {"Data Source=\"h};Port=1\"", "Data Source"},
      {"My Key=\"};\"", "My Key"},
  };
  for (const auto& c : refused) {
    const std::string in = std::string("Provider=SQLOLEDB;") + c.in;
    TSqlServerConnection m = MapSqlServerConnection(in, kFreeTds);
    EXPECT_EQ(m.status, TSqlServerConnection::kInvalid) << in;
    EXPECT_EQ(m.error, std::string("Invalid connection string attribute ") + c.keyword +
                           ": the ODBC driver FreeTDS cannot take a value that holds \"};\"")
        << in;
    // A refused mapping leaves no partial ODBC string.
    EXPECT_EQ(m.odbc, "") << in;
  }
}

// Every row must fail with kInvalid, an empty odbc string and a message naming the keyword and
// what was expected, never the value (the Kerberos row's password does not appear). Encrypt is
// named as Use Encryption for Data. Strict encryption is refused for FreeTDS and for the plain SQL
// Server driver, and the message names the chosen driver.
TEST(MapSqlServerConnection, NamesTheKeywordOfAValueItCannotRead) {
  struct {
    const char* in;
    const std::vector<std::string>& installed;
    // The exact message, compared whole.
    const char* error;
  } cases[] = {
      {"Provider=SQLOLEDB;Connect Timeout=soon", kFreeTds,
       "Invalid connection string attribute Connect Timeout: a whole number of seconds expected"},
      {"Provider=SQLOLEDB;Connect Timeout=-1", kFreeTds,
       "Invalid connection string attribute Connect Timeout: a whole number of seconds expected"},
      {"Provider=SQLOLEDB;Connect Timeout=99999999999", kFreeTds,
       "Invalid connection string attribute Connect Timeout: a whole number of seconds expected"},
      {"Provider=SQLOLEDB;Data Source=db01,http", kFreeTds,
       "Invalid connection string attribute Data Source: the port after \",\" must be a number "
       "from 1 to 65535"},
      {"Provider=SQLOLEDB;Data Source=db01,0", kFreeTds,
       "Invalid connection string attribute Data Source: the port after \",\" must be a number "
       "from 1 to 65535"},
      {"Provider=SQLOLEDB;Integrated Security=Kerberos;Password=secret", kFreeTds,
       "Invalid connection string attribute Integrated Security: SSPI, true, yes, false or no "
       "expected"},
      {"Provider=SQLOLEDB;Auto Translate=maybe", kOdbc18,
       "Invalid connection string attribute Auto Translate: true or false expected"},
      {"Provider=SQLOLEDB;Packet Size=big", kFreeTds,
       "Invalid connection string attribute Packet Size: a whole number expected"},
      {"Provider=MSOLEDBSQL19;Use Encryption for Data=Strict", kFreeTds,
       "Invalid connection string attribute Use Encryption for Data: the ODBC driver FreeTDS has "
       "no strict encryption"},
      {"Provider=MSOLEDBSQL19;Use Encryption for Data=Strict", kWindows,
       "Invalid connection string attribute Use Encryption for Data: the ODBC driver SQL Server "
       "has no strict encryption"},
      {"Provider=SQLOLEDB;Password=\"open", kFreeTds,
       "Invalid connection string attribute Password: the closing quote is missing"},
      {"Provider=SQLOLEDB;Data Source=\"db\",1500", kFreeTds,
       "Invalid connection string attribute Data Source: text after the closing quote"},
      {"Provider=SQLOLEDB;My Key='a'b", kFreeTds,
       "Invalid connection string attribute My Key: text after the closing quote"},
      {"Provider=MSOLEDBSQL19;Encrypt=always", kOdbc18,
       "Invalid connection string attribute Use Encryption for Data: true, false, optional, "
       "mandatory or strict expected"},
  };
  for (const auto& c : cases) {
    TSqlServerConnection m = MapSqlServerConnection(c.in, c.installed);
    EXPECT_EQ(m.status, TSqlServerConnection::kInvalid) << c.in;
    EXPECT_EQ(m.error, c.error) << c.in;
    EXPECT_EQ(m.odbc, "") << c.in;
  }
}

// Driver matches in any case, with blanks around key and value, either by the name FreeTDS or by a
// path to the libtdsodbc library. The word freetds as another key's value, or as a DSN, does not
// count.
TEST(NamesFreeTdsDriver, KnowsTheDriverByNameAndLibrary) {
  EXPECT_TRUE(NamesFreeTdsDriver("Driver={FreeTDS};Server=h"));
  EXPECT_TRUE(NamesFreeTdsDriver("Server=h;driver = freetds ;UID=u"));
  EXPECT_TRUE(NamesFreeTdsDriver("Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=h"));
  EXPECT_FALSE(NamesFreeTdsDriver("Driver={PostgreSQL Unicode};Database=freetds"));
  EXPECT_FALSE(NamesFreeTdsDriver("DSN=freetds"));
}

// An installed list without any SQL Server driver gives kNoDriver rather than kInvalid, and no
// ODBC string.
TEST(MapSqlServerConnection, WithoutADriverSaysSo) {
  TSqlServerConnection m =
      MapSqlServerConnection("Provider=SQLOLEDB;Data Source=db01", {"PostgreSQL Unicode"});
  EXPECT_EQ(m.status, TSqlServerConnection::kNoDriver);
  EXPECT_EQ(m.odbc, "");
}

}  // namespace
}  // namespace korvelin
