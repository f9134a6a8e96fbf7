#include "sql/sql_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "sql/byte_scan.h"

namespace korvelin::sql {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The classes of bytes in a run of code: the scan stops only at a byte that
// may start something of its own, and notes each word on the way.
enum TByteClass : std::uint8_t { kBlankByte, kOtherByte, kWordByte, kStopByte, kParenByte };

constexpr std::array<std::uint8_t, 256> kCodeClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    classes[c] = IsWordByte(static_cast<char>(c)) ? kWordByte : kOtherByte;
  }
  for (unsigned char c : std::string_view(" \t\r\f\v")) classes[c] = kBlankByte;
  for (unsigned char c : std::string_view("\n'\"`[$;-#/\\")) classes[c] = kStopByte;
  return classes;
}();

// The same for PostgreSQL, whose client counts parentheses.
constexpr std::array<std::uint8_t, 256> kPostgresCodeClasses = [] {
  std::array<std::uint8_t, 256> classes = kCodeClasses;
  classes['('] = classes[')'] = kParenByte;
  return classes;
}();

// The bytes that may start a token other than code: a terminator, a
// comment, a quote, a client command, or a literal's prefix letter.
constexpr std::array<bool, 256> kTokenStarts = [] {
  std::array<bool, 256> starts{};
  for (unsigned char c : std::string_view(";-#/\\'\"`[$EeNnXxBbUu")) starts[c] = true;
  return starts;
}();

bool NestingComments(TDialect d) {
  return d == TDialect::kPostgres || d == TDialect::kSqlServer;
}

// The tokens of sqlite3_complete's state machine, and its transitions.
enum TSqliteToken { kSemi, kWhite, kOther, kExplain, kCreate, kTemp, kTrigger, kEnd };
constexpr std::uint8_t kSqliteSteps[8][8] = {
    // Semi White Other Explain Create Temp Trigger End
    {1, 0, 2, 3, 4, 2, 2, 2},  // 0: nothing yet
    {1, 1, 2, 3, 4, 2, 2, 2},  // 1: at a statement's start
    {1, 2, 2, 2, 2, 2, 2, 2},  // 2: in a statement that ";" ends
    {1, 3, 3, 2, 4, 2, 2, 2},  // 3: after EXPLAIN
    {1, 4, 2, 2, 2, 4, 5, 2},  // 4: after CREATE [TEMP]
    {6, 5, 5, 5, 5, 5, 5, 5},  // 5: in a trigger
    {6, 6, 5, 5, 5, 5, 5, 7},  // 6: after its ";"
    {1, 7, 5, 5, 5, 5, 5, 5},  // 7: after "; END"
};

TSqliteToken SqliteWord(std::string_view w) {
  switch (w.size()) {
    case 3:
      return EqualsNoCase(w, "END") ? kEnd : kOther;
    case 4:
      return EqualsNoCase(w, "TEMP") ? kTemp : kOther;
    case 6:
      return EqualsNoCase(w, "CREATE") ? kCreate : kOther;
    case 7:
      return EqualsNoCase(w, "TRIGGER") ? kTrigger : EqualsNoCase(w, "EXPLAIN") ? kExplain : kOther;
    case 9:
      return EqualsNoCase(w, "TEMPORARY") ? kTemp : kOther;
    default:
      return kOther;
  }
}

// psql's words of CREATE [OR REPLACE] FUNCTION|PROCEDURE, by their first
// letter; 0 for any other word.
char RoutineWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {"", "",       "or",      "",         "",
                                                "", "create", "replace", "function", "procedure"};
  return w.size() < std::size(kWords) && !kWords[w.size()].empty() &&
                 EqualsNoCase(w, kWords[w.size()])
             ? kWords[w.size()][0]
             : 0;
}

}  // namespace

