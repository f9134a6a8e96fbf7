// SQL scripts read as each database's own client reads them: one reader per
// dialect behind one interface, handing out tokens (code, literals, quoted
// names, comments, statement ends, client commands). Pure: the reader looks
// only at the bytes it is given.
//
// What a caller may rely on:
// - Tokens cover the text without gaps or overlaps, in order; every byte
//   belongs to exactly one token.
// - A literal, quoted name or block comment that is not closed runs to the
//   end of the text and says so (closed == false).
// - Statement ends are the dialect's: ";" (or MySQL's current DELIMITER),
//   SQL Server's GO line, SQLite's ";" after the END of a trigger body
//   (sqlite3_complete's "; END ;"), and for PostgreSQL a ";" outside
//   parentheses and outside the BEGIN ... END of a CREATE [OR REPLACE]
//   FUNCTION/PROCEDURE (psql's paren and BEGIN depths).
// - PostgreSQL string constants that only whitespace holding a line break
//   (and "--" comments) part are one kLiteral token, with `continued`, as
//   the server reads them; JoinedLiteral spells it as one constant.
// - The session settings that move where a literal ends are the caller's to
//   follow and hand in (SetStandardStrings, SetBackslashEscapes,
//   SetAnsiQuotes): the reader takes them as the client does, psql's from
//   the next line on, the mariadb client's from the next byte.
// - MySQL conditional comments (/*!NNNNN ... */, MariaDB's /*M!NNNNNN ...
//   */) are read as code, as the server and the mariadb client read them:
//   the opening "/*!NNNNN" and the closing "*/" are kKeptComment tokens,
//   and what lies between is tokens of its own (literals, comments, line
//   breaks, statement ends).
// - Client commands (psql meta-commands, SQLite dot-commands, sqlcmd's
//   ":r"/":setvar", MySQL's DELIMITER, source and \.) run to the end of
//   their line, which is not part of them.
// - A reader may be given a window of a longer text (`final` false): where
//   a token would need bytes past the window, Starved() turns true and the
//   token is not to be used; the caller goes back to a copy of the reader
//   made earlier, hands it a longer window (Extend) and reads on. The
//   tokens are then the same as over the whole text, except that COPY rows
//   come as several kCopyData tokens of whole lines, the last with
//   `closed` (the others closed == false).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvelin::sql {

enum class TDialect { kAnsi, kPostgres, kMysql, kSqlServer, kSqlite };

// "ansi", "postgres", "mysql", "sqlserver", "sqlite" (and a few synonyms:
// postgresql, pg, mariadb, mssql, tsql); nullopt for anything else.
std::optional<TDialect> DialectFromName(std::string_view name);
const char* DialectName(TDialect dialect);

enum class TTokenKind {
  kCode,           // anything the server reads as SQL text, blanks included
  kLineBreak,      // one line feed outside literals and comments
  kLiteral,        // a string constant, its prefix (E, N, X, B, U&) and quotes included
  kQuotedName,     // "x", `x`, [x]
  kComment,        // -- ..., # ..., /* ... */ (the line break after a line comment is not in it)
  kKeptComment,    // /*+ ... */, and the two ends of a MySQL /*! ... */: read by the server
  kStatementEnd,   // the terminator itself (";", a DELIMITER string, a GO line)
  kClientCommand,  // a command for the client program, not for the server
  kCopyData,       // psql: the rows after COPY ... FROM stdin, through the "\." line
};

struct TToken {
  TTokenKind kind = TTokenKind::kCode;
  size_t begin = 0;
  size_t end = 0;
  bool closed = true;  // literals, quoted names, block comments
  bool line_comment = false;
  bool backslashes = false;  // kLiteral: backslash escapes apply inside
  char prefix = 0;           // kLiteral: 'E', 'N', 'X', 'B', 'U' or 0
  char quote = 0;            // kLiteral/kQuotedName: the opening quote ('$' for dollar quotes)
  size_t tag_size = 0;       // kLiteral '$': the length of "$tag$"
  bool body = false;         // kLiteral '$': the body of a function, procedure or DO block
  int repeat = 1;            // kStatementEnd of a "GO n" line: n
  bool continued = false;    // kLiteral: PostgreSQL constants continued across lines
};

// A PostgreSQL string constant continued across lines ('a'\n'b', the bytes
// of one `continued` kLiteral), spelled as the one constant the server
// reads ('ab'), its prefix kept.
// `backslashes`: the token's, escapes apply inside.
std::string JoinedLiteral(std::string_view bytes, bool backslashes);

// Facts about the statement that the last kStatementEnd ended (or that is
// still open), for the converter.
struct TStatementFacts {
  std::string first_words;  // up to four words, upper case, one blank apart
  std::string language;     // the word after LANGUAGE, lower case
  bool copy_from_stdin = false;
};

