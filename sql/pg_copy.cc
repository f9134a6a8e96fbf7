/*
 * Reads PostgreSQL COPY statements and the rows sent with them. ClientCopyDirection scans a whole
 * script, skipping comments, quoted text and dollar quotes, and reports whether a statement
 * starting with COPY names FROM STDIN or TO STDOUT outside parentheses. ReadCopyFrom lexes one
 * COPY ... FROM STDIN statement with TCopyLexer, and TCopyParser turns its table, column list and
 * options (in the parenthesised form or the older bare form) into a TCopyFrom, whose error names
 * anything it refuses. ReadCopyRow is then called repeatedly with that result, advancing `pos`
 * through the data one row at a time in text or CSV format until it returns false.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "sql/pg_copy_rows.h"
#include "sql/pg_copy_start.h"

namespace korvelin {
namespace {

// Letters, "_" and every byte of 0x80 or more can start a word; digits and "$" can only continue
// one (IsWordPart).
bool IsWordStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool IsWordPart(char c) {
  return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$';
}

// Folds ASCII letters only, whatever the locale; bytes of 0x80 or more are left as they are.
std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The end of the quoted text that opens at `at` (a ' or "), doubled quotes
// standing for one; with `backslashes`, a backslash escapes the next byte.
size_t EndOfQuoted(std::string_view s, size_t at, bool backslashes) {
  // Gives the index just past the closing quote. Example: s = 'it''s'x with at = 0 skips the
  // doubled quote at 3 and 4 and returns 7. Unclosed text runs to s.size().
  const char quote = s[at];
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (backslashes && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return s.size();
}

// The tag of a dollar quote opening at `at` ("$$" or "$name$"), or empty.
std::string_view DollarTag(std::string_view s, size_t at) {
  // "$$" gives the tag at once, because s[at + 1] is already "$". "$1" gives empty, because a
  // digit cannot start a tag, so a positional parameter is never read as a quote.
  size_t i = at + 1;
  if (i < s.size() && IsWordStart(s[i])) {
    while (i < s.size() && IsWordPart(s[i]) && s[i] != '$') ++i;
  }
  // The tag includes both dollar signs, so the caller can search for the same bytes to find the
  // closing tag.
  if (i < s.size() && s[i] == '$') return s.substr(at, i + 1 - at);
  return {};
}

size_t EndOfBlockComment(std::string_view s, size_t at) {
  int depth = 0;
  for (size_t i = at; i + 1 < s.size(); ++i) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      ++i;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

}  // namespace

TClientCopy ClientCopyDirection(std::string_view sql) {
  bool first_word = true, copy = false;
  int depth = 0;
  std::string previous;  // the word before, lower-cased; empty after anything else
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      // A line comment without a line break runs to the end of the text.
      i = end == std::string_view::npos ? sql.size() : end + 1;
      continue;
    }
    if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      i = EndOfBlockComment(sql, i);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // Each ";" starts a new statement, so only the first word after it can make `copy` true again.
    if (c == ';') {
      first_word = true;
      copy = false;
      depth = 0;
      previous.clear();
      ++i;
      continue;
    }
    if (IsWordStart(c)) {
      size_t end = i;
      while (end < sql.size() && IsWordPart(sql[end])) ++end;
      // E'...' (and e'...'): a string constant with backslash escapes.
      if (end == i + 1 && (c == 'E' || c == 'e') && end < sql.size() && sql[end] == '\'') {
        i = EndOfQuoted(sql, end, true);
        first_word = false;
        previous.clear();
        continue;
      }
      std::string word = Lower(sql.substr(i, end - i));
      // Only the first word of a statement sets `copy`, so a later word "copy" never does.
      if (first_word) copy = word == "copy";
      first_word = false;
      if (copy && depth == 0) {
        // The first match anywhere in the script decides. Both words were lower-cased, so any
        // spelling of case counts.
        if (previous == "from" && word == "stdin") return TClientCopy::kFromStdin;
        if (previous == "to" && word == "stdout") return TClientCopy::kToStdout;
      }
      previous = std::move(word);
      i = end;
      continue;
    }
    // A quote, a dollar quote or punctuation between the two words breaks the pair. For example,
    // from "stdin" names a quoted identifier and does not match.
    first_word = false;
    previous.clear();
    if (c == '\'' || c == '"') {
      i = EndOfQuoted(sql, i, false);
    } else if (std::string_view tag = c == '$' ? DollarTag(sql, i) : std::string_view();
               !tag.empty()) {
      // The body is skipped up to the same tag. An unclosed dollar quote runs to the end.
      size_t end = sql.find(tag, i + tag.size());
      i = end == std::string_view::npos ? sql.size() : end + tag.size();
    } else {
      if (c == '(') ++depth;
      // A stray ")" never drives the depth below zero.
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  // Also the result for empty text or a script with no matching COPY.
  return TClientCopy::kNone;
}

namespace {

// A piece of a COPY statement: a word (folded to lower case), a quoted
// name, a string constant (its value), or one punctuation byte.
struct TCopyPiece {
  // kEnd marks the end of the statement. The parser reads it as "nothing more".
  enum TKind { kEnd, kWord, kName, kString, kPunct } kind = kEnd;
  std::string text;           // the word folded, the name or string's value
  size_t begin = 0, end = 0;  // in the statement
};

// The value of a backslash escape at `f[i]` (the byte after the
// backslash), as COPY's text format and E'' constants read them; moves `i`
// to the escape's last byte.
char BackslashValue(std::string_view f, size_t& i) {
  // Examples: "\x41" gives 65 after two hex digits, "\x" with no hex digit gives "x", and "\101"
  // gives 65 after three octal digits. Any other byte stands for itself, so "\\" gives a
  // backslash.
  const char d = f[i];
  switch (d) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case 'x': {
      int value = 0, digits = 0;
      while (digits < 2 && i + 1 < f.size() &&
             std::isxdigit(static_cast<unsigned char>(f[i + 1]))) {
        const char h = f[++i];
        // OR-ing 0x20 lower-cases A-F before subtracting 'a'.
        value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        ++digits;
      }
      return digits == 0 ? 'x' : static_cast<char>(value);
    }
    default:
      if (d >= '0' && d <= '7') {
        int value = d - '0', digits = 1;
        while (digits < 3 && i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '7') {
          value = value * 8 + (f[++i] - '0');
          ++digits;
        }
        return static_cast<char>(value);
      }
      return d;
  }
}

class TCopyLexer {
 public:
  // Reads the statement left to right from i_. Each Next call gives one piece, so the parser sees
  // the statement once, in order.
  explicit TCopyLexer(std::string_view s) : s_(s) {}

  // Fills `p`, whose text keeps its room.
  void Next(TCopyPiece& p) {
    p.kind = TCopyPiece::kEnd;
    p.text.clear();
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || (s_[i_] >= '\t' && s_[i_] <= '\r'))) ++i_;
      if (s_.substr(i_, 2) == "--") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        i_ = EndOfBlockComment(s_, i_);
      } else {
        break;
      }
    }
    p.begin = i_;
    if (i_ >= s_.size()) {
      p.end = i_;
      return;
    }
    const char c = s_[i_];
    // E'...' takes backslash escapes, and a plain '...' does not. Both become kString with their
    // decoded value.
    const bool e_string = (c == 'E' || c == 'e') && i_ + 1 < s_.size() && s_[i_ + 1] == '\'';
    if (c == '\'' || e_string) {
      p.kind = TCopyPiece::kString;
      const size_t open = e_string ? i_ + 1 : i_;
      const size_t end = EndOfQuoted(s_, open, e_string);
      std::string_view inner = s_.substr(open + 1, end - open - 2 < s_.size() ? end - open - 2 : 0);
      for (size_t k = 0; k < inner.size(); ++k) {
        // Only E strings decode backslashes. In either kind, a doubled quote gives one, so 'it''s'
        // gives it's.
        if (e_string && inner[k] == '\\' && k + 1 < inner.size()) {
          ++k;
          p.text += BackslashValue(inner, k);
        } else {
          p.text += inner[k];
          if (inner[k] == '\'' && k + 1 < inner.size() && inner[k + 1] == '\'') ++k;
        }
      }
      i_ = end;
    } else if (c == '"') {
      p.kind = TCopyPiece::kName;
      const size_t end = EndOfQuoted(s_, i_, false);
      std::string_view inner = s_.substr(i_ + 1, end >= i_ + 2 ? end - i_ - 2 : 0);
      for (size_t k = 0; k < inner.size(); ++k) {
        p.text += inner[k];
        // A doubled "" inside a quoted name gives one ". The case is kept, as the server keeps it
        // for quoted names.
        if (inner[k] == '"' && k + 1 < inner.size()) ++k;
      }
      i_ = end;
    } else if (IsWordPart(c)) {
      p.kind = TCopyPiece::kWord;
      size_t end = i_;
      while (end < s_.size() && IsWordPart(s_[end])) ++end;
      p.text.assign(s_.data() + i_, end - i_);
      for (char& c : p.text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      i_ = end;
    } else {
      // Anything else is one byte of punctuation, such as "(", ",", "." or ";".
      p.kind = TCopyPiece::kPunct;
      p.text.assign(1, c);
      ++i_;
    }
    p.end = i_;
    return;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A name as the server compares it: unquoted names fold to lower case (as
// the lexer gave the word).
const std::string& FoldedName(const TCopyPiece& p) {
  // The lexer has already lower-cased words and kept quoted names as written, so the text is
  // already the compared form.
  return p.text;
}

bool IsName(const TCopyPiece& p) {
  return p.kind == TCopyPiece::kWord || p.kind == TCopyPiece::kName;
}

// Option values and their given flags are gathered first and applied only after the whole
// statement has been read. That way CSV's defaults never override an explicit DELIMITER or NULL,
// in whatever order they were written.
class TCopyParser {
 public:
  explicit TCopyParser(std::string_view s) : s_(s), lexer_(s) { Advance(); }

  TCopyFrom Parse() {
    TCopyFrom copy;
    Expect("copy");
    // The old spelling COPY BINARY table.
    if (Is("binary")) return Refuse(copy, "the binary format");
    // The table text is kept as written, including quotes and dots, for example public."My T".
    const size_t table_begin = p_.begin;
    size_t table_end = p_.end;
    // Dotted names: each "." is followed by a further name.
    while (IsName(p_)) {
      table_end = p_.end;
      Advance();
      if (!IsPunct(".")) break;
      Advance();
    }
    copy.table.assign(s_.substr(table_begin, table_end - table_begin));
    // names gets the folded column names, and columns keeps the list's own text with its
    // parentheses, for example (a, "B") with names {a, B}.
    if (IsPunct("(")) {
      const size_t open = p_.begin;
      Advance();
      while (IsName(p_)) {
        copy.names.push_back(FoldedName(p_));
        Advance();
        if (!IsPunct(",")) break;
        Advance();
      }
      if (!IsPunct(")")) return Refuse(copy, "a column list it cannot read");
      copy.columns.assign(s_.substr(open, p_.end - open));
      Advance();
    }
    // Only a client-fed COPY is read here. A file, a program or TO is refused.
    if (!Expect("from") || !Expect("stdin")) return Refuse(copy, "a form it cannot read");
    std::vector<std::string> force_null, force_not_null;
    // Reads an optional AS and then a string constant, as in DELIMITER AS '|'.
    const auto string_value = [&](std::string& to) {
      if (Is("as")) Advance();
      if (p_.kind != TCopyPiece::kString) return false;
      to = p_.text;
      Advance();
      return true;
    };
    if (Is("using")) {
      Advance();
      std::string d;
      if (!Expect("delimiters") || !string_value(d)) return Refuse(copy, "a form it cannot read");
      delimiter_ = d;
    }
    if (Is("with")) Advance();
    // Each option is a word followed by a string or word, "*", a parenthesised name list, or
    // nothing. An option with nothing after it (given false), such as HEADER, means true where
    // that is allowed.
    if (IsPunct("(")) {
      // The list of (name value, ...) that PostgreSQL 9.0 brought.
      Advance();
      while (p_.kind == TCopyPiece::kWord) {
        const std::string name = p_.text;
        Advance();
        std::string value;
        std::vector<std::string> list;
        bool star = false, given = true;
        if (p_.kind == TCopyPiece::kString || p_.kind == TCopyPiece::kWord) {
          value = p_.text;
          Advance();
        } else if (IsPunct("*")) {
          star = true;
          Advance();
        } else if (IsPunct("(")) {
          Advance();
          while (IsName(p_)) {
            list.push_back(FoldedName(p_));
            Advance();
            if (!IsPunct(",")) break;
            Advance();
          }
          if (!IsPunct(")")) return Refuse(copy, "an option list it cannot read");
          Advance();
        } else {
          given = false;
        }
        // A FORMAT without a value leaves `value` empty and is refused.
        if (name == "format") {
          if (value == "csv") {
            copy.csv = true;
          } else if (value == "binary") {
            return Refuse(copy, "the binary format");
          } else if (value != "text") {
            return Refuse(copy, "FORMAT " + value);
          }
        } else if (name == "delimiter" || name == "null" || name == "default" || name == "quote" ||
                   name == "escape" || name == "encoding") {
          if (!given || star || !list.empty())
            return Refuse(copy, "option " + name + " without a value");
          (name == "delimiter" ? delimiter_
           : name == "null"    ? null_
           : name == "default" ? default_
           : name == "quote"   ? quote_
           : name == "escape"  ? escape_
                               : encoding_) = value;
          // The given flags matter because an empty value, as in NULL '', must still replace the
          // default.
          if (name == "null") null_given_ = true;
          if (name == "default") default_given_ = true;
          if (name == "delimiter") delimiter_given_ = true;
          if (name == "quote") quote_given_ = true;
          if (name == "escape") escape_given_ = true;
        } else if (name == "header") {
          // HEADER MATCH also sets header. It is checked against the column list after parsing.
          if (value == "match") {
            copy.header = copy.header_match = true;
          } else if (!given || IsTrue(value)) {
            copy.header = true;
          } else if (!IsFalse(value)) {
            return Refuse(copy, "HEADER " + value);
          }
        } else if (name == "force_null" || name == "force_not_null") {
          (name == "force_null" ? force_null : force_not_null) = list;
          (name == "force_null" ? copy.force_null_all : copy.force_not_null_all) = star;
          // Either "*" or at least one column is required.
          if (!star && list.empty()) return Refuse(copy, "option " + name + " without columns");
          (name == "force_null" ? force_null_given_ : force_not_null_given_) = true;
        } else if (name == "freeze" || name == "log_verbosity") {
          // Neither changes which rows go in.
        } else if (name == "on_error") {
          // Only ON_ERROR STOP keeps the all-or-nothing result that this reading assumes.
          if (value != "stop") return Refuse(copy, "ON_ERROR " + value);
        } else {
          return Refuse(copy, "option " + name);
        }
        // A comma continues the list. Anything else must be the closing ")" checked below.
        if (!IsPunct(",")) break;
        Advance();
      }
      if (!IsPunct(")")) return Refuse(copy, "an option list it cannot read");
      Advance();
    } else {
      // The spellings from before 9.0: WITH CSV HEADER, DELIMITER AS '|', ...
      while (p_.kind == TCopyPiece::kWord && !Is("where")) {
        const std::string name = p_.text;
        Advance();
        if (name == "binary") return Refuse(copy, "the binary format");
        if (name == "csv") {
          copy.csv = true;
        } else if (name == "header") {
          copy.header = true;
        } else if (name == "freeze") {
        } else if (name == "delimiter" || name == "null" || name == "quote" || name == "escape" ||
                   name == "encoding") {
          std::string& to = name == "delimiter" ? delimiter_
                            : name == "null"    ? null_
                            : name == "quote"   ? quote_
                            : name == "escape"  ? escape_
                                                : encoding_;
          if (!string_value(to)) return Refuse(copy, "option " + name + " without a value");
          if (name == "null") null_given_ = true;
          if (name == "delimiter") delimiter_given_ = true;
          if (name == "quote") quote_given_ = true;
          if (name == "escape") escape_given_ = true;
        } else if (name == "force") {
          // FORCE NULL and FORCE NOT NULL take "*" or names. FORCE QUOTE only exists for COPY TO.
          bool is_null = false;
          if (Is("not")) {
            Advance();
            if (!Is("null")) return Refuse(copy, "FORCE NOT");
          } else if (Is("null")) {
            is_null = true;
          } else {
            return Refuse(copy, "FORCE " + p_.text + " (for COPY TO only)");
          }
          Advance();
          std::vector<std::string>& list = is_null ? force_null : force_not_null;
          if (IsPunct("*")) {
            (is_null ? copy.force_null_all : copy.force_not_null_all) = true;
            Advance();
          } else {
            while (IsName(p_)) {
              list.push_back(FoldedName(p_));
              Advance();
              if (!IsPunct(",")) break;
              Advance();
            }
          }
          (is_null ? force_null_given_ : force_not_null_given_) = true;
        } else {
          return Refuse(copy, "option " + name);
        }
      }
    }
    // Rows are read on the client here, and WHERE would filter them on the server.
    if (Is("where")) return Refuse(copy, "a WHERE condition, which only the server can apply");
    // A trailing ";" is allowed. Any piece after it refuses the statement.
    if (IsPunct(";")) Advance();
    if (p_.kind != TCopyPiece::kEnd) return Refuse(copy, "a form it cannot read");

    // What ProcessCopyOptions makes of them.
    if (copy.csv) {
      copy.delimiter = ',';
      copy.null_text.clear();
    }
    if (delimiter_given_) {
      // Example: DELIMITER '||' is refused for its length, and '\' is refused in text format,
      // where backslash is the escape byte.
      if (delimiter_.size() != 1 || delimiter_[0] == '\n' || delimiter_[0] == '\r' ||
          (!copy.csv && delimiter_[0] == '\\')) {
        return Refuse(copy, "DELIMITER '" + delimiter_ + "' (one single-byte character only)");
      }
      copy.delimiter = delimiter_[0];
    }
    // Without NULL, null_text keeps its default, which CSV cleared above.
    if (null_given_) copy.null_text = null_;
    if (default_given_) {
      copy.has_default = true;
      copy.default_text = default_;
    }
    // These options are only for CSV.
    if (!copy.csv &&
        (quote_given_ || escape_given_ || force_null_given_ || force_not_null_given_)) {
      return Refuse(copy, "QUOTE, ESCAPE, FORCE_NULL or FORCE_NOT_NULL outside the csv format");
    }
    if (quote_given_) {
      if (quote_.size() != 1) return Refuse(copy, "QUOTE '" + quote_ + "'");
      copy.quote = quote_[0];
    }
    // ESCAPE defaults to QUOTE, so in CSV "" inside quotes stands for one quote.
    copy.escape = copy.quote;
    if (escape_given_) {
      if (escape_.size() != 1) return Refuse(copy, "ESCAPE '" + escape_ + "'");
      copy.escape = escape_[0];
    }
    // With delimiter and quote the same byte, a field could not be split.
    if (copy.csv && copy.delimiter == copy.quote) {
      return Refuse(copy, "the same byte as DELIMITER and QUOTE");
    }
    if (!encoding_.empty()) {
      std::string e;
      // Dashes and underscores are dropped and case is folded, so 'UTF-8', 'utf_8' and 'Unicode'
      // are all accepted.
      for (char c : Lower(encoding_)) {
        if (c != '-' && c != '_') e += c;
      }
      if (e != "utf8" && e != "unicode") {
        return Refuse(copy,
                      "ENCODING '" + encoding_ + "': its rows are not converted to UTF-8 here");
      }
    }
    if (copy.header_match && copy.names.empty()) {
      return Refuse(copy, "HEADER MATCH without a column list to match");
    }
    // Turns each FORCE list into flags indexed like names. Example: names {a, b, c} with
    // FORCE_NULL (c) gives force_null {false, false, true}. A name that is not in the list is
    // refused.
    for (const auto& [list, flags] : {std::pair{&force_null, &copy.force_null},
                                      std::pair{&force_not_null, &copy.force_not_null}}) {
      if (list->empty()) continue;
      if (copy.names.empty()) {
        return Refuse(copy, "FORCE_NULL or FORCE_NOT_NULL columns without a column list");
      }
      flags->assign(copy.names.size(), false);
      for (const std::string& n : *list) {
        size_t k = 0;
        while (k < copy.names.size() && copy.names[k] != n) ++k;
        if (k == copy.names.size()) return Refuse(copy, "a FORCE column not in its list: " + n);
        (*flags)[k] = true;
      }
    }
    return copy;
  }

 private:
  static bool IsTrue(const std::string& v) {
    return v == "true" || v == "on" || v == "1" || v == "yes";
  }
  static bool IsFalse(const std::string& v) {
    return v == "false" || v == "off" || v == "0" || v == "no";
  }
  // Returns the partly filled result with error set. The caller goes by error, not by the other
  // fields.
  TCopyFrom& Refuse(TCopyFrom& copy, const std::string& what) {
    copy.error = what;
    return copy;
  }
  void Advance() { lexer_.Next(p_); }
  bool Is(const char* word) const { return p_.kind == TCopyPiece::kWord && p_.text == word; }
  bool IsPunct(const char* c) const { return p_.kind == TCopyPiece::kPunct && p_.text == c; }
  bool Expect(const char* word) {
    if (!Is(word)) return false;
    Advance();
    return true;
  }

  std::string_view s_;
  TCopyLexer lexer_;
  TCopyPiece p_;
  std::string delimiter_, null_, default_, quote_, escape_, encoding_;
  bool delimiter_given_ = false, null_given_ = false, default_given_ = false, quote_given_ = false,
       escape_given_ = false, force_null_given_ = false, force_not_null_given_ = false;
};

// The vector only grows, and reused fields keep their string room. The caller reads the first
// `count` entries.
TCopyField& FieldAt(std::vector<TCopyField>& fields, size_t k) {
  if (fields.size() <= k) fields.resize(k + 1);
  TCopyField& f = fields[k];
  f.value.clear();
  f.null = f.is_default = false;
  return f;
}

}  // namespace

// One parse per statement. Call it before ReadCopyRow, whose options come from its result.
TCopyFrom ReadCopyFrom(std::string_view statement) {
  return TCopyParser(statement).Parse();
}

// Gives false with count 0 at the end of the data or at the "\." line, and moves pos past that
// line. Otherwise it fills count fields and moves pos past the row's line break. lines grows by
// each line break the row spans.
bool ReadCopyRow(const TCopyFrom& copy, std::string_view data, size_t& pos,
                 std::vector<TCopyField>& fields, size_t& count, size_t& lines) {
  count = 0;
  if (pos >= data.size()) return false;
  {
    // The line that ends the data, in either format.
    size_t end = data.find('\n', pos);
    std::string_view line = data.substr(pos, end == std::string_view::npos ? data.npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The end marker may end in "\r\n", in either format.
    if (line == "\\.") {
      pos = end == std::string_view::npos ? data.size() : end + 1;
      ++lines;
      return false;
    }
  }
  const char delimiter = copy.delimiter;
  if (!copy.csv) {
    size_t end = data.find('\n', pos);
    // A backslash escapes a line break too: the row goes on past it, and
    // the value holds the line break.
    for (;;) {
      // A line break after an odd number of backslashes is escaped. Example: x\<LF>y<LF> continues
      // past the first break (one backslash), while x\\<LF> ends the row there (two).
      size_t backslashes = 0;
      while (end != std::string_view::npos && end - backslashes > pos &&
             data[end - backslashes - 1] == '\\') {
        ++backslashes;
      }
      if (end == std::string_view::npos || backslashes % 2 == 0) break;
      ++lines;
      end = data.find('\n', end + 1);
    }
    if (end == std::string_view::npos) end = data.size();
    std::string_view row = data.substr(pos, end - pos);
    // The last row may lack a line break; pos then stops at the data's end.
    pos = end < data.size() ? end + 1 : end;
    ++lines;
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    size_t i = 0;
    for (;;) {
      // The raw field first: NULL and DEFAULT are matched before escapes.
      size_t j = i;
      bool escaped = false;
      while (j < row.size() && row[j] != delimiter) {
        if (row[j] == '\\' && j + 1 < row.size()) {
          escaped = true;
          ++j;
        }
        ++j;
      }
      const std::string_view raw = row.substr(i, j - i);
      TCopyField& f = FieldAt(fields, count++);
      // Matching the raw text means a null text containing a backslash, such as \N, is recognised
      // before its escape would turn it into N.
      if (raw == copy.null_text) {
        f.null = true;
      } else if (copy.has_default && raw == copy.default_text) {
        f.is_default = true;
      } else if (!escaped) {
        f.value.assign(raw);
      } else {
        for (size_t k = 0; k < raw.size(); ++k) {
          if (raw[k] == '\\' && k + 1 < raw.size()) {
            ++k;
            f.value += BackslashValue(raw, k);
          } else {
            f.value += raw[k];
          }
        }
      }
      // An empty row still yields one empty field, and a trailing delimiter yields one more empty
      // field.
      if (j >= row.size()) break;
      i = j + 1;
    }
    return true;
  }
  // CSV: quotes may hold delimiters and line breaks; a field that was never
  // quoted and reads as the NULL text is NULL.
  const char quote = copy.quote, escape = copy.escape;
  size_t i = pos;
  for (;;) {
    const size_t raw_begin = i;
    // The field is taken before count grows at its end, so a field left open at the data's end is
    // still counted.
    TCopyField& f = FieldAt(fields, count);
    bool quoted = false;
    bool row_end = false;
    for (;;) {
      if (i >= data.size()) {
        row_end = true;
        break;
      }
      const char c = data[i];
      // Outside quotes, the delimiter ends the field and a line feed ends the row.
      if (c == delimiter) break;
      if (c == '\n') {
        row_end = true;
        break;
      }
      ++i;
      // Quotes may start anywhere in a field. Example: a"b,c"d is one field, abcd's bytes without
      // the quotes, so ab,cd. With ESCAPE equal to QUOTE, "a""b" gives a"b.
      if (c == quote) {
        quoted = true;
        for (;;) {
          if (i >= data.size()) break;  // never closed: the server refuses the row
          const char q = data[i++];
          if (q == '\n') ++lines;
          if (q == escape && i < data.size() && (data[i] == escape || data[i] == quote)) {
            f.value += data[i++];
            continue;
          }
          if (q == quote) break;
          f.value += q;
        }
        continue;
      }
      f.value += c;
    }
    size_t raw_end = i;
    // The raw text also drops the CR before the row's line feed, so a NULL or DEFAULT match at the
    // row's end still holds.
    if (row_end && raw_end > raw_begin && data[raw_end - 1] == '\r') {
      --raw_end;
      f.value.pop_back();  // read outside quotes, the last byte of the value
    }
    const std::string_view raw = data.substr(raw_begin, raw_end - raw_begin);
    const size_t k = count++;
    const bool forced_null =
        copy.force_null_all || (k < copy.force_null.size() && copy.force_null[k]);
    const bool forced_not_null =
        copy.force_not_null_all || (k < copy.force_not_null.size() && copy.force_not_null[k]);
    // Example: with CSV's empty null text, an unquoted empty field is NULL, while "" is an empty
    // string unless FORCE_NULL covers its column. FORCE_NOT_NULL keeps the unquoted empty field a
    // value.
    if (!quoted && raw == copy.null_text) {
      f.null = !forced_not_null;
    } else if (copy.has_default && raw == copy.default_text) {
      f.is_default = true;
    } else if (forced_null && f.value == copy.null_text) {
      f.null = true;
    }
    if (row_end) {
      pos = i < data.size() ? i + 1 : i;
      ++lines;
      return true;
    }
    // The next field starts right after the delimiter.
    ++i;  // the delimiter
  }
}

}  // namespace korvelin