std::string JoinedLiteral(std::string_view bytes, bool backslashes) {
  const size_t n = bytes.size();
  size_t i = bytes.find('\'');
  if (i == std::string_view::npos) return std::string(bytes);
  std::string out(bytes.substr(0, ++i));
  while (i < n) {
    const char c = bytes[i];
    if (c == '\\' && backslashes && i + 1 < n) {
      out.append(bytes.substr(i, 2));
      i += 2;
    } else if (c == '\'' && i + 1 < n && bytes[i + 1] == '\'') {
      out += "''";
      i += 2;
    } else if (c == '\'') {
      // The part ends; the next one starts after blanks and "--" comments.
      for (++i; i < n && bytes[i] != '\''; ++i) {
        if (bytes[i] == '-' && i + 1 < n && bytes[i + 1] == '-') {
          while (i + 1 < n && bytes[i + 1] != '\n' && bytes[i + 1] != '\r') ++i;
        }
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  out += '\'';
  return out;
}

bool HasWord(std::string_view text, std::string_view word) {
  for (size_t i = 0; i < text.size();) {
    if (!IsWordByte(text[i])) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < text.size() && IsWordByte(text[e])) ++e;
    if (EqualsNoCase(text.substr(i, e - i), word)) return true;
    i = e;
  }
  return false;
}

std::optional<TDialect> DialectFromName(std::string_view name) {
  struct {
    const char* name;
    TDialect dialect;
  } static const kNames[] = {
      {"ansi", TDialect::kAnsi},           {"postgres", TDialect::kPostgres},
      {"postgresql", TDialect::kPostgres}, {"pg", TDialect::kPostgres},
      {"mysql", TDialect::kMysql},         {"mariadb", TDialect::kMysql},
      {"sqlserver", TDialect::kSqlServer}, {"mssql", TDialect::kSqlServer},
      {"tsql", TDialect::kSqlServer},      {"sqlite", TDialect::kSqlite},
      {"sqlite3", TDialect::kSqlite},
  };
  for (const auto& n : kNames) {
    if (EqualsNoCase(name, n.name)) return n.dialect;
  }
  return std::nullopt;
}

const char* DialectName(TDialect dialect) {
  switch (dialect) {
    case TDialect::kAnsi:
      return "ansi";
    case TDialect::kPostgres:
      return "postgres";
    case TDialect::kMysql:
      return "mysql";
    case TDialect::kSqlServer:
      return "sqlserver";
    case TDialect::kSqlite:
      return "sqlite";
  }
  return "ansi";
}

TSqlReader::TSqlReader(TDialect dialect, std::string_view text, bool final)
    : dialect_(dialect), text_(text), final_(final), watch_words_(dialect == TDialect::kSqlite) {
  SetStop();
}

size_t TSqlReader::Needed() const {
  // A byte or two before the next token is looked at (a literal's prefix,
  // the "$" that ends a name); the statement's first words and its last
  // one are kept as views.
  size_t need = pos_ > 16 ? pos_ - 16 : 0;
  if (!reset_facts_) {
    const auto at = [&](std::string_view v) {
      return static_cast<size_t>(v.data() - text_.data());
    };
    for (int k = 0; k < std::min(words_, 4); ++k) need = std::min(need, at(first_[k]));
    if (!last_word_.empty()) need = std::min(need, at(last_word_));
  }
  return need;
}

void TSqlReader::Extend(std::string_view text, size_t cut, bool final) {
  // The old window may be gone: its address is only subtracted.
  const auto old_base = reinterpret_cast<std::uintptr_t>(text_.data());
  const auto moved = [&](std::string_view v) {
    const size_t at = reinterpret_cast<std::uintptr_t>(v.data()) - old_base;
    return at >= cut && !v.empty() ? std::string_view(text.data() + at - cut, v.size())
                                   : std::string_view();
  };
  const int words = reset_facts_ ? 0 : std::min(words_, 4);
  for (int k = 0; k < 4; ++k) first_[k] = k < words ? moved(first_[k]) : std::string_view();
  last_word_ = reset_facts_ ? std::string_view() : moved(last_word_);
  pos_ -= cut;
  dollar_end_ = dollar_end_ >= cut ? dollar_end_ - cut : static_cast<size_t>(-1);
  conditional_end_ = conditional_end_ >= cut ? conditional_end_ - cut : 0;
  text_ = text;
  final_ = final;
  starved_ = false;
  SetStop();
}

size_t TSqlReader::LineEnd(size_t from) const {
  const void* lf = std::memchr(text_.data() + from, '\n', text_.size() - from);
  if (lf == nullptr) StarvedAt(text_.size());
  return lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : text_.size();
}

void TSqlReader::NoteWord(std::string_view word) {
  if (words_ == 0) {
    // The statement starts with this word: nothing but blanks before it.
    first_leads_ = statement_empty_;
    for (size_t at = pos_; at < static_cast<size_t>(word.data() - text_.data()); ++at) {
      if (!IsBlank(text_[at])) first_leads_ = false;
    }
  }
  if (words_ < 4) {
    // Kept as views; the text of the first words is made when asked for.
    first_[static_cast<size_t>(words_)] = word;
    first_dirty_ = true;
  }
  ++words_;
  if (after_language_) {
    facts_.language.assign(word);
    for (char& c : facts_.language) c = Lower(c);
    after_language_ = false;
  }
  if (word.size() == 8 && EqualsNoCase(word, "LANGUAGE")) after_language_ = true;
  if (dialect_ == TDialect::kPostgres && first_leads_ && EqualsNoCase(word, "STDIN") &&
      EqualsNoCase(last_word_, "FROM") && StartsWithNoCase(FirstWords(), "COPY")) {
    facts_.copy_from_stdin = true;
  }
  if (dialect_ == TDialect::kSqlite && watch_words_) SqliteStep(SqliteWord(word));
  if (dialect_ == TDialect::kPostgres && !(word[0] >= '0' && word[0] <= '9')) {
    // psql's BEGIN depth, for the SQL body of a routine (BEGIN ATOMIC ...
    // END): counted where the statement starts CREATE [OR REPLACE]
    // FUNCTION|PROCEDURE, outside parentheses.
    if (identifiers_ < 4) routine_words_[identifiers_] = RoutineWord(word);
    ++identifiers_;
    const char* w = routine_words_;
    if (!routine_ && w[0] == 'c' &&
        (w[1] == 'f' || w[1] == 'p' ||
         (w[1] == 'o' && w[2] == 'r' && (w[3] == 'f' || w[3] == 'p')))) {
      routine_ = watch_words_ = true;
    }
    if (routine_ && paren_depth_ == 0 && word.size() <= 5) {
      if (EqualsNoCase(word, "BEGIN")) {
        ++begin_depth_;
      } else if (EqualsNoCase(word, "CASE")) {
        if (begin_depth_ > 0) ++begin_depth_;
      } else if (EqualsNoCase(word, "END")) {
        if (begin_depth_ > 0) --begin_depth_;
      }
    }
  }
  last_word_ = word;
}

std::string_view TSqlReader::FirstWords() const {
  if (first_dirty_) {
    const size_t count = static_cast<size_t>(std::min(words_, 4));
    size_t size = count > 0 ? count - 1 : 0;
    for (size_t k = 0; k < count; ++k) size += first_[k].size();
    std::string& first = facts_.first_words;
    first.resize(size);
    char* to = first.data();
    for (size_t k = 0; k < count; ++k) {
      if (k > 0) *to++ = ' ';
      for (char c : first_[k]) *to++ = Upper(c);
    }
    first_dirty_ = false;
  }
  return facts_.first_words;
}

const TStatementFacts& TSqlReader::Facts() const {
  FirstWords();
  return facts_;
}

void TSqlReader::EndStatement() {
  statement_empty_ = true;
  reset_facts_ = true;
  copy_pending_ = facts_.copy_from_stdin;
}

// SQLite's shell ends a trigger's statement only at the ";" after END, as
// sqlite3_complete does: its state machine, step by step. Words matter
// only at a statement's start and at the end of a trigger.
void TSqlReader::SqliteStep(int token) {
  sqlite_state_ = kSqliteSteps[sqlite_state_][token];
  watch_words_ = sqlite_state_ != 2 && sqlite_state_ != 5;
}

// A byte of code that is neither blank nor part of a word: psql counts
// its parentheses (a ")" too many is not counted), sqlite3_complete takes
// it for a token.
void TSqlReader::OtherByte(unsigned char c) {
  if (dialect_ == TDialect::kPostgres) {
    if (c == '(') {
      ++paren_depth_;
    } else if (c == ')' && paren_depth_ > 0) {
      --paren_depth_;
    }
  } else if (watch_words_ && dialect_ == TDialect::kSqlite) {
    SqliteStep(kOther);
  }
}

// A string constant goes on where whitespace holding a line break (and
// "--" comments) leads to another quote, as PostgreSQL's lexer reads it.
void TSqlReader::ContinueLiteral(TToken& token) {
  const size_t n = text_.size();
  for (;;) {
    size_t i = pos_;
    bool line_break = false;
    while (i < n) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++i;
      } else if (c == '\n' || c == '\r') {
        line_break = true;
        ++i;
      } else if (c == '-' && i + 1 < n && text_[i + 1] == '-') {
        while (i < n && text_[i] != '\n' && text_[i] != '\r') ++i;
      } else {
        break;
      }
    }
    if (!final_ && i + 1 >= n) {
      starved_ = true;  // a line break and a quote may follow
      return;
    }
    if (!line_break || i >= n || text_[i] != '\'') return;
    token.continued = true;
    pos_ = i;
    ReadQuoted(token, '\'', '\'', true, token.backslashes);
    if (!token.closed) return;
  }
}

