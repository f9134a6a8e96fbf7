/*
 * Follows, statement by statement, the session settings that decide how a server reads string
 * constants: PostgreSQL's standard_conforming_strings, and the sql_mode flags NO_BACKSLASH_ESCAPES
 * and ANSI_QUOTES of MySQL and MariaDB. Pieces splits a statement into words, strings, variables
 * and punctuation. Each Follow reads those pieces and updates the session object's state, which
 * covers transaction blocks for PostgreSQL and the global mode and user variables for MySQL.
 * Statements must be followed in the order they run, because the MySQL pieces of one statement are
 * cut by the mode the earlier ones left. Where an effect cannot be known, Follow returns a change
 * whose `refused` says why.
 */
#include "job/session_settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sql/sql_reader.h"

namespace korvelin::job {
namespace {

// A marker byte that no mode name holds. A mode text element that is exactly this byte stands for
// the server's own modes, whose names are not known here.
constexpr char kBase = '\x01';

// ASCII only and independent of the locale, so bytes of other encodings pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One piece of a statement. `kind` decides how Follow reads `text`, and `uncertain` marks pieces
// that some servers skip.
struct TPiece {
  enum TKind { kWord, kString, kUserVariable, kSystemVariable, kPunct } kind = kPunct;
  std::string text;        // words and variables lower case; a string's value
  bool uncertain = false;  // inside a /*!NNNNN ... */ that not every server reads
};

// The pieces of a statement's text: words, string constants (their value),
// @variables, @@variables ("session.sql_mode"), punctuation (":=" one).
// MySQL conditional comments are read as code; a piece inside one that
// some servers skip is `uncertain`.
std::vector<TPiece> Pieces(std::string_view s, bool mysql, bool backslashes, bool ansi_quotes) {
  std::vector<TPiece> out;
  bool uncertain = false;
  size_t i = 0;
  const size_t n = s.size();
  // Starts on the opening quote and leaves i after the closing one. A doubled quote gives one
  // quote ('it''s' is it's). With `escapes`, \n, \t, \r and \0 become their characters, and any
  // other escaped byte stands for itself. An unclosed string runs to the end of the text.
  const auto quoted = [&](char q, bool escapes) {
    std::string value;
    for (++i; i < n; ++i) {
      if (escapes && s[i] == '\\' && i + 1 < n) {
        const char e = s[++i];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
      } else if (s[i] == q && i + 1 < n && s[i + 1] == q) {
        value += q;
        ++i;
      } else if (s[i] == q) {
        ++i;
        break;
      } else {
        value += s[i];
      }
    }
    return value;
  };
  // Reads the name after @ or @@: either quoted, or a run of word bytes, $ and dots, so
  // @@SESSION.sql_mode gives "session.sql_mode".
  const auto name = [&] {
    if (i < n && (s[i] == '\'' || s[i] == '"' || s[i] == '`')) return Lower(quoted(s[i], false));
    const size_t b = i;
    while (i < n && (sql::IsWordByte(s[i]) || s[i] == '$' || s[i] == '.')) ++i;
    return Lower(s.substr(b, i - b));
  };
  while (i < n) {
    const char c = s[i];
    // Semicolons are skipped like spaces. In MySQL "--" opens a comment only before whitespace, a
    // control byte or the end, so 1--1 is arithmetic there; # also opens a MySQL comment.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';') {
      ++i;
    } else if ((c == '-' && i + 1 < n && s[i + 1] == '-' &&
                (!mysql || i + 2 >= n || static_cast<unsigned char>(s[i + 2]) <= ' ')) ||
               (c == '#' && mysql)) {
      while (i < n && s[i] != '\n') ++i;  // a comment (a job's statement may hold one)
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*' &&
               !(mysql && i + 2 < n && (s[i + 2] == '!' || s[i + 2] == 'M'))) {
      const size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? n : close + 2;
    } else if (mysql && s.substr(i, 3) == "/*!") {
      i += 3;
      const size_t d = i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      // MariaDB skips MySQL's 5.7 and later.
      uncertain = i > d && (i - d != 5 || std::atoi(std::string(s.substr(d, 5)).c_str()) >= 50700);
    } else if (mysql && s.substr(i, 4) == "/*M!") {
      i += 4;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      uncertain = true;  // MySQL skips it
    } else if (mysql && s.substr(i, 2) == "*/") {
      // Closes a conditional comment: its pieces were read as code, and those after it are certain
      // again.
      i += 2;
      uncertain = false;
    } else if (c == '\'' || (c == '"' && mysql && !ansi_quotes)) {
      // In MySQL a double quote opens a string unless ANSI_QUOTES is set. Backslash escapes apply
      // only in MySQL, and only without NO_BACKSLASH_ESCAPES.
      out.push_back({TPiece::kString, quoted(c, mysql && backslashes), uncertain});
    } else if (!mysql && (c == 'E' || c == 'e') && i + 1 < n && s[i + 1] == '\'') {
      // For PostgreSQL, E'...' is the only string form read here with backslash escapes; plain
      // '...' never is.
      ++i;
      out.push_back({TPiece::kString, quoted('\'', true), uncertain});
    } else if (mysql && c == '@' && i + 1 < n && s[i + 1] == '@') {
      i += 2;
      out.push_back({TPiece::kSystemVariable, name(), uncertain});
    } else if (mysql && c == '@') {
      ++i;
      out.push_back({TPiece::kUserVariable, name(), uncertain});
    } else if (c == '"' || c == '`') {
      // Quoted identifiers become lowercased words, like unquoted ones.
      out.push_back({TPiece::kWord, Lower(quoted(c, false)), uncertain});
    } else if (sql::IsWordByte(c)) {
      const size_t b = i;
      while (i < n && (sql::IsWordByte(s[i]) || s[i] == '$')) ++i;
      out.push_back({TPiece::kWord, Lower(s.substr(b, i - b)), uncertain});
    } else if (c == ':' && i + 1 < n && s[i + 1] == '=') {
      // ":=" is kept whole so that a MySQL assignment can be told from ":" followed by "=".
      i += 2;
      out.push_back({TPiece::kPunct, ":=", uncertain});
    } else {
      ++i;
      out.push_back({TPiece::kPunct, std::string(1, c), uncertain});
    }
  }
  return out;
}

// Bounds are checked, so callers may probe past either end: with one piece, p.size() - 2 wraps to
// the largest size_t and gives false.
bool IsWord(const std::vector<TPiece>& p, size_t i, std::string_view word) {
  return i < p.size() && p[i].kind == TPiece::kWord && p[i].text == word;
}

bool IsPunct(const std::vector<TPiece>& p, size_t i, std::string_view punct) {
  return i < p.size() && p[i].kind == TPiece::kPunct && p[i].text == punct;
}

// PostgreSQL's boolean spellings (parse_bool), unique prefixes included.
std::optional<bool> PostgresBool(const std::string& v) {
  const std::string w = Lower(v);
  if (w.empty()) return std::nullopt;
  const auto prefix_of = [&](std::string_view full, size_t least) {
    return w.size() >= least && w.size() <= full.size() && full.substr(0, w.size()) == w;
  };
  if (prefix_of("true", 1) || prefix_of("yes", 1) || w == "on" || w == "1") return true;
  if (prefix_of("false", 1) || prefix_of("no", 1) || prefix_of("off", 2) || w == "0") return false;
  return std::nullopt;
}

const char* const kSetting = "standard_conforming_strings";

}  // namespace

