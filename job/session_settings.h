// The session settings that move where a statement of a script ends, as
// its client follows them: PostgreSQL's standard_conforming_strings (psql
// takes it from the server after each statement), MariaDB/MySQL's sql_mode
// (NO_BACKSLASH_ESCAPES and ANSI_QUOTES, which the mariadb client takes
// from the server's status) and its SET NAMES. Pure: each statement is
// followed from its text alone, as convert writes it (comments out, one
// line).
//
// What a caller may rely on:
// - A value is followed only where it is known for certain from the
//   script: a literal, DEFAULT/RESET, a saved copy (@OLD_SQL_MODE,
//   @saved_sql_mode) and CONCAT/REPLACE over those. Anything else that sets
//   the value says so in TSettingChange::refused, and the value is then
//   not to be trusted.
// - The session starts as a server's defaults have it: conforming strings
//   on; an sql_mode (the server's own, not known) that holds neither
//   NO_BACKSLASH_ESCAPES nor a mode with ANSI_QUOTES.
// - PostgreSQL: SET LOCAL lasts to the transaction block's end, and a
//   block rolled back takes back the SETs made in it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvelin::job {

struct TSettingChange {
  std::string refused;  // not empty: what cannot be known (the value is unknown from here)
  std::string charset;  // MySQL SET NAMES / SET CHARACTER SET: the character set named, lower case
  bool charset_conditional = false;  // ... written inside a /*! ... */ comment
};

class TPostgresSession {
 public:
  bool StandardStrings() const { return local_ ? local_value_ : session_; }
  TSettingChange Follow(std::string_view statement);

 private:
  bool session_ = true;
  bool local_ = false;  // a SET LOCAL holds until the block ends
  bool local_value_ = true;
  bool block_ = false;
  bool before_block_ = true;
  bool set_in_block_ = false;
};

class TMysqlSession {
 public:
  bool NoBackslashEscapes() const;
  bool AnsiQuotes() const;
  TSettingChange Follow(std::string_view statement);

 private:
  // A mode as its text, the server's own start value standing as one
  // element "\x01" (whatever names it holds).
  std::string mode_ = "\x01";
  std::optional<std::string> global_ = std::string("\x01");
  std::map<std::string, std::string> variables_;  // user variables known to hold a text
};

}  // namespace korvelin::job