// Where the "*/" that ends the open conditional comment is, or the end.
size_t TSqlReader::ConditionalEnd() {
  if (conditional_end_ < pos_) {
    const size_t at = text_.find("*/", pos_);
    conditional_end_ = at == std::string_view::npos ? text_.size() : at;
    StarvedAt(conditional_end_);
  }
  return conditional_end_;
}

void TSqlReader::ReadQuoted(TToken& token, char open, char close, bool doubled, bool backslashes) {
  token.quote = open;
  token.backslashes = backslashes;
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const char* p = base + pos_ + 1;
  token.closed = false;
  while (p < end) {
    // The next close quote (or backslash), found a block at a time.
    p = backslashes ? FindEither(p, end, close, '\\') : FindByte(p, end, close);
    if (p == end) break;
    if (*p == '\\' && backslashes) {
      p = end - p > 2 ? p + 2 : end;
      continue;
    }
    if (doubled && end - p > 1 && p[1] == close) {
      p += 2;
      continue;
    }
    ++p;
    token.closed = true;
    break;
  }
  pos_ = p < end ? static_cast<size_t>(p - base) : text_.size();
  // A closing quote at the window's end may be the first of two.
  if (!token.closed || p >= end) StarvedAt(text_.size());
}

// $tag$ ... $tag$; false when the "$" opens none.
bool TSqlReader::ReadDollarQuote(TToken& token) {
  size_t i = pos_ + 1;
  const size_t n = text_.size();
  // "a$b$" is a name; a "$" that ends a dollar quote ends no name.
  if (pos_ > 0 && (IsWordByte(text_[pos_ - 1]) || text_[pos_ - 1] == '$') && pos_ != dollar_end_) {
    return false;
  }
  while (i < n && text_[i] != '$') {
    char c = text_[i];
    bool first = i == pos_ + 1;
    if (!(IsWordByte(c) && !(first && c >= '0' && c <= '9'))) return false;
    ++i;
  }
  if (i >= n) {
    StarvedAt(n);
    return false;
  }
  const std::string_view tag = text_.substr(pos_, i + 1 - pos_);
  token.kind = TTokenKind::kLiteral;
  token.quote = '$';
  token.tag_size = tag.size();
  const bool create_routine = StartsWithNoCase(FirstWords(), "CREATE FUNCTION") ||
                              StartsWithNoCase(FirstWords(), "CREATE PROCEDURE") ||
                              StartsWithNoCase(FirstWords(), "CREATE OR REPLACE FUNCTION") ||
                              StartsWithNoCase(FirstWords(), "CREATE OR REPLACE PROCEDURE");
  token.body = (create_routine && EqualsNoCase(last_word_, "AS")) ||
               (StartsWithNoCase(FirstWords(), "DO") && words_ == 1);
  size_t close = text_.find(tag, i + 1);
  if (close == std::string_view::npos) {
    StarvedAt(n);
    token.closed = false;
    pos_ = n;
  } else {
    pos_ = dollar_end_ = close + tag.size();
  }
  return true;
}