class TSqlReader {
 public:
  TSqlReader(TDialect dialect, std::string_view text, bool final = true);

  // The next token; false at the end of the text.
  bool Next(TToken& token);
  const TStatementFacts& Facts() const;
  std::string_view Text() const { return text_; }
  // MySQL: whether a backslash escapes the next byte in literals (not in
  // a session whose sql_mode holds NO_BACKSLASH_ESCAPES); from here on.
  void SetBackslashEscapes(bool on) { backslash_escapes_ = on; }
  // MySQL: whether "..." is a quoted name (sql_mode ANSI_QUOTES), inside
  // which the client reads no backslash escape; from here on.
  void SetAnsiQuotes(bool on) { ansi_quotes_ = on; }
  // PostgreSQL: standard_conforming_strings. Off, '...' (and N'...') read
  // backslash escapes as E'...' does. psql takes the server's setting at
  // the start of each line: from the next line on (now, before any byte
  // is read).
  void SetStandardStrings(bool on) {
    pending_standard_strings_ = on;
    if (pos_ == 0) standard_strings_ = on;
  }
  TDialect Dialect() const { return dialect_; }

  // A window: the token last read needed bytes past its end.
  bool Starved() const { return starved_; }
  // Where the next token starts in the window.
  size_t Position() const { return pos_; }
  // The first byte of the window the reader still looks at.
  size_t Needed() const;
  // The window moved on: `text` starts where byte `cut` (at most Needed())
  // of the old one stood, and holds at least what the old one held after it.
  void Extend(std::string_view text, size_t cut, bool final);

 private:
  bool AtLineStartCommand(TToken& token);
  void ReadQuoted(TToken& token, char open, char close, bool doubled, bool backslashes);
  bool ReadDollarQuote(TToken& token);
  void ReadBlockComment(TToken& token);
  void ReadCode(TToken& token);
  void ReadCodeWithDelimiter(TToken& token);
  size_t LiteralPrefixSize(size_t at) const;
  void NoteWord(std::string_view word);
  void EndStatement();
  void ContinueLiteral(TToken& token);
  void SqliteStep(int token);
  void OtherByte(unsigned char c);
  size_t ConditionalEnd();
  size_t LineEnd(size_t from) const;
  void StarvedAt(size_t at) const {
    if (!final_ && at >= text_.size()) starved_ = true;
  }

  TDialect dialect_;
  std::string_view text_;
  bool final_ = true;  // the text ends where the window does
  size_t stop_ = 0;    // Next looks further only from here on
  void SetStop() {
    stop_ = final_ ? text_.size() : text_.size() - std::min(text_.size(), 8 + delimiter_.size());
  }
  mutable bool starved_ = false;  // see Starved()
  size_t pos_ = 0;
  bool line_start_ = true;
  bool statement_empty_ = true;
  bool copy_pending_ = false;      // COPY ... FROM stdin ended: its rows follow the line
  std::string delimiter_ = ";";    // MySQL's DELIMITER
  bool custom_delimiter_ = false;  // one other than ";"
  std::string_view FirstWords() const;

  mutable TStatementFacts facts_;  // first_words made from first_ when asked for
  std::string_view first_[4];      // the statement's first words, in text_
  mutable bool first_dirty_ = false;
  int words_ = 0;
  std::string_view last_word_;  // in text_
  bool after_language_ = false;
  bool backslash_escapes_ = true;
  bool ansi_quotes_ = false;
  bool standard_strings_ = true;          // where a line starts
  bool pending_standard_strings_ = true;  // from the next line on
  bool first_leads_ = false;              // the first word is the statement's start
  size_t dollar_end_ = 0;                 // where the last dollar quote ended
  bool reset_facts_ = false;
  // psql: parentheses open, and BEGIN (and CASE within it) not yet ENDed
  // in a CREATE [OR REPLACE] FUNCTION/PROCEDURE statement.
  int paren_depth_ = 0;
  int begin_depth_ = 0;
  int identifiers_ = 0;
  char routine_words_[4] = {};
  bool routine_ = false;
  // sqlite3_complete's state: 1 at a statement's start, 5 to 7 in a trigger.
  int sqlite_state_ = 1;
  // Set where words past the first four matter (and, for SQLite, where
  // other bytes do).
  bool watch_words_ = false;
  bool in_conditional_ = false;  // MySQL: inside /*! ... */
  size_t conditional_end_ = 0;   // where its "*/" is (text_.size() for none)
};

// True when `word` (upper case) stands in `text` as a word of its own, in
// any case.
bool HasWord(std::string_view text, std::string_view word);

// True for the bytes of a word: letters, digits, "_", and every byte of a
// multi-byte character.
constexpr bool IsWordByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u >= 0x80;
}

}  // namespace korvelin::sql