// session_ holds the value outside blocks, and before_block_ holds its value at BEGIN.
// set_in_block_ records whether the block set or reset the setting, and a SET LOCAL is kept in
// local_value_ until the block ends.
TSettingChange TPostgresSession::Follow(std::string_view statement) {
  TSettingChange change;
  const std::vector<TPiece> p = Pieces(statement, false, false, false);
  if (p.empty() || p[0].kind != TPiece::kWord) return change;
  const std::string& first = p[0].text;
  const auto end_block = [&](bool commit) {
    // A rollback restores the value from BEGIN and a commit keeps it; either way a SET LOCAL ends
    // with the block.
    if (!commit && block_) session_ = before_block_;
    block_ = local_ = set_in_block_ = false;
  };
  const auto begin_block = [&] {
    // A BEGIN inside a block opens no new one, so the snapshot stays the first.
    if (block_) return;
    block_ = true;
    before_block_ = session_;
  };
  if (first == "begin" || (first == "start" && IsWord(p, 1, "transaction"))) {
    begin_block();
  } else if (first == "commit" || first == "end") {
    // COMMIT PREPARED finishes another, prepared transaction, not the current block.
    if (IsWord(p, 1, "prepared")) return change;
    // "COMMIT AND CHAIN" ends with chain after "and" and opens a new block at once; "COMMIT AND NO
    // CHAIN" does not.
    const bool chain = IsWord(p, p.size() - 1, "chain") && !IsWord(p, p.size() - 2, "no");
    end_block(true);
    if (chain) begin_block();
  } else if (first == "rollback" || first == "abort") {
    if (IsWord(p, 1, "prepared")) return change;
    for (size_t k = 1; k < p.size(); ++k) {
      // A rollback to a savepoint is not followed. It is refused only when the block changed the
      // setting, since otherwise it has nothing to undo.
      if (IsWord(p, k, "to")) {
        if (set_in_block_) {
          change.refused = "ROLLBACK TO a savepoint after a SET of standard_conforming_strings";
        }
        return change;
      }
    }
    const bool chain = IsWord(p, p.size() - 1, "chain") && !IsWord(p, p.size() - 2, "no");
    end_block(false);
    if (chain) begin_block();
  } else if (first == "prepare" && IsWord(p, 1, "transaction")) {
    // PREPARE TRANSACTION ends the block and keeps what it set, as a commit does.
    end_block(true);
  } else if (first == "discard" && IsWord(p, 1, "all")) {
    // DISCARD ALL, like RESET below, returns the setting to its default, which is on.
    session_ = true;
    local_ = false;
  } else if (first == "reset") {
    if (IsWord(p, 1, "all") || IsWord(p, 1, kSetting)) {
      session_ = true;
      local_ = false;
      set_in_block_ = set_in_block_ || block_;
    }
  } else if (first == "set") {
    size_t k = 1;
    bool local = false;
    if (IsWord(p, k, "session")) {
      ++k;
    } else if (IsWord(p, k, "local")) {
      local = true;
      ++k;
    }
    // A SET of any other setting leaves nothing to follow.
    if (!IsWord(p, k, kSetting)) return change;
    ++k;
    if (!IsWord(p, k, "to") && !IsPunct(p, k, "=")) {
      change.refused = "a SET of standard_conforming_strings in a form convert does not read";
      return change;
    }
    ++k;
    std::optional<bool> value;
    // DEFAULT counts only as the last piece. Otherwise exactly one piece may follow, so SET
    // standard_conforming_strings = 'off' gives false and "= on, off" is refused.
    if (IsWord(p, k, "default") && k + 1 == p.size()) {
      value = true;
    } else if (k + 1 == p.size() && p[k].kind != TPiece::kPunct) {
      value = PostgresBool(p[k].text);
    }
    if (!value) {
      change.refused = "a value of standard_conforming_strings that is not on or off";
      return change;
    }
    if (local) {
      if (!block_) return change;  // outside a block it does nothing
      local_ = true;
      local_value_ = *value;
    } else {
      session_ = *value;
      local_ = false;
    }
    set_in_block_ = set_in_block_ || block_;
  } else if (first != "show" && first != "alter" && first != "create" && first != "comment") {
    // set_config('standard_conforming_strings', ...), in any statement.
    bool set_config = false, named = false;
    // Statements that begin with SHOW, ALTER, CREATE or COMMENT are not searched. In any other
    // statement, the word set_config together with the setting's name as a string is refused,
    // wherever they stand.
    for (const TPiece& piece : p) {
      if (piece.kind == TPiece::kWord && piece.text == "set_config") set_config = true;
      if (piece.kind == TPiece::kString && Lower(piece.text) == kSetting) named = true;
    }
    if (set_config && named) {
      change.refused =
          "standard_conforming_strings set by set_config(), whose value convert "
          "does not evaluate";
    }
  }
  return change;
}