void TSqlReader::ReadBlockComment(TToken& token) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  const bool nesting = NestingComments(dialect_);
  const char* p = base + pos_ + 2;
  int depth = 1;
  token.closed = false;
  while (p < end) {
    // Only "*" and (where comments nest) "/" can change the depth.
    p = nesting ? FindEither(p, end, '*', '/') : FindByte(p, end, '*');
    if (p == end) break;
    if (*p == '*' && end - p > 1 && p[1] == '/') {
      p += 2;
      if (--depth == 0) {
        token.closed = true;
        break;
      }
      continue;
    }
    if (nesting && *p == '/' && end - p > 1 && p[1] == '*') {
      ++depth;
      p += 2;
      continue;
    }
    ++p;
  }
  pos_ = static_cast<size_t>(p - base);
  if (!token.closed) StarvedAt(text_.size());
}

// Commands that the clients read at the start of a line.
bool TSqlReader::AtLineStartCommand(TToken& token) {
  // Most lines start no command: the line's end is looked for only when
  // its first bytes may.
  switch (dialect_) {
    case TDialect::kSqlServer:
    case TDialect::kMysql:
    case TDialect::kSqlite:
      break;
    default:
      return false;
  }
  const size_t n = text_.size();
  size_t i = pos_;
  while (i < n && IsBlank(text_[i])) ++i;
  if (i == n) {
    StarvedAt(n);
    return false;
  }
  const char first = text_[i];
  switch (dialect_) {
    case TDialect::kSqlServer:
      if (Upper(first) == 'G' || first == ':' || first == '!') break;
      return false;
    case TDialect::kMysql:
      if (statement_empty_ && (Upper(first) == 'D' || Upper(first) == 'S' || first == '\\')) break;
      return false;
    case TDialect::kSqlite:
      if (statement_empty_ && first == '.') break;
      return false;
    default:
      return false;
  }
  const size_t line_end = LineEnd(i);
  std::string_view rest = text_.substr(i, line_end - i);
  switch (dialect_) {
    case TDialect::kSqlServer: {
      if (StartsWithNoCase(rest, "GO") && (rest.size() == 2 || !IsWordByte(rest[2]))) {
        size_t j = 2;
        while (j < rest.size() && IsBlank(rest[j])) ++j;
        int repeat = 1;
        if (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') {
          repeat = 0;
          while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') {
            if (repeat < 100000) repeat = repeat * 10 + (rest[j] - '0');
            ++j;
          }
          while (j < rest.size() && IsBlank(rest[j])) ++j;
        }
        if (j == rest.size() || rest.substr(j, 2) == "--") {
          token.kind = TTokenKind::kStatementEnd;
          token.repeat = repeat;
          token.begin = pos_;
          token.end = pos_ = line_end;
          return true;
        }
      }
      if (rest.size() >= 2 && rest[0] == ':' && IsWordByte(rest[1]) && rest[1] != ':') break;
      if (rest.size() >= 2 && rest[0] == '!' && rest[1] == '!') break;
      return false;
    }
    case TDialect::kMysql:
      if (statement_empty_ && StartsWithNoCase(rest, "DELIMITER") && rest.size() > 9 &&
          IsBlank(rest[9])) {
        size_t j = 9;
        while (j < rest.size() && IsBlank(rest[j])) ++j;
        size_t k = j;
        while (k < rest.size() && !IsBlank(rest[k])) ++k;
        if (k > j) delimiter_.assign(rest.substr(j, k - j));
        custom_delimiter_ = delimiter_ != ";";
        SetStop();
        break;
      }
      // The client's source FILE and \. FILE, which read a file.
      if (statement_empty_ &&
          ((StartsWithNoCase(rest, "source") && (rest.size() == 6 || IsBlank(rest[6]))) ||
           rest.starts_with("\\."))) {
        break;
      }
      return false;
    case TDialect::kSqlite:
      if (statement_empty_ && !rest.empty() && rest[0] == '.') break;
      return false;
    default:
      return false;
  }
  token.kind = TTokenKind::kClientCommand;
  token.begin = pos_;
  token.end = pos_ = line_end;
  return true;
}

