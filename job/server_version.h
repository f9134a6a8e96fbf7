// The server's version as its own client shows it, from the driver's
// SQL_DBMS_VER, which ODBC writes as ##.##.#### ("15.00.0018" or, from
// psqlODBC, "15.0.18" for PostgreSQL 15.18; "10.11.000019" from the MariaDB
// driver for 10.11.19). Pure.
//
// What a caller may rely on: leading zeros of each number go; PostgreSQL 10
// and later, whose versions have two numbers, lose the zero the driver puts
// between them; any text the rule does not recognise comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace korvelin::job {

std::string ServerVersionText(std::string_view dbms_name, std::string_view dbms_version);

}  // namespace korvelin::job