namespace {

// `name` is matched in upper case. no_backslash_escapes and ansi_quotes tell which of the two
// flags a name sets, and `combination` marks a name that stands for several modes, such as ANSI,
// which includes ANSI_QUOTES.
struct TModeName {
  const char* name;
  bool no_backslash_escapes;
  bool ansi_quotes;
  bool combination;
};

// MariaDB's and MySQL's modes; the combinations stand for several.
constexpr TModeName kModes[] = {
    {"REAL_AS_FLOAT", false, false, false},
    {"PIPES_AS_CONCAT", false, false, false},
    {"ANSI_QUOTES", false, true, false},
    {"IGNORE_SPACE", false, false, false},
    {"IGNORE_BAD_TABLE_OPTIONS", false, false, false},
    {"ONLY_FULL_GROUP_BY", false, false, false},
    {"NO_UNSIGNED_SUBTRACTION", false, false, false},
    {"NO_DIR_IN_CREATE", false, false, false},
    {"POSTGRESQL", false, true, true},
    {"ORACLE", false, true, true},
    {"MSSQL", false, true, true},
    {"DB2", false, true, true},
    {"MAXDB", false, true, true},
    {"NO_KEY_OPTIONS", false, false, false},
    {"NO_TABLE_OPTIONS", false, false, false},
    {"NO_FIELD_OPTIONS", false, false, false},
    {"MYSQL323", false, false, true},
    {"MYSQL40", false, false, true},
    {"ANSI", false, true, true},
    {"NO_AUTO_VALUE_ON_ZERO", false, false, false},
    {"NO_BACKSLASH_ESCAPES", true, false, false},
    {"STRICT_TRANS_TABLES", false, false, false},
    {"STRICT_ALL_TABLES", false, false, false},
    {"NO_ZERO_IN_DATE", false, false, false},
    {"NO_ZERO_DATE", false, false, false},
    {"ALLOW_INVALID_DATES", false, false, false},
    {"ERROR_FOR_DIVISION_BY_ZERO", false, false, false},
    {"TRADITIONAL", false, false, true},
    {"NO_AUTO_CREATE_USER", false, false, false},
    {"HIGH_NOT_PRECEDENCE", false, false, false},
    {"NO_ENGINE_SUBSTITUTION", false, false, false},
    {"PAD_CHAR_TO_FULL_LENGTH", false, false, false},
    {"EMPTY_STRING_IS_NULL", false, false, false},
    {"SIMULTANEOUS_ASSIGNMENT", false, false, false},
    {"TIME_ROUND_FRACTIONAL", false, false, false},
};

// Matches exactly and case-sensitively, so callers upper-case the name first.
const TModeName* FindMode(std::string_view name) {
  for (const TModeName& m : kModes) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The elements of a mode's text, split at its commas.
std::vector<std::string> Elements(std::string_view mode) {
  // Empty elements are dropped: "A,,B," gives A and B, and "" gives none.
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    const size_t e = std::min(mode.find(',', b), mode.size());
    if (e > b) out.emplace_back(mode.substr(b, e - b));
    if (e == mode.size()) break;
    b = e + 1;
  }
  return out;
}

// Unknown names and the marker element count as not setting the flag.
bool ModeHas(std::string_view mode, bool TModeName::*flag) {
  for (const std::string& e : Elements(mode)) {
    const TModeName* m = FindMode(e);
    if (m != nullptr && m->*flag) return true;
  }
  return false;
}

// The mode a text sets, as the server normalizes it (upper case, empty
// elements dropped); nullopt with `why` where it is not known.
std::optional<std::string> Normalized(std::string_view text, std::string& why) {
  // Example: "ansi_quotes,,strict_trans_tables" gives "ANSI_QUOTES,STRICT_TRANS_TABLES". An
  // unknown name is refused because what it does to quotes and backslashes cannot be told. `why`
  // is written only on failure.
  std::string out;
  for (const std::string& e : Elements(text)) {
    std::string name = e;
    if (name.find(kBase) != std::string::npos && name.size() != 1) {
      why = "an sql_mode whose text runs into the server's own modes";
      return std::nullopt;
    }
    // The marker alone is kept as it is.
    if (name.size() != 1 || name[0] != kBase) {
      name = Upper(name);
      if (FindMode(name) == nullptr) {
        why = "an sql_mode that names '" + e + "', a mode convert does not know";
        return std::nullopt;
      }
    }
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// MySQL's names for the session's sql_mode, and for the global one.
enum TScope { kNone, kSession, kGlobal };

// A bare sql_mode after @@ takes the scope passed in, and the calls here pass kSession. Names come
// lowercased from Pieces, so @@GLOBAL.SQL_MODE matches as well.
TScope SystemVariableScope(const std::string& v, TScope scope) {
  if (v == "sql_mode") return scope == kGlobal ? kGlobal : kSession;
  if (v == "session.sql_mode" || v == "local.sql_mode") return kSession;
  if (v == "global.sql_mode") return kGlobal;
  return kNone;
}

}  // namespace

// Read from the mode as followed so far. Follow uses this and AnsiQuotes to cut the next statement
// into pieces.
bool TMysqlSession::NoBackslashEscapes() const {
  return ModeHas(mode_, &TModeName::no_backslash_escapes);
}

bool TMysqlSession::AnsiQuotes() const {
  return ModeHas(mode_, &TModeName::ansi_quotes);
}

TSettingChange TMysqlSession::Follow(std::string_view statement) {
  TSettingChange change;
  const std::vector<TPiece> p = Pieces(statement, true, !NoBackslashEscapes(), AnsiQuotes());
  if (p.empty()) return change;
  // Example: SELECT @a INTO @b forgets both @a and @b, since every user variable named in such a
  // statement is dropped, whether it is read or written.
  if (!IsWord(p, 0, "set")) {
    // A user variable given a value by another statement (SELECT ... INTO
    // @v, @v := ...) no longer holds what a SET gave it.
    bool assigns = false;
    for (const TPiece& piece : p) {
      if ((piece.kind == TPiece::kPunct && piece.text == ":=") ||
          (piece.kind == TPiece::kWord && piece.text == "into")) {
        assigns = true;
      }
    }
    if (assigns) {
      for (const TPiece& piece : p) {
        if (piece.kind == TPiece::kUserVariable) variables_.erase(piece.text);
      }
    }
    return change;
  }
  if (IsWord(p, 1, "statement") || IsWord(p, 1, "transaction") || IsWord(p, 1, "password") ||
      IsWord(p, 1, "role") || (IsWord(p, 1, "default") && IsWord(p, 2, "role"))) {
    return change;  // for one statement, or not a variable
  }
  // The value of the expression from p[k]: a text (the server's own modes
  // standing as kBase) or nullopt. `k` moves past it.
  std::string why;
  // Recursive through `self`, because a lambda cannot name itself. A user variable never set, or a
  // global mode that is not known, gives nullopt. So does any expression other than a string, a
  // variable, parentheses, CONCAT or REPLACE.
  const auto evaluate = [&](auto& self, size_t& k) -> std::optional<std::string> {
    if (k >= p.size()) return std::nullopt;
    const TPiece& piece = p[k];
    if (piece.kind == TPiece::kString) {
      ++k;
      return piece.text;
    }
    if (piece.kind == TPiece::kUserVariable) {
      ++k;
      const auto v = variables_.find(piece.text);
      if (v == variables_.end()) return std::nullopt;
      return v->second;
    }
    if (piece.kind == TPiece::kSystemVariable) {
      ++k;
      const TScope scope = SystemVariableScope(piece.text, kSession);
      if (scope == kSession) return mode_;
      if (scope == kGlobal) return global_;
      return std::nullopt;
    }
    if (IsPunct(p, k, "(")) {
      ++k;
      std::optional<std::string> v = self(self, k);
      if (!IsPunct(p, k, ")")) return std::nullopt;
      ++k;
      return v;
    }
    if (piece.kind != TPiece::kWord || !IsPunct(p, k + 1, "(")) return std::nullopt;
    const std::string function = piece.text;
    k += 2;
    std::vector<std::optional<std::string>> args;
    // Each argument must be followed by a comma or the closing parenthesis; otherwise the whole
    // call is unknown.
    while (k < p.size() && !IsPunct(p, k, ")")) {
      args.push_back(self(self, k));
      if (IsPunct(p, k, ","))
        ++k;
      else if (!IsPunct(p, k, ")"))
        return std::nullopt;
    }
    if (k >= p.size()) return std::nullopt;
    ++k;
    for (const auto& a : args) {
      if (!a) return std::nullopt;
    }
    // Example: CONCAT(@@sql_mode, ',ANSI_QUOTES') with mode_ "STRICT_TRANS_TABLES" gives
    // "STRICT_TRANS_TABLES,ANSI_QUOTES".
    if (function == "concat" && !args.empty()) {
      std::string out;
      for (const auto& a : args) out += *a;
      return out;
    }
    if (function == "replace" && args.size() == 3) {
      const std::string& text = *args[0];
      const std::string& from = *args[1];
      const std::string& to = *args[2];
      const bool base = text.find(kBase) != std::string::npos;
      bool combination = false;
      // A combination stands for modes its text does not spell out, so what REPLACE would find in
      // the server's text of it cannot be told.
      for (const std::string& e : Elements(text)) {
        const TModeName* m = FindMode(Upper(e));
        if (m != nullptr && m->combination) combination = true;
      }
      // The server's own modes may hold `from`; what replaces it there
      // must then change nothing that matters here.
      if (from.empty() || from.find(kBase) != std::string::npos || combination ||
          (base && (ModeHas(Upper(to), &TModeName::no_backslash_escapes) ||
                    ModeHas(Upper(to), &TModeName::ansi_quotes)))) {
        return std::nullopt;
      }
      std::string out;
      // Replaces without overlap, left to right. Example: REPLACE('ANSI_QUOTES,X', 'ANSI_QUOTES',
      // '') gives ",X", which Normalized turns into "X".
      for (size_t at = 0;;) {
        const size_t hit = text.find(from, at);
        if (hit == std::string::npos) {
          out.append(text, at);
          break;
        }
        out.append(text, at, hit - at);
        out += to;
        at = hit + from.size();
      }
      return out;
    }
    return std::nullopt;
  };
  // A scope word stays for the later assignments of the same SET until another scope word appears.
  TScope scope = kSession;
  size_t k = 1;
  while (k < p.size()) {
    // [GLOBAL | SESSION | LOCAL] target {= | :=} value
    if (IsWord(p, k, "global")) {
      scope = kGlobal;
      ++k;
    } else if (IsWord(p, k, "session") || IsWord(p, k, "local")) {
      scope = kSession;
      ++k;
    }
    const size_t target = k;
    if (IsWord(p, k, "names") || IsWord(p, k, "charset") ||
        (IsWord(p, k, "character") && IsWord(p, k + 1, "set"))) {
      k += IsWord(p, k, "character") ? 2 : 1;
      if (k < p.size() && (p[k].kind == TPiece::kWord || p[k].kind == TPiece::kString)) {
        change.charset = Lower(p[k].text);
        change.charset_conditional = statement.starts_with("/*!");
      }
    }
    // To the end of this assignment: the next comma outside parentheses.
    size_t end = k;
    // `depth` keeps the commas inside CONCAT(...) or REPLACE(...) within one assignment.
    for (int depth = 0; end < p.size(); ++end) {
      if (IsPunct(p, end, "(")) ++depth;
      if (IsPunct(p, end, ")")) --depth;
      if (depth == 0 && IsPunct(p, end, ",")) break;
    }
    // For NAMES, `target` is the NAMES word and no "=" follows it, so no value is taken.
    const bool assign = IsPunct(p, target + 1, "=") || IsPunct(p, target + 1, ":=");
    TScope touched = kNone;
    bool user = false;
    if (assign && p[target].kind == TPiece::kUserVariable) {
      user = true;
    } else if (assign && p[target].kind == TPiece::kSystemVariable) {
      touched = SystemVariableScope(p[target].text, kSession);
    } else if (assign && IsWord(p, target, "sql_mode")) {
      touched = scope;
    }
    if (user || touched != kNone) {
      bool uncertain = false;
      // One uncertain piece anywhere in the assignment makes the whole assignment uncertain.
      for (size_t j = target; j < end; ++j) uncertain = uncertain || p[j].uncertain;
      size_t v = target + 2;
      std::optional<std::string> value;
      // DEFAULT takes the global mode, which is nullopt when it is not known.
      if (touched != kNone && IsWord(p, v, "default") && v + 1 == end) {
        value = global_;
        if (!value) why = "sql_mode set to DEFAULT after a global value convert does not know";
      } else {
        value = evaluate(evaluate, v);
        // The expression must use every piece up to the comma; anything left after it makes the
        // value unknown.
        if (v != end) value.reset();
      }
      // Only sql_mode values are normalized. A user variable keeps its raw text, which is
      // normalized when a later SET of sql_mode uses it.
      if (value && touched != kNone) value = Normalized(*value, why);
      if (touched == kSession && (!value || uncertain)) {
        change.refused = uncertain ? "sql_mode set inside a /*!...*/ comment that some servers "
                                     "skip and others read"
                         : !why.empty() ? why
                                        : "sql_mode set to a value convert does not evaluate";
        // Returning here leaves the rest of the statement unfollowed, and mode_ keeps its old
        // value.
        return change;
      }
      if (touched == kSession) {
        mode_ = *value;
      } else if (touched == kGlobal) {
        // An uncertain global value is forgotten rather than kept.
        global_ = uncertain ? std::nullopt : value;
      } else if (value && !uncertain) {
        variables_[p[target].text] = *value;
      } else {
        // An unknown or uncertain user value removes the variable, so a later read of it gives
        // nullopt.
        variables_.erase(p[target].text);
      }
    }
    k = end + 1;
  }
  return change;
}

}  // namespace korvelin::job