// The length of a literal's prefix at `at` (E, N, X, B, U&), 0 for none.
size_t TSqlReader::LiteralPrefixSize(size_t at) const {
  if (at > 0 && IsWordByte(text_[at - 1])) return 0;
  const size_t n = text_.size();
  const char c = Upper(text_[at]);
  if (at + 1 < n && text_[at + 1] == '\'' && (c == 'E' || c == 'N' || c == 'X' || c == 'B')) {
    return 1;
  }
  if (c == 'U' && at + 2 < n && text_[at + 1] == '&' && text_[at + 2] == '\'') return 2;
  return 0;
}

void TSqlReader::ReadCode(TToken& token) {
  // A run of bytes that start nothing of their own; words are noted.
  if (custom_delimiter_) {
    ReadCodeWithDelimiter(token);
    return;
  }
  const auto* const s = reinterpret_cast<const unsigned char*>(text_.data());
  // Inside a conditional comment the run stops at its "*/".
  const size_t n = in_conditional_ ? ConditionalEnd() : text_.size();
  const bool dollar_words = dialect_ == TDialect::kPostgres;  // a$b is one name there
  const std::uint8_t* const classes =
      dialect_ == TDialect::kPostgres ? kPostgresCodeClasses.data() : kCodeClasses.data();
  size_t i = pos_;
  bool code = true;
  const std::uint8_t first = classes[s[i]];
  if (first == kStopByte) {
    ++i;  // a byte that started nothing after all stands alone
    if (watch_words_ && dialect_ == TDialect::kSqlite) SqliteStep(kOther);
  } else {
    code = first != kBlankByte;
    while (i < n) {
      const std::uint8_t c = classes[s[i]];
      if (c == kStopByte) break;
      if (c != kWordByte) {
        if (c != kBlankByte) {
          code = true;
          if (c == kParenByte || watch_words_) OtherByte(s[i]);
        }
        ++i;
        continue;
      }
      const size_t j = static_cast<size_t>(WordEnd(s + i + 1, s + n, dollar_words) - s);
      // A literal's prefix (E'..', N'..', X'..', U&'..') belongs to the
      // literal; a prefix is one letter.
      if (j == i + 1 && i > pos_ && LiteralPrefixSize(i) > 0) break;
      const std::string_view word = text_.substr(i, j - i);
      if (words_ >= 4 && !after_language_ && !watch_words_ && word.size() != 8 &&
          word.size() != 5) {
        // Most words: past the first four, neither LANGUAGE nor STDIN, and
        // where no word ends a statement.
        ++words_;
        last_word_ = word;
      } else {
        NoteWord(word);
      }
      code = true;
      i = j;
    }
  }
  StarvedAt(i);  // a word, or the bytes after it, may go on
  if (code) statement_empty_ = false;
  token.kind = TTokenKind::kCode;
  token.begin = pos_;
  token.end = pos_ = i;
}

// The same run where MySQL's DELIMITER set a terminator of its own, which
// ends the run where it starts.
void TSqlReader::ReadCodeWithDelimiter(TToken& token) {
  const auto special = [](char c) {
    return kCodeClasses[static_cast<unsigned char>(c)] == kStopByte;
  };
  const size_t n = in_conditional_ ? ConditionalEnd() : text_.size();
  size_t i = pos_;
  bool code = false;
  while (i < n) {
    const char c = text_[i];
    if (special(c) && i > pos_) break;
    if (c == delimiter_[0] && i > pos_) break;
    if (IsWordByte(c)) {
      size_t j = i;
      while (j < n && IsWordByte(text_[j])) ++j;
      if (i > pos_ && LiteralPrefixSize(i) > 0) break;
      NoteWord(text_.substr(i, j - i));
      code = true;
      i = j;
      if (i < n && special(text_[i])) break;
      continue;
    }
    if (!IsBlank(c)) code = true;
    ++i;
    if (i == pos_ + 1 && special(c)) break;
  }
  StarvedAt(i);  // a word, or the bytes after it, may go on
  if (code) statement_empty_ = false;
  token.kind = TTokenKind::kCode;
  token.begin = pos_;
  token.end = pos_ = i;
}

bool TSqlReader::Next(TToken& token) {
  // In a window, a few bytes past a token's start are looked at before it
  // is known what it is (and a DELIMITER's length).
  if (pos_ >= stop_ && (pos_ >= text_.size() || !final_)) {
    StarvedAt(text_.size());
    return false;
  }
  if (reset_facts_) {
    // Cleared, not replaced: the strings keep their room.
    first_dirty_ = true;
    facts_.language.clear();
    facts_.copy_from_stdin = false;
    words_ = 0;
    last_word_ = {};
    after_language_ = false;
    reset_facts_ = false;
    paren_depth_ = begin_depth_ = identifiers_ = 0;
    std::memset(routine_words_, 0, sizeof routine_words_);
    routine_ = in_conditional_ = false;
    sqlite_state_ = 1;
    watch_words_ = dialect_ == TDialect::kSqlite;
  }
  token = TToken();
  token.begin = pos_;
  const size_t n = text_.size();

  if (copy_pending_ && line_start_) {
    // The rows run through the line that holds only "\.", or to the end;
    // in a window, up to its last whole line.
    size_t i = pos_;
    bool last = true;
    for (;;) {
      const void* lf = std::memchr(text_.data() + i, '\n', n - i);
      if (lf == nullptr && !final_) {
        last = false;
        break;
      }
      const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) : n;
      std::string_view line = text_.substr(i, end - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      i = end < n ? end + 1 : n;
      if (line == "\\.") break;
      if (i >= n) {
        last = final_;
        break;
      }
    }
    if (i == pos_) {
      starved_ = true;
      return false;
    }
    copy_pending_ = !last;
    token.closed = last;
    token.kind = TTokenKind::kCopyData;
    token.end = pos_ = i;
    line_start_ = true;
    return true;
  }
  if (line_start_) {
    line_start_ = false;
    if (AtLineStartCommand(token)) return true;
  }

  const char c = text_[pos_];
  const char next = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
  if (c == '\n') {
    token.kind = TTokenKind::kLineBreak;
    token.end = ++pos_;
    line_start_ = true;
    standard_strings_ = pending_standard_strings_;
    return true;
  }
  // The delimiter before anything it may start with.
  if (custom_delimiter_ && text_.substr(pos_, delimiter_.size()) == delimiter_) {
    token.kind = TTokenKind::kStatementEnd;
    token.end = pos_ += delimiter_.size();
    EndStatement();
    return true;
  }
  if (in_conditional_ && c == '*' && next == '/') {
    token.kind = TTokenKind::kKeptComment;
    token.end = pos_ += 2;
    in_conditional_ = false;
    return true;
  }
  // Most tokens are code that starts with a byte nothing else may start with.
  if (!kTokenStarts[static_cast<unsigned char>(c)]) {
    ReadCode(token);
    return true;
  }
  if (c == ';' && dialect_ != TDialect::kSqlServer && !custom_delimiter_) {
    token.end = ++pos_;
    if (dialect_ == TDialect::kSqlite) SqliteStep(kSemi);
    if ((dialect_ == TDialect::kSqlite && sqlite_state_ != 1) ||
        (dialect_ == TDialect::kPostgres && (paren_depth_ > 0 || begin_depth_ > 0))) {
      token.kind = TTokenKind::kCode;
      return true;
    }
    token.kind = TTokenKind::kStatementEnd;
    EndStatement();
    return true;
  }
  if (c == '-' && next == '-') {
    const char after = pos_ + 2 < n ? text_[pos_ + 2] : ' ';
    if (dialect_ != TDialect::kMysql || static_cast<unsigned char>(after) <= ' ') {
      token.kind = TTokenKind::kComment;
      token.line_comment = true;
      token.end = pos_ = LineEnd(pos_);
      return true;
    }
  }
  if (c == '#' && dialect_ == TDialect::kMysql) {
    token.kind = TTokenKind::kComment;
    token.line_comment = true;
    token.end = pos_ = LineEnd(pos_);
    return true;
  }
  if (c == '/' && next == '*') {
    const char after = pos_ + 2 < n ? text_[pos_ + 2] : '\0';
    if (dialect_ == TDialect::kMysql &&
        (after == '!' || (after == 'M' && pos_ + 3 < n && text_[pos_ + 3] == '!'))) {
      // The server (and the mariadb client) read what follows the version
      // as code, up to the "*/" that lies outside its literals.
      size_t i = pos_ + (after == '!' ? 3 : 4);
      while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
      token.kind = TTokenKind::kKeptComment;
      token.end = pos_ = i;
      in_conditional_ = true;
      conditional_end_ = 0;
      token.closed = ConditionalEnd() < n;
      statement_empty_ = false;
      return true;
    }
    token.kind = after == '+' ? TTokenKind::kKeptComment : TTokenKind::kComment;
    ReadBlockComment(token);
    if (token.kind == TTokenKind::kKeptComment) statement_empty_ = false;
    token.end = pos_;
    return true;
  }
  if (c == '\\' && dialect_ == TDialect::kPostgres) {
    // psql: a backslash outside quotes starts a meta-command, to the end of
    // the line; \g sends what came before it.
    token.kind = TTokenKind::kClientCommand;
    size_t end = LineEnd(pos_);
    std::string_view command = text_.substr(pos_, end - pos_);
    if (command.size() >= 2 && (command[1] == 'g' || command[1] == 'G') &&
        (command.size() == 2 || !IsWordByte(command[2]) || command.substr(0, 3) == "\\gx")) {
      token.kind = TTokenKind::kStatementEnd;
      token.end = pos_ = end;
      EndStatement();
      return true;
    }
    token.end = pos_ = end;
    return true;
  }

  // Literals, with the prefix that may stand before the quote.
  const size_t prefix_size = LiteralPrefixSize(pos_);
  const size_t quote_at = pos_ + prefix_size;
  const char prefix = prefix_size ? Upper(c) : 0;
  if (text_[quote_at] == '\'') {
    // psql reads N'...' as N and then a plain constant.
    const bool backslashes =
        (dialect_ == TDialect::kMysql && backslash_escapes_) ||
        (dialect_ == TDialect::kPostgres &&
         (prefix == 'E' || (!standard_strings_ && (prefix == 0 || prefix == 'N'))));
    token.kind = TTokenKind::kLiteral;
    token.prefix = prefix;
    pos_ = quote_at;
    ReadQuoted(token, '\'', '\'', true, backslashes);
    if (dialect_ == TDialect::kPostgres && token.closed) ContinueLiteral(token);
    if (watch_words_ && dialect_ == TDialect::kSqlite) SqliteStep(kOther);
    token.end = pos_;
    statement_empty_ = false;
    return true;
  }
  if (c == '"') {
    if (dialect_ == TDialect::kMysql && !ansi_quotes_) {
      token.kind = TTokenKind::kLiteral;
      ReadQuoted(token, '"', '"', true, backslash_escapes_);
    } else {
      token.kind = TTokenKind::kQuotedName;
      ReadQuoted(token, '"', '"', true, false);
    }
    token.end = pos_;
    statement_empty_ = false;
    if (watch_words_ && dialect_ == TDialect::kSqlite) SqliteStep(kOther);
    return true;
  }
  if (c == '`' && (dialect_ == TDialect::kMysql || dialect_ == TDialect::kSqlite)) {
    token.kind = TTokenKind::kQuotedName;
    ReadQuoted(token, '`', '`', true, false);
    token.end = pos_;
    statement_empty_ = false;
    if (watch_words_ && dialect_ == TDialect::kSqlite) SqliteStep(kOther);
    return true;
  }
  if (c == '[' && (dialect_ == TDialect::kSqlServer || dialect_ == TDialect::kSqlite)) {
    token.kind = TTokenKind::kQuotedName;
    ReadQuoted(token, '[', ']', dialect_ == TDialect::kSqlServer, false);
    token.end = pos_;
    statement_empty_ = false;
    if (watch_words_ && dialect_ == TDialect::kSqlite) SqliteStep(kOther);
    return true;
  }
  if (c == '$' && dialect_ == TDialect::kPostgres && ReadDollarQuote(token)) {
    token.end = pos_;
    statement_empty_ = false;
    return true;
  }
  ReadCode(token);
  return true;
}

}  // namespace korvelin::sql
