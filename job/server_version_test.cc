#include "job/server_version.h"

#include <gtest/gtest.h>

namespace korvelin::job {
namespace {

TEST(ServerVersion, AsTheServersOwnClientShowsIt) {
  struct Case {
    const char* name;
    const char* odbc;
    const char* shown;
  };
  const Case cases[] = {
      {"PostgreSQL", "15.0.18", "15.18"},       // psqlODBC for 15.18
      {"PostgreSQL", "15.00.0018", "15.18"},    // the ODBC form
      {"PostgreSQL", "09.06.0024", "9.6.24"},   // before 10: three numbers
      {"MariaDB", "10.11.000019", "10.11.19"},  // MariaDB Connector/ODBC
      {"Microsoft SQL Server", "16.00.4105", "16.0.4105"},
      {"SQLite", "3.40.1", "3.40.1"},
      {"PostgreSQL", "16beta1", "16beta1"},  // not numbers: as given
      {"MariaDB", "10..2", "10..2"},
      {"MariaDB", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerVersionText(c.name, c.odbc), c.shown) << c.odbc;
}

}  // namespace
}  // namespace korvelin::job
