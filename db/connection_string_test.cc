#include "db/connection_string.h"

#include <gtest/gtest.h>

namespace korvelin {
namespace {

TEST(MaskPasswords, MasksPasswordValuesOnly) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Driver=SQLite3;Database=x.db", "Driver=SQLite3;Database=x.db"},
      {"Driver=x;Pwd=secret;Uid=me", "Driver=x;Pwd=********;Uid=me"},
      {"PASSWORD=s;Server=h", "PASSWORD=********;Server=h"},
      {"Server=h;password=s", "Server=h;password=********"},
      {"Server=h; PwD =s;", "Server=h; PwD =********;"},
      {"pwd=", "pwd=********"},  // even an empty value: the length is never told
      {"Pwd={a;b}}c};Uid=me", "Pwd=********;Uid=me"},
      {"Pwd=\"a;\"\"b\";Uid=me", "Pwd=********;Uid=me"},
      {"Pwd='a;b';Uid=me", "Pwd=********;Uid=me"},
      {"Pwd={never closed;Uid=me", "Pwd=********"},
      {"Jet OLEDB:Database Password=s;Data Source=f",
       "Jet OLEDB:Database Password=********;Data Source=f"},
      // Every key that names a password or a secret, whatever else it says.
      {"PwdHint=s;NotAPwdKey=s;Uid=u", "PwdHint=********;NotAPwdKey=********;Uid=u"},
      {"Driver={MariaDB Unicode};Pwd=secret1;SSLKEY=/k.pem;TLSKEYPWD=keysecret2",
       "Driver={MariaDB Unicode};Pwd=********;SSLKEY=/k.pem;TLSKEYPWD=********"},
      {"KeystoreSecret=s;ClientKey=file:/k.pem,s;ClientCertificate=file:/c.pem",
       "KeystoreSecret=********;ClientKey=********;ClientCertificate=file:/c.pem"},
      {"Extended Properties=\"DSN=x;TlsKeyPwd=s\"",
       "Extended Properties=\"DSN=x;TlsKeyPwd=********"},
      // What follows an unquoted ";" in a password cannot be a keyword
      // without "=": it is masked with the password.
      {"Password=n1ght;ly}pw", "Password=********"},
      {"Password=n1ght;ly}pw;Uid=u", "Password=********;Uid=u"},
      {"Pwd=a;b;c;Uid=u;", "Pwd=********;Uid=u;"},
      {"Pwd=a;;Uid=u", "Pwd=********;;Uid=u"},
      {"Pwd=a; ;Uid=u", "Pwd=********; ;Uid=u"},
      {"Pwd={a;b};c;Uid=u", "Pwd=********;c;Uid=u"},
      {"Pwd='a';c;Uid=u", "Pwd=********;c;Uid=u"},
      // The quotes around the value that holds the password stay.
      {"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=secret\"",
       "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=********\""},
      {"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=Qz7Kp9\";User ID=u",
       "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=********\";User ID=u"},
      {"Provider=MSDASQL;Extended Properties='DSN=x;PWD={s;''t}'",
       "Provider=MSDASQL;Extended Properties='DSN=x;PWD=********'"},
      {"Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=\";User ID=u",
       "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=********\";User ID=u"},
      {"A={x=1;pwd={s}}};B=2", "A={x=1;pwd=********};B=2"},
      {"A={x=1;pwd=};B=2", "A={x=1;pwd=********};B=2"},
      {"Provider=SQLOLEDB;Server=\"a=b;pwd=s\";Uid=u",
       "Provider=SQLOLEDB;Server=\"a=b;pwd=********\";Uid=u"},
      // Values that the provider passes on as written, and strings with no
      // provider, are read by the driver, for which quotes other than
      // braces are part of the value: a password's as well.
      {"Provider=MSDASQL;Foo=\"a=b;pwd=s\"", "Provider=MSDASQL;Foo=\"a=b;pwd=********"},
      {"Extended Properties='DSN=x;PWD={s;''t}'", "Extended Properties='DSN=x;PWD=********"},
      {"Extended Properties=\"DSN=x;PWD=\"\"a;b\"\"\"",
       "Extended Properties=\"DSN=x;PWD=********\""},
      // ODBC has no double quotes: what follows a password's closing quote
      // would be part of the password there.
      {"Server=\"a=b; pwd =\"xy\";z", "Server=\"a=b; pwd =********;z"},
      {"Server=a=b;no-equals;;", "Server=a=b;no-equals;;"},
      // FreeTDS reads a braced value up to the first "};", knowing no "}}":
      // what it takes for the password is masked too.
      {"Driver=FreeTDS;PWD={Ab}c;d9};UID=sa", "Driver=FreeTDS;PWD=********;UID=sa"},
      {"Driver=FreeTDS;PWD={Ab}c;d9}", "Driver=FreeTDS;PWD=********"},
      {"Driver=FreeTDS;PWD={a}b}", "Driver=FreeTDS;PWD=********"},
      {"PWD={x}};y};UID=sa", "PWD=********;UID=sa"},
      {"UID=sa;PWD={a}}b};Server=h", "UID=sa;PWD=********;Server=h"},
      {"Provider=MSDASQL;Extended Properties=\"Driver=FreeTDS;PWD={Ab}c;d9};UID=sa\"",
       "Provider=MSDASQL;Extended Properties=\"Driver=FreeTDS;PWD=********;UID=sa\""},
      {"A={Driver=FreeTDS;PWD={Ab}}c;d9}}};B=2", "A={Driver=FreeTDS;PWD=********};B=2"},
      // The provider passes Pwd on as written; Password it rewrites.
      {"Provider=MSDASQL;Driver=FreeTDS;PWD={Ab}c;d9};UID=sa",
       "Provider=MSDASQL;Driver=FreeTDS;PWD=********;UID=sa"},
      {"Provider=MSDASQL;Password=\"{a\";Driver=FreeTDS;UID=sa",
       "Provider=MSDASQL;Password=********;Driver=FreeTDS;UID=sa"},
      // Nesting deeper than is worth reading is masked whole.
      {"A={{{{x={pwd=s", "A={{{{x={pwd=********"},
      {"A={B={C={D={E=x}}}}}}}}", "A={B={C={D=********"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.in), c.out) << c.in;
}

TEST(OdbcConnectionString, MapsTheOdbcProviderAndRefusesOthers) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Driver=SQLite3;Database=x.db", "Driver=SQLite3;Database=x.db"},
      {"DSN=name;UID=u;PWD=p", "DSN=name;UID=u;PWD=p"},
      {"Provider=MSDASQL.1;Data Source=name;User ID=u;Password=p;Initial Catalog=db",
       "DSN=name;UID=u;PWD=p;DATABASE=db"},
      {"provider = msdasql ;Extended Properties=\"Driver={PostgreSQL Unicode};Port=5\"",
       "Driver={PostgreSQL Unicode};Port=5"},
      {"Provider=MSDASQL;Password='a;b}'", "PWD={a;b}}}"},
      {"Provider=MSDASQL;Timeout=5", "Timeout=5"},
      {"Provider=SQLOLEDB;Data Source=x", std::nullopt},
      {"Provider=;Data Source=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OdbcConnectionString(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvelin
