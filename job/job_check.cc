#include "job/job_check.h"

#include <emmintrin.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "db/connection_string.h"
#include "db/driver_keywords.h"
#include "db/param_markers.h"
#include "db/provider_map.h"
#include "db/session_options.h"
#include "job/session_settings.h"
#include "platform/string_list.h"
#include "platform/text_file.h"
#include "run/input_files.h"
#include "run/statement_phases.h"
#include "sql/byte_scan.h"

namespace korvelin::job {
namespace {

constexpr size_t kMaxQuote = 40;
constexpr int kMaxMarkerFindings = 10;

const char* SeverityName(TSeverity s) {
  switch (s) {
    case TSeverity::kNote:
      return "note";
    case TSeverity::kWarning:
      return "warning";
    case TSeverity::kError:
      return "error";
  }
  return "note";
}

// A short, printable quotation of statement text.
std::string Quote(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxQuote)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += u < 32 || u == 127 ? '?' : c;
  }
  if (text.size() > kMaxQuote) out += "...";
  return "'" + out + "'";
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t\f\v") == std::string_view::npos;
}

// Where each line of one statement begins in the statement's text.
struct TStatementLines {
  size_t first_line = 1;       // the file's line number of the statement's first line
  std::vector<size_t> starts;  // offsets in the joined text, one per line

  size_t LineOf(size_t offset) const {
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    size_t index = it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
    // Empty lines share their offset with the next one; the last of them holds the byte.
    return first_line + index;
  }
  size_t LastLine() const { return first_line + starts.size() - 1; }
};

// The first template marker in `text`, or npos. Found by a byte that SQL
// seldom holds ('J'), rather than by its first letter, which it often does.
size_t FindTemplateMarker(std::string_view text) {
  const std::string_view marker = kTemplateMarker;
  constexpr size_t kRare = 4;
  static_assert(std::string_view(kTemplateMarker)[kRare] == 'J');
  if (text.size() < marker.size()) return std::string_view::npos;
  const char* const base = text.data();
  const char* p = base + kRare;
  const char* const last =
      base + (text.size() - marker.size()) + kRare;  // the last 'J' that may do
  while (p <= last) {
    const void* j = std::memchr(p, 'J', static_cast<size_t>(last - p) + 1);
    if (j == nullptr) break;
    const char* at = static_cast<const char*>(j) - kRare;
    if (std::memcmp(at, marker.data(), marker.size()) == 0) return static_cast<size_t>(at - base);
    p = static_cast<const char*>(j) + 1;
  }
  return std::string_view::npos;
}

// Line feeds in [from, to); sixteen bytes at a time.
size_t CountLineFeeds(const unsigned char* from, const unsigned char* to) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  size_t count = 0;
  while (to - from >= 16) {
    // Per byte lane, up to 255 blocks of sixteen; then summed.
    __m128i lanes = zero;
    for (int k = 0; k < 255 && to - from >= 16; ++k, from += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  while (from < to) count += *from++ == '\n';
  return count;
}

bool TypeNameStart(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == '"' || u >= 0x80;
}

const char* KindName(const sql::TToken& t) {
  if (t.kind == sql::TTokenKind::kQuotedName) return "quoted name";
  if (t.kind == sql::TTokenKind::kComment || t.kind == sql::TTokenKind::kKeptComment)
    return "block comment";
  if (t.quote == '$') return "dollar-quoted string";
  return "string literal";
}

// How the session reads literals when a statement comes (the settings
// the statements before it left).
struct TReading {
  bool standard_strings = true;
  bool backslash_escapes = true;
  bool ansi_quotes = false;
};

class TStatementCheck {
 public:
  // Room that one statement's check after the other uses again.
  struct TScratch {
    std::vector<sql::TToken> opaque;
    std::vector<bool> in_code;
    std::vector<std::pair<size_t, size_t>> bodies;
  };

  TStatementCheck(std::vector<TFinding>& out, sql::TDialect dialect, const TTextFacts& facts,
                  size_t number, std::string_view text, const TStatementLines& lines,
                  TScratch& scratch, const TReading& reading)
      : out_(out),
        dialect_(dialect),
        facts_(facts),
        opaque_(scratch.opaque),
        in_code_(scratch.in_code),
        bodies_(scratch.bodies),
        number_(number),
        text_(text),
        lines_(lines),
        reading_(reading) {
    opaque_.clear();
    bodies_.clear();
  }

  void Run() {
    // Most statements hold none of the bytes these look for: one scan
    // tells, rather than one for each.
    const char* const end = text_.data() + text_.size();
    rare_ = sql::FindAny<'\0', 'J', '?'>(text_.data(), end) != end;
    if (rare_) {
      Template();
      Nul();
    }
    Tokens();
    Markers();
  }

 private:
  void Add(size_t line, TSeverity severity, std::string message) {
    out_.push_back(TFinding{line, number_, severity, std::move(message)});
  }

  // A reader of `text` as the session reads it now.
  sql::TSqlReader Reader(std::string_view text) const {
    sql::TSqlReader reader(dialect_, text);
    reader.SetStandardStrings(reading_.standard_strings);
    reader.SetBackslashEscapes(reading_.backslash_escapes);
    reader.SetAnsiQuotes(reading_.ansi_quotes);
    return reader;
  }

  void Template() {
    size_t at = FindTemplateMarker(text_);
    if (at == std::string_view::npos) return;
    Add(lines_.LineOf(at), TSeverity::kError,
        "holds the template marker " + std::string(kTemplateMarker) +
            ": the run does not run it and logs it as failed (\"" + kTemplateMessage + "\")");
  }

  void Nul() {
    const void* nul = std::memchr(text_.data(), '\0', text_.size());
    if (nul == nullptr) return;
    size_t at = static_cast<size_t>(static_cast<const char*>(nul) - text_.data());
    Add(lines_.LineOf(at), TSeverity::kWarning,
        "holds a NUL byte: many drivers end the statement text there");
  }

  void Tokens() {
    sql::TSqlReader reader = Reader(text_);
    sql::TToken t;
    // Line joins: the offsets where one line's text meets the next one's,
    // and whether each falls between tokens of code.
    size_t boundary = 1;  // index into lines_.starts
    const size_t last_line = lines_.LastLine();
    std::vector<bool>& in_code = in_code_;
    in_code.assign(lines_.starts.size(), false);
    auto boundaries = [&](size_t end, bool inclusive, bool opaque) {
      for (; boundary < lines_.starts.size() &&
             (inclusive ? lines_.starts[boundary] <= end : lines_.starts[boundary] < end);
           ++boundary) {
        size_t at = lines_.starts[boundary];
        if (opaque || at == 0 || at >= text_.size()) continue;
        in_code[boundary] = true;
        if (sql::IsWordByte(text_[at - 1]) && sql::IsWordByte(text_[at])) Join(at);
      }
    };
    size_t inner_end = std::string_view::npos;  // a statement end with more code after it
    bool after_end = false;
    const size_t last_start = lines_.starts.back();
    bool end_on_last_line = false;  // the dialect ends a statement on the line the run ends it
    bool kept = false;              // a /*! ... */ comment
    while (reader.Next(t)) {
      if (after_end && inner_end == std::string_view::npos &&
          (t.kind == sql::TTokenKind::kLiteral || t.kind == sql::TTokenKind::kQuotedName ||
           t.kind == sql::TTokenKind::kKeptComment ||
           (t.kind == sql::TTokenKind::kCode &&
            text_.substr(t.begin, t.end - t.begin).find_first_not_of(" \t\r\f\v") !=
                std::string_view::npos))) {
        inner_end = t.begin;
      }
      if (t.kind == sql::TTokenKind::kStatementEnd) {
        after_end = true;
        end_on_last_line = end_on_last_line || t.end > last_start;
      }
      kept = kept || t.kind == sql::TTokenKind::kKeptComment;
      if (boundary < lines_.starts.size()) {
        // A boundary right at a token's start lies between it and the one before.
        boundaries(t.begin, true, false);
        // A routine body is code too: its words may be joined as well.
        boundaries(t.end, false, t.kind != sql::TTokenKind::kCode && !t.body);
      }
      const size_t open_line = lines_.LineOf(t.begin);
      const size_t close_line = lines_.LineOf(t.end > t.begin ? t.end - 1 : t.begin);
      if (t.kind == sql::TTokenKind::kComment || (t.kind == sql::TTokenKind::kLiteral && !t.body) ||
          t.kind == sql::TTokenKind::kQuotedName) {
        opaque_.push_back(t);
      } else if (t.kind == sql::TTokenKind::kLiteral) {
        bodies_.emplace_back(t.begin, t.end);
      }
      if (rare_ && t.kind == sql::TTokenKind::kComment && dialect_ == sql::TDialect::kSqlite) {
        MarkerInComment(t);
      }
      switch (t.kind) {
        case sql::TTokenKind::kLiteral:
        case sql::TTokenKind::kQuotedName:
        case sql::TTokenKind::kComment:
        case sql::TTokenKind::kKeptComment:
          if (t.line_comment) {
            if (open_line != last_line) {
              Add(open_line, TSeverity::kWarning,
                  "'" + std::string(text_.substr(t.begin, 2)) +
                      "' comment on a line that is not the statement's last: once the lines are "
                      "joined it swallows the rest of the statement (through line " +
                      std::to_string(last_line) + ")");
            }
          } else if (!t.closed) {
            Add(last_line, TSeverity::kWarning,
                std::string("statement ends inside a ") + KindName(t) + " opened on line " +
                    std::to_string(open_line) +
                    ": the ';' that ended it is data, and the rest of the "
                    "statement follows in the next one");
          } else if (open_line != close_line && t.kind != sql::TTokenKind::kComment &&
                     t.kind != sql::TTokenKind::kKeptComment && !t.body) {
            Add(open_line, TSeverity::kWarning,
                std::string("a ") + KindName(t) + " spans lines " + std::to_string(open_line) +
                    "-" + std::to_string(close_line) +
                    ": its line breaks are dropped when the lines are joined");
          }
          break;
        case sql::TTokenKind::kClientCommand:
          Add(open_line, TSeverity::kWarning,
              "client command " +
                  Quote(text_.substr(t.begin, LineEndAt(t.begin, t.end) - t.begin)) +
                  " is not SQL: the driver gets it as statement text");
          break;
        case sql::TTokenKind::kStatementEnd:
          if (dialect_ == sql::TDialect::kSqlServer) {
            Add(open_line, TSeverity::kWarning,
                "GO is sqlcmd's batch separator, not T-SQL: the driver gets it as statement text");
          }
          break;
        case sql::TTokenKind::kCode: {
          if (!rare_) break;
          const void* q = std::memchr(text_.data() + t.begin, '?', t.end - t.begin);
          if (q != nullptr) {
            size_t at = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
            Add(lines_.LineOf(at), TSeverity::kWarning,
                "'?' outside quotes: the ODBC driver reads it as a parameter marker");
          }
          break;
        }
        default:
          break;
      }
    }
    LineCommands(in_code);
    if (inner_end != std::string_view::npos) SeveralStatements(inner_end);
    if (!end_on_last_line) EndInsideOpaque(last_start);
    if (kept && dialect_ == sql::TDialect::kMysql) {
      // Only a statement that starts with the comment can be nothing else.
      const size_t b = text_.find_first_not_of(" \t\r\f\v");
      const std::string_view head = b == std::string_view::npos ? "" : text_.substr(b, 4);
      if (head.starts_with("/*!") || head == "/*M!") OnlyExecutableComment();
    }
  }

  // The run ends the statement at the line that holds a ';', where the
  // dialect does not: every ';' of that line lies inside a comment or a
  // closed literal, or one lies in code that the dialect reads on through
  // (parentheses, a BEGIN ... END body, a trigger, a DELIMITER of its own).
  // The dialect reads the next lines as the rest of this statement; the run
  // runs them as another one.
  void EndInsideOpaque(size_t last_start) {
    if (dialect_ == sql::TDialect::kSqlServer) {
      // Every statement gets here (GO ends sqlcmd's batches, not ';'): a
      // ';' in code, T-SQL's own, is the usual end, found without reading
      // the statement again.
      for (size_t at = text_.find(';', last_start); at != std::string_view::npos;
           at = text_.find(';', at + 1)) {
        if (OpaqueAt(at) == nullptr) return;
      }
    }
    std::optional<sql::TToken> inside;
    size_t in_code = std::string_view::npos;
    sql::TSqlReader reader = Reader(text_);
    sql::TToken t;
    while (reader.Next(t)) {
      if (t.end <= last_start) continue;
      const size_t from = std::max(t.begin, last_start);
      const void* semicolon = std::memchr(text_.data() + from, ';', t.end - from);
      if (semicolon == nullptr) continue;
      if (t.kind == sql::TTokenKind::kCode) {
        if (in_code == std::string_view::npos) {
          in_code = static_cast<size_t>(static_cast<const char*>(semicolon) - text_.data());
        }
      } else if (t.kind == sql::TTokenKind::kClientCommand || !t.closed ||
                 (t.line_comment && t.begin < last_start)) {
        // Named above: a client command, an open literal or comment, a line
        // comment from an earlier line.
        return;
      } else if (t.kind != sql::TTokenKind::kKeptComment && !inside) {
        inside = t;
      }
    }
    const std::string then =
        ": the dialect reads the lines after it as more of this statement, the run runs them as "
        "the next one";
    if (in_code != std::string_view::npos) {
      // sqlcmd ends a batch at GO only: a ';' that ends the run's statement is T-SQL's own.
      if (dialect_ == sql::TDialect::kSqlServer) return;
      Add(lines_.LineOf(in_code), TSeverity::kWarning,
          "the ';' that ends the statement for the run is one that the dialect reads inside the "
          "statement (parentheses, a BEGIN ... END or trigger body, another DELIMITER)" +
              then);
      return;
    }
    if (!inside) return;
    const char* where = inside->kind == sql::TTokenKind::kComment ? "comment" : KindName(*inside);
    const std::string head =
        "the ';' that ends the statement for the run lies inside a " + std::string(where) + then;
    const std::string verb = FirstWord();
    if ((verb == "DELETE" || verb == "UPDATE") && !HasCodeWord("WHERE")) {
      Add(lines_.LineOf(inside->begin), TSeverity::kError,
          head + ": this " + verb + " runs without a WHERE, on every row of its table");
    } else {
      Add(lines_.LineOf(inside->begin), TSeverity::kWarning, head);
    }
  }

  // A statement that is nothing but one /*!NNNNN ... */ comment that returns
  // rows: MariaDB Connector/ODBC takes the text for a comment and leaves the
  // rows unread, and every later statement of the session fails.
  void OnlyExecutableComment() {
    sql::TSqlReader reader = Reader(text_);
    sql::TToken t;
    size_t open = std::string_view::npos, close = std::string_view::npos;
    bool inside = false;
    std::string verb;
    while (reader.Next(t)) {
      const std::string_view bytes = Slice(t);
      if (t.kind == sql::TTokenKind::kKeptComment) {
        if (bytes.starts_with("/*!") || bytes.starts_with("/*M!")) {
          if (open != std::string_view::npos) return;  // more than one
          open = t.begin;
          inside = true;
          // Read whole (as one token), its first word follows the version.
          std::string_view inner = bytes.substr(bytes.find('!') + 1);
          while (!inner.empty() && std::isdigit(static_cast<unsigned char>(inner[0]))) {
            inner.remove_prefix(1);
          }
          if (inner.ends_with("*/")) {
            verb = FirstWordOf(inner);
            inside = false;
            close = t.end;
          }
        } else if (bytes == "*/" && inside) {
          inside = false;
          close = t.end;
        }
      } else if (t.kind == sql::TTokenKind::kCode && inside && verb.empty()) {
        verb = FirstWordOf(bytes);
      } else if (!inside &&
                 (t.kind == sql::TTokenKind::kLiteral || t.kind == sql::TTokenKind::kQuotedName ||
                  (t.kind == sql::TTokenKind::kCode && !IsBlankLine(bytes)))) {
        return;
      }
    }
    if (close == std::string_view::npos) return;
    if (verb != "SELECT" && verb != "SHOW" && verb != "VALUES" && verb != "WITH") return;
    Add(lines_.LineOf(open), TSeverity::kWarning,
        "the statement is only an executable comment " + Quote(text_.substr(open, close - open)) +
            " that returns rows: MariaDB's driver takes it for a comment and leaves the rows "
            "unread, and every later statement fails \"Commands out of sync\" (write the " +
            verb + " without the comment around it)");
  }

  // The first word of `code` after blanks, upper case.
  static std::string FirstWordOf(std::string_view code) {
    const size_t b = code.find_first_not_of(" \t\r\n\f\v(");
    if (b == std::string_view::npos) return "";
    size_t e = b;
    while (e < code.size() && sql::IsWordByte(code[e])) ++e;
    std::string word(code.substr(b, e - b));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return word;
  }

  // The SQLite driver counts the '?' of comments as parameter markers too.
  void MarkerInComment(const sql::TToken& t) {
    const void* q = std::memchr(text_.data() + t.begin, '?', t.end - t.begin);
    if (q == nullptr) return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - text_.data());
    Add(lines_.LineOf(at), TSeverity::kWarning,
        "'?' in a comment: the SQLite driver counts it as a parameter marker all the same, and "
        "the statement fails (\"parameter marker count incorrect\")");
  }

  std::string_view Slice(const sql::TToken& t) const {
    return text_.substr(t.begin, t.end - t.begin);
  }

  // The statement's first word in code, upper case.
  std::string FirstWord() const {
    sql::TSqlReader reader = Reader(text_);
    sql::TToken t;
    while (reader.Next(t)) {
      if (t.kind != sql::TTokenKind::kCode) {
        if (t.kind == sql::TTokenKind::kComment || t.kind == sql::TTokenKind::kLineBreak) continue;
        return "";
      }
      const std::string word = FirstWordOf(Slice(t));
      if (!word.empty()) return word;
    }
    return "";
  }

  // True when `word` (upper case) is a word of the statement's code.
  bool HasCodeWord(std::string_view word) const {
    sql::TSqlReader reader = Reader(text_);
    sql::TToken t;
    while (reader.Next(t)) {
      if (t.kind != sql::TTokenKind::kCode) continue;
      if (sql::HasWord(Slice(t), word)) return true;
    }
    return false;
  }

  // A ';' of the dialect with more of the statement after it: the driver
  // gets two statements (or a body holding ';') as one text.
  void SeveralStatements(size_t at) {
    const size_t line = lines_.LineOf(at);
    switch (dialect_) {
      case sql::TDialect::kMysql:
        if (facts_.multi_statements) return;
        Add(line, TSeverity::kWarning,
            "a ';' inside the statement (several statements, or a trigger or procedure body): "
            "MariaDB/MySQL's driver needs OPTION=67108864 in the connection string for it "
            "(without it, MariaDB Connector/ODBC 3.1 was seen to crash the run)");
        return;
      case sql::TDialect::kSqlite:
        Add(line, TSeverity::kWarning,
            "two statements in one statement text: the SQLite driver refuses it (\"only one SQL "
            "statement allowed\"); give each statement its own line");
        return;
      case sql::TDialect::kPostgres:
        Add(line, TSeverity::kNote,
            "two statements in one statement text: PostgreSQL runs them as one implicit "
            "transaction (both or neither)");
        return;
      default:
        Add(line, TSeverity::kNote,
            "two statements in one statement text: the driver gets them together");
        return;
    }
  }

  // Client commands that their clients read only at the start of a line
  // (GO, DELIMITER, dot-commands, sqlcmd's), on the statement's later lines.
  void LineCommands(const std::vector<bool>& in_code) {
    if (dialect_ == sql::TDialect::kPostgres) return;  // psql's are read anywhere, above
    for (size_t k = 1; k < lines_.starts.size(); ++k) {
      if (!in_code[k]) continue;
      const size_t begin = lines_.starts[k];
      const size_t end = k + 1 < lines_.starts.size() ? lines_.starts[k + 1] : text_.size();
      const std::string_view line = text_.substr(begin, end - begin);
      sql::TSqlReader reader = Reader(line);
      sql::TToken t;
      if (!reader.Next(t)) continue;
      if (t.kind == sql::TTokenKind::kClientCommand) {
        Add(lines_.first_line + k, TSeverity::kWarning,
            "client command " + Quote(line.substr(t.begin, t.end - t.begin)) +
                " is not SQL: the driver gets it as statement text");
      } else if (t.kind == sql::TTokenKind::kStatementEnd &&
                 dialect_ == sql::TDialect::kSqlServer) {
        Add(lines_.first_line + k, TSeverity::kWarning,
            "GO is sqlcmd's batch separator, not T-SQL: the driver gets it as statement text");
      }
    }
  }

  // The comment, literal or quoted name that holds `at`, or null.
  const sql::TToken* OpaqueAt(size_t at) const {
    auto it = std::upper_bound(opaque_.begin(), opaque_.end(), at,
                               [](size_t a, const sql::TToken& t) { return a < t.begin; });
    if (it == opaque_.begin()) return nullptr;
    const sql::TToken& t = *(it - 1);
    return at < t.end ? &t : nullptr;
  }

  // True where `at` lies in the dollar-quoted body of a routine.
  bool InBody(size_t at) const {
    return std::any_of(bodies_.begin(), bodies_.end(),
                       [&](const auto& b) { return at >= b.first && at < b.second; });
  }

  // "comment" or "literal" when the dialect reads `at` as part of one.
  const char* InOpaque(size_t at) const {
    const sql::TToken* t = OpaqueAt(at);
    if (t == nullptr) return nullptr;
    if (t->kind == sql::TTokenKind::kComment) return "comment";
    return t->kind == sql::TTokenKind::kQuotedName ? "quoted name" : "literal";
  }

  // The end of the line that holds `at`, at most `end`.
  size_t LineEndAt(size_t at, size_t end) const {
    auto it = std::upper_bound(lines_.starts.begin(), lines_.starts.end(), at);
    return it == lines_.starts.end() ? end : std::min(end, *it);
  }

  void Join(size_t at) {
    size_t from = at, to = at;
    while (from > 0 && at - from < kMaxQuote / 2 && sql::IsWordByte(text_[from - 1])) --from;
    while (to < text_.size() && to - at < kMaxQuote / 2 && sql::IsWordByte(text_[to])) ++to;
    Add(lines_.LineOf(at), TSeverity::kWarning,
        "line joined to the one before without a blank: the database gets " +
            Quote(text_.substr(from, to - from)));
  }

  // Markers, as the run's rewrite finds them: every ', " and ` toggles its
  // one quote flag; the findings are checked against the rewrite itself.
  void Markers() {
    if (std::memchr(text_.data(), ':', text_.size()) == nullptr) return;
    const TMarkerScan scan = RewriteParamMarkers(text_);
    if (scan.text == text_) return;
    std::vector<TFinding> found;
    std::string expected;
    int markers = 0;
    bool quoted = false;
    size_t i = 0;
    const size_t n = text_.size();
    while (i < n) {
      // Up to the next quote or colon, the text is the rewrite's as it stands.
      const size_t next = static_cast<size_t>(
          sql::FindAny<'\'', '"', '`', ':'>(text_.data() + i, text_.data() + n) - text_.data());
      expected.append(text_.substr(i, next - i));
      i = next;
      if (i == n) break;
      const char c = text_[i];
      if (c == '\'' || c == '"' || c == '`') {
        quoted = !quoted;
      } else if (c == ':' && !quoted) {
        size_t run = i;
        while (run < n && text_[run] == ':') ++run;
        const size_t colons = run - i;
        if (colons >= 2) {
          const size_t pairs = colons / 2;
          expected.append(pairs, ':');
          std::string written(pairs * 2, ':');
          // A lone "::" is most likely a PostgreSQL cast meant as written.
          // (A type's name begins with a letter, "_" or a quote; "[1::2]" is
          // a slice meant as "[1:2]".)
          // In a routine's body the pair is text that convert doubled, not a cast.
          const bool cast = pairs == 1 && colons == 2 && dialect_ == sql::TDialect::kPostgres &&
                            run < n && TypeNameStart(text_[run]) && !InBody(i);
          found.push_back(
              TFinding{lines_.LineOf(i), number_, cast ? TSeverity::kWarning : TSeverity::kNote,
                       "'" + written + "' is sent as '" + std::string(pairs, ':') + "'" +
                           (cast ? " (a PostgreSQL cast is written '::::')" : "")});
          i += pairs * 2;
          if (colons % 2 == 0) continue;
        }
        // A marker: the name runs to a blank, CR, LF, ",", ";" or ")" outside quotes.
        size_t j = i + 1;
        for (; j < n; ++j) {
          char d = text_[j];
          if (d == '\'' || d == '"' || d == '`') {
            quoted = !quoted;
          } else if (!quoted &&
                     (d == ' ' || d == '\r' || d == '\n' || d == ',' || d == ';' || d == ')')) {
            break;
          }
        }
        ++markers;
        expected += '?';
        // A name in the SQL itself may be meant as a parameter; anything
        // else (PL/pgSQL's :=, 10:30, a ':' in a comment) surely was not.
        const char first = i + 1 < n ? text_[i + 1] : ' ';
        const bool name =
            (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_';
        const char* where = InOpaque(i);
        found.push_back(TFinding{
            lines_.LineOf(i), number_, name && !where ? TSeverity::kNote : TSeverity::kWarning,
            Quote(text_.substr(i, j - i)) +
                (where ? std::string(" in a ") + where : std::string()) +
                " is a parameter marker: it is sent as '?' with the value NULL (write '::' for a "
                "':')"});
        i = j;
        continue;
      }
      expected += c;
      ++i;
    }
    if (expected != scan.text || markers != scan.parameters) {
      // Never expected; the rewrite is the authority.
      Add(lines_.first_line, TSeverity::kNote,
          std::to_string(scan.parameters) + " parameter marker(s): the database gets " +
              Quote(scan.text));
      return;
    }
    int shown = 0;
    for (TFinding& f : found) {
      if (shown++ < kMaxMarkerFindings) out_.push_back(std::move(f));
    }
    if (found.size() > static_cast<size_t>(kMaxMarkerFindings)) {
      Add(lines_.first_line, TSeverity::kNote,
          std::to_string(found.size() - kMaxMarkerFindings) + " more marker finding(s) not shown");
    }
  }

  std::vector<TFinding>& out_;
  sql::TDialect dialect_;
  const TTextFacts& facts_;
  bool rare_ = true;                                // the statement holds a NUL, a 'J' or a '?'
  std::vector<sql::TToken>& opaque_;                // comments, literals, quoted names, in order
  std::vector<bool>& in_code_;                      // per line: its start lies in code
  std::vector<std::pair<size_t, size_t>>& bodies_;  // routine bodies: begin, end
  size_t number_;
  std::string_view text_;
  const TStatementLines& lines_;
  const TReading& reading_;
};

// The settings that the job's statements leave, which move where the
// server ends the literals of the statements after them, followed from one
// statement to the next as the server takes them.
class TSessionFollow {
 public:
  explicit TSessionFollow(sql::TDialect dialect) : dialect_(dialect) {}
  const TReading& Reading() const { return reading_; }

  void Follow(std::string_view statement, size_t line, size_t number, std::vector<TFinding>& out) {
    TSettingChange change;
    if (dialect_ == sql::TDialect::kPostgres) {
      change = postgres_.Follow(statement);
      reading_.standard_strings = postgres_.StandardStrings();
    } else if (dialect_ == sql::TDialect::kMysql) {
      change = mysql_.Follow(statement);
      reading_.backslash_escapes = !mysql_.NoBackslashEscapes();
      reading_.ansi_quotes = mysql_.AnsiQuotes();
    } else {
      return;
    }
    if (!change.refused.empty()) {
      out.push_back(TFinding{line, number, TSeverity::kWarning,
                             change.refused +
                                 ": check cannot know how the server reads the literals of the "
                                 "statements after it (they are read as before)"});
    }
    const std::string& charset = change.charset;
    if (charset.empty()) return;
    const bool utf8 = charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4";
    if (change.charset_conditional && utf8) return;
    out.push_back(TFinding{
        line, number, TSeverity::kWarning,
        "SET NAMES " + charset + ": MariaDB's ODBC driver " +
            (change.charset_conditional
                 ? ""
                 : "refuses it (\"SQL command SET NAMES is not allowed\") and ") +
            "keeps its own character set for the session, so the routines and views the job "
            "creates record another character set than the client's run would" +
            (utf8 ? "; written /*!40101 SET NAMES " + charset + " */ the driver passes it on"
                  : "; name it in the connection string instead (CHARSET=" + charset + ")")});
  }

 private:
  sql::TDialect dialect_;
  TPostgresSession postgres_;
  TMysqlSession mysql_;
  TReading reading_;
};

// The statements that give a DEFINER= (mariadb-dump writes one into every
// view, trigger, routine and event, most inside /*!50013 ... */), read
// with the dialect's reader so that one in a literal or a comment does not
// count; one note names them after the last statement.
class TDefiners {
 public:
  void Read(std::string_view text, size_t number, sql::TDialect dialect) {
    if (dialect != sql::TDialect::kMysql) return;
    // Most statements hold no such word: one look tells.
    if (text.find("EFINER") == std::string_view::npos &&
        text.find("efiner") == std::string_view::npos) {
      return;
    }
    sql::TSqlReader reader(dialect, text);
    sql::TToken t;
    bool word_before = false;  // "DEFINER" ended the code before, '=' may follow
    while (reader.Next(t)) {
      if (t.kind == sql::TTokenKind::kLineBreak) continue;
      const bool code = t.kind == sql::TTokenKind::kCode ||
                        (t.kind == sql::TTokenKind::kKeptComment && t.end - t.begin > 4);
      if (!code) {
        word_before = false;
        continue;
      }
      const std::string_view bytes = text.substr(t.begin, t.end - t.begin);
      for (size_t at = word_before ? 0 : Word(bytes, 0); at != std::string_view::npos;
           at = Word(bytes, at)) {
        const size_t equals = bytes.find_first_not_of(" \t\r\f\v", at);
        if (equals == std::string_view::npos) {
          word_before = true;
          break;
        }
        word_before = false;
        if (bytes[equals] != '=') continue;
        Found(number, text, t.begin + equals + 1);
        return;  // one a statement
      }
    }
  }

  void Report(const TFindingSink& report) const {
    if (count_ == 0) return;
    std::string which;
    for (size_t k = 0; k < numbers_.size(); ++k) {
      which += k == 0 ? "" : k + 1 == numbers_.size() && count_ == numbers_.size() ? " and " : ", ";
      which += std::to_string(numbers_[k]);
    }
    if (count_ > numbers_.size()) {
      which += " and " + std::to_string(count_ - numbers_.size()) + " more";
    }
    report(TFinding{0, 0, TSeverity::kNote,
                    std::string(count_ == 1 ? "statement " : "statements ") + which +
                        (count_ == 1 ? " gives " : " give ") + "a DEFINER (" + first_ +
                        "), as mariadb-dump writes it: unless the job's user is that account, "
                        "the server runs " +
                        (count_ == 1 ? "it" : "them") +
                        " only for a user with the SET USER privilege (SUPER before MariaDB "
                        "10.5.2; MySQL: SET_USER_ID or SET_ANY_DEFINER), and otherwise fails "
                        "with \"Access denied; you need (at least one of) the SUPER, SET USER "
                        "privilege(s) for this operation\""});
  }

 private:
  static constexpr size_t kNamed = 10;

  // The offset just past the next word DEFINER in `code` at or after
  // `from`, or npos.
  static size_t Word(std::string_view code, size_t from) {
    constexpr std::string_view kWord = "DEFINER";
    for (size_t i = from; i + kWord.size() <= code.size(); ++i) {
      if ((i > 0 && sql::IsWordByte(code[i - 1])) ||
          (i + kWord.size() < code.size() && sql::IsWordByte(code[i + kWord.size()]))) {
        continue;
      }
      if (std::equal(
              kWord.begin(), kWord.end(), code.begin() + static_cast<std::ptrdiff_t>(i),
              [](char w, char c) { return w == std::toupper(static_cast<unsigned char>(c)); })) {
        return i + kWord.size();
      }
    }
    return std::string_view::npos;
  }

  void Found(size_t number, std::string_view text, size_t value) {
    const size_t b = std::min(text.find_first_not_of(" \t\r\n", value), text.size());
    size_t e = b;
    while (e < text.size() && e - b < kMaxQuote &&
           !std::isspace(static_cast<unsigned char>(text[e])) && text.compare(e, 2, "*/") != 0) {
      ++e;
    }
    const std::string definer(text.substr(b, e - b));
    // The user who runs the statement: no privilege is needed for that.
    std::string upper = definer;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CURRENT_USER" || upper == "CURRENT_USER()") return;
    if (count_++ == 0) first_ = "DEFINER=" + definer;
    if (numbers_.size() < kNamed) numbers_.push_back(number);
  }

  size_t count_ = 0;
  std::vector<size_t> numbers_;  // the first kNamed
  std::string first_;
};

// The UTF-8 sequence at s[0], a byte of 0x80 or more, of which `n` bytes
// are at hand: its length when it is whole and valid, 0 when it is not
// valid, -1 when the bytes at hand cannot tell.
int Utf8Sequence(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  const size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
  if (len == 0) return 0;
  for (size_t k = 1; k < len && k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  if (n < len) return -1;
  const unsigned char c1 = s[1];
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return static_cast<int>(len);
}

// The first byte of 0x80 or more in [from, to), or `to`; sixteen at a time.
const unsigned char* FindHighByte(const unsigned char* from, const unsigned char* to) {
  while (to - from >= 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
  while (from < to && *from < 0x80) ++from;
  return from;
}

// The facts of the file's raw bytes, gathered as they pass by in pieces of
// any size on their way to the run's reader: the byte-order mark, the first
// Ctrl-Z and what follows it, the first non-ASCII byte, the first byte that
// breaks UTF-8 (a sequence cut by the end of the file breaks it too). Lines
// are counted by line feeds, 1-based.
class TRawScan {
 public:
  void Add(const char* data, size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    for (size_t k = 0; size_ + k < 3 && k < size; ++k) head_[size_ + k] = s[k];
    if (!ctrl_z_) CtrlZ(s, size);
    if (ctrl_z_ && !text_after_ctrl_z_) TextAfterCtrlZ(s, size);
    if (!invalid_) Utf8(s, size);
    lines_ += CountLineFeeds(s, s + size);
    size_ += size;
  }

  void Finish() {
    if (!invalid_ && carry_size_ > 0) invalid_ = carry_line_;
    carry_size_ = 0;
  }

  bool ByteOrderMark() const { return size_ >= 3 && std::memcmp(head_, "\xEF\xBB\xBF", 3) == 0; }
  // "FF FE" or "FE FF": UTF-16's byte-order mark, little- or big-endian.
  const char* Utf16Mark() const {
    if (size_ < 2) return nullptr;
    if (head_[0] == 0xFF && head_[1] == 0xFE) return "FF FE, little-endian";
    if (head_[0] == 0xFE && head_[1] == 0xFF) return "FE FF, big-endian";
    return nullptr;
  }
  size_t size_ = 0;
  std::optional<size_t> ctrl_z_;  // its offset
  size_t ctrl_z_line_ = 0;
  bool text_after_ctrl_z_ = false;    // a byte other than a blank or line end after it
  std::optional<size_t> first_high_;  // the line of the first byte of 0x80 or more
  std::optional<size_t> invalid_;     // the line of the first byte that breaks UTF-8

 private:
  size_t LineAt(const unsigned char* s, size_t k) const {
    return lines_ + 1 + CountLineFeeds(s, s + k);
  }

  void CtrlZ(const unsigned char* s, size_t size) {
    const void* z = std::memchr(s, 26, size);
    if (z == nullptr) return;
    const size_t k = static_cast<size_t>(static_cast<const unsigned char*>(z) - s);
    ctrl_z_ = size_ + k;
    ctrl_z_line_ = LineAt(s, k);
  }

  void TextAfterCtrlZ(const unsigned char* s, size_t size) {
    size_t k = *ctrl_z_ >= size_ ? *ctrl_z_ - size_ + 1 : 0;
    for (; k < size; ++k) {
      if (s[k] != ' ' && s[k] != '\t' && s[k] != '\r' && s[k] != '\n') {
        text_after_ctrl_z_ = true;
        return;
      }
    }
  }

  void Utf8(const unsigned char* s, size_t size) {
    size_t k = 0;
    if (carry_size_ > 0) {
      // A sequence that the last piece cut: its bytes at hand, and this
      // piece's first ones.
      unsigned char joined[8];
      std::memcpy(joined, carry_, carry_size_);
      const size_t more = std::min<size_t>(size, 4);
      std::memcpy(joined + carry_size_, s, more);
      const int len = Utf8Sequence(joined, carry_size_ + more);
      if (len == 0) {
        invalid_ = carry_line_;
        return;
      }
      if (len < 0) {
        std::memcpy(carry_, joined, carry_size_ + more);
        carry_size_ += more;
        return;
      }
      k = static_cast<size_t>(len) - carry_size_;
      carry_size_ = 0;
    }
    const unsigned char* const end = s + size;
    for (const unsigned char* p = s + k;;) {
      p = FindHighByte(p, end);
      if (p == end) return;
      if (!first_high_) first_high_ = LineAt(s, static_cast<size_t>(p - s));
      const int len = Utf8Sequence(p, static_cast<size_t>(end - p));
      if (len == 0) {
        invalid_ = LineAt(s, static_cast<size_t>(p - s));
        return;
      }
      if (len < 0) {
        carry_size_ = static_cast<size_t>(end - p);
        std::memcpy(carry_, p, carry_size_);
        carry_line_ = LineAt(s, static_cast<size_t>(p - s));
        return;
      }
      p += len;
    }
  }

  unsigned char head_[3] = {};
  size_t lines_ = 0;  // line feeds before the current piece
  unsigned char carry_[8] = {};
  size_t carry_size_ = 0;
  size_t carry_line_ = 0;
};

// True when the first byte that breaks UTF-8 on the file's line `line` of
// `statement` lies inside one of its literals (`opaque`, in order).
bool InvalidInLiteral(std::string_view statement, const TStatementLines& lines, size_t line,
                      const std::vector<sql::TToken>& opaque) {
  if (line < lines.first_line || line > lines.LastLine()) return false;
  const auto* const s = reinterpret_cast<const unsigned char*>(statement.data());
  const unsigned char* const end = s + statement.size();
  for (const unsigned char* p = s + lines.starts[line - lines.first_line];;) {
    p = FindHighByte(p, end);
    if (p == end) return false;
    const int len = Utf8Sequence(p, static_cast<size_t>(end - p));
    if (len > 0) {
      p += len;
      continue;
    }
    const size_t at = static_cast<size_t>(p - s);
    auto it = std::upper_bound(opaque.begin(), opaque.end(), at,
                               [](size_t a, const sql::TToken& t) { return a < t.begin; });
    if (it == opaque.begin()) return false;
    --it;
    return at < it->end && it->kind == sql::TTokenKind::kLiteral;
  }
}

// A source whose bytes are shown to a TRawScan as they are read.
class TScannedSource final : public TByteSource {
 public:
  TScannedSource(TByteSource& source, TRawScan& scan) : source_(source), scan_(scan) {}
  size_t Read(char* buffer, size_t size) override {
    const size_t got = source_.Read(buffer, size);
    scan_.Add(buffer, got);
    return got;
  }
  std::uint64_t Remaining() const override { return source_.Remaining(); }

 private:
  TByteSource& source_;
  TRawScan& scan_;
};

// `marked`: the file began with the UTF-8 byte-order mark, which makes the
// run read it as UTF-8 whatever its character set.
void CheckEncoding(const TRawScan& raw, bool marked, const TTextFacts& text,
                   const TFindingSink& report) {
  if (marked) {
    if (raw.invalid_) {
      report(TFinding{*raw.invalid_, 0, TSeverity::kWarning,
                      "text that is not UTF-8 after a UTF-8 byte-order mark, which makes "
                      "the run read the file as UTF-8: the database receives garbled text"});
    }
    return;
  }
  if (!raw.first_high_) return;
  if (text.run_reads_utf8 && raw.invalid_) {
    report(TFinding{*raw.invalid_, 0, TSeverity::kWarning,
                    "text that is not UTF-8, while the run hands it on as UTF-8: the "
                    "database receives garbled text (write the file in UTF-8)"});
  } else if (!text.run_reads_utf8 && !raw.invalid_) {
    report(TFinding{*raw.first_high_, 0, TSeverity::kWarning,
                    "text in UTF-8, while the run reads it as " + text.charset +
                        ": the database receives garbled text (write the file in " + text.charset +
                        ", or save it with a UTF-8 byte-order mark, which makes the run "
                        "read it as UTF-8)"});
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasWord(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(needle) != std::string::npos;
}

std::string ValueOf(const TAttribute& a) {
  return a.quote ? Unescape(a.inner, a.quote) : std::string(a.value);
}

std::string Trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool IsAbsolutePath(std::string_view p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) ||
         (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'));
}

// The library that the driver manager lists for the driver `name`; "" when
// it lists none.
std::string LibraryOf(const TDriverFacts& facts, std::string_view name) {
  for (const auto& [driver, library] : facts.libraries) {
    if (Lower(driver) == Lower(name)) return library;
  }
  return "";
}

using TWarn = std::function<void(std::string)>;

// The keywords of `odbc`, the string as the driver `driver` (its name, or
// a library's path) gets it, that the driver does not read.
void CheckDriverKeywords(std::string_view odbc, const std::string& driver,
                         const std::string& library, const TWarn& warn) {
  const std::optional<TKeywordDriver> known = KeywordDriverOf(driver, library);
  if (!known) return;
  for (const TAttribute& a : SplitAttributes(odbc, "{")) {
    const std::string key = Trimmed(std::string(a.key));
    if (!a.has_equals || key.empty() || IsDriverKeyword(*known, a.key)) continue;
    if (IsDriverKeyword(*known, key)) {
      warn("'" + std::string(a.key) + "' is not a keyword of " + driver +
           ", which reads the blanks around a keyword as part of it (and ignores it): write '" +
           key + "'");
      continue;
    }
    const std::string_view near = NearestKeyword(DriverKeywords(*known), key);
    warn("'" + key + "' is not a keyword of " + driver +
         (near.empty() ? std::string(": the driver ignores it")
                       : "; did you mean '" + std::string(near) + "'?"));
  }
}

// The keywords of `ado`, a SQL Server provider's string, that neither the
// provider's mapping nor the driver it maps to (`driver`) reads. The
// mapping hands every keyword it does not know to the driver as it stands:
// where the driver's keywords are not kept, only a slip of the keyboard on
// one of the provider's own is told.
void CheckProviderKeywords(std::string_view ado, const std::string& driver,
                           const std::string& library, const TWarn& warn) {
  const std::vector<std::string_view> provider = SqlServerProviderKeywords();
  const std::optional<TKeywordDriver> known = KeywordDriverOf(driver, library);
  for (const TAttribute& a : SplitAttributes(ado, "\"'")) {
    const std::string key = Trimmed(std::string(a.key));
    if (!a.has_equals || key.empty() || IsKeywordOf(provider, key) ||
        (known && IsDriverKeyword(*known, key))) {
      continue;
    }
    std::string_view near = NearestKeyword(provider, key);
    if (near.empty() && known) near = NearestKeyword(DriverKeywords(*known), key);
    if (near.empty() && !known) continue;
    warn("'" + key + "' is not a keyword of the SQL Server provider" +
         (known ? " nor of " + driver + " (the run hands it to " + driver +
                      " as it stands, which ignores it)"
                : ": the run hands it to " + driver + " as it stands") +
         (near.empty() ? std::string() : "; did you mean '" + std::string(near) + "'?"));
  }
}

}  // namespace

std::string FormatFinding(std::string_view file, const TFinding& f) {
  std::string out(file);
  out += ':';
  if (f.line) out += std::to_string(f.line) + ":";
  out += ' ';
  if (f.statement) out += "statement " + std::to_string(f.statement) + ": ";
  out += SeverityName(f.severity);
  out += ": ";
  out += f.message;
  return out;
}

void CheckStatements(const TOpenSource& open, sql::TDialect dialect, const TTextFacts& text,
                     const TFindingSink& report) {
  // A first pass looks at the raw bytes, for what the findings need of the
  // whole file before its first statement (its encoding, a Ctrl-Z, whether
  // any line holds a ';'); the second makes the statements exactly as the
  // run does, one at a time, so that no more than one is ever held.
  bool marked = false;
  bool any_statement = false;
  TRawScan raw;
  {
    std::unique_ptr<TByteSource> file = open();
    TScannedSource source(*file, raw);
    TTextReader reader(source);
    marked = reader.Utf8();
    std::string line;
    while (!any_statement && !reader.Eof()) {
      reader.ReadLine(line);
      any_statement = std::memchr(line.data(), ';', line.size()) != nullptr;
    }
    // The rest is only scanned, what the run does not read after a Ctrl-Z too.
    std::vector<char> rest(1 << 16);
    while (source.Read(rest.data(), rest.size()) > 0) {
    }
    raw.Finish();
  }

  if (const char* mark = raw.Utf16Mark()) {
    // Every statement the run makes of it is garbage: nothing else to say.
    report(TFinding{1, 0, TSeverity::kError,
                    std::string("the file is UTF-16 (the byte-order mark ") + mark +
                        ", which SQL Server Management Studio writes when it saves as "
                        "\"Unicode\"): the run reads bytes, not UTF-16, and no statement runs as "
                        "written; save it as UTF-8 (korvelin-job convert decodes it)"});
    return;
  }
  if (raw.ByteOrderMark()) {
    if (marked) {
      report(TFinding{1, 0, TSeverity::kNote,
                      "the UTF-8 byte-order mark is dropped, and the file is read as UTF-8"});
    } else {
      report(TFinding{1, any_statement ? size_t{1} : size_t{0}, TSeverity::kWarning,
                      "a UTF-8 byte-order mark: it becomes part of statement 1, before "
                      "its first word (save the file without it)"});
    }
  }
  if (raw.ctrl_z_ && raw.text_after_ctrl_z_) {
    report(TFinding{raw.ctrl_z_line_, 0, TSeverity::kWarning,
                    "a Ctrl-Z byte ends the input here: the " +
                        std::to_string(raw.size_ - *raw.ctrl_z_ - 1) +
                        " byte(s) after it are not read"});
  }
  // Bytes that are not UTF-8 inside a MySQL literal are most likely a
  // dump's binary data (mariadb-dump writes a BLOB's bytes as they are),
  // which the run hands on unchanged: what they are is told at their
  // statement.
  size_t binary_line = 0;  // 0: none
  if (dialect == sql::TDialect::kMysql && !marked && text.run_reads_utf8 && raw.invalid_) {
    binary_line = *raw.invalid_;
  } else {
    CheckEncoding(raw, marked, text, report);
  }
  const auto not_utf8 = [&](bool in_literal, size_t statement) {
    if (!in_literal) {
      CheckEncoding(raw, marked, text, report);
    } else {
      report(TFinding{binary_line, statement, TSeverity::kNote,
                      "bytes that are not UTF-8 in a literal: the run hands them on unchanged "
                      "(binary data, as a dump writes a BLOB's bytes, arrives as it is; text in "
                      "another character set would arrive garbled)"});
    }
    binary_line = 0;
  };

  std::unique_ptr<TByteSource> file = open();
  TTextReader reader(*file);
  size_t line_number = 0;
  std::string statement;
  TStatementLines lines;
  TStatementCheck::TScratch scratch;
  std::vector<TFinding> found;
  TSessionFollow session(dialect);
  TDefiners definers;
  size_t s = 0;
  for (; ReadStatement(reader, statement, lines.starts); ++s) {
    lines.first_line = line_number + 1;
    line_number += lines.starts.size();
    TStatementCheck(found, dialect, text, s + 1, statement, lines, scratch, session.Reading())
        .Run();
    session.Follow(statement, lines.first_line, s + 1, found);
    definers.Read(statement, s + 1, dialect);
    if (binary_line != 0 && binary_line <= line_number) {
      not_utf8(InvalidInLiteral(statement, lines, binary_line, scratch.opaque), s + 1);
    }
    for (const TFinding& f : found) report(f);
    found.clear();
  }
  if (binary_line != 0) not_utf8(false, 0);
  // What follows the last statement: the lines the last call read.
  for (size_t i = 0; i < lines.starts.size(); ++i) {
    const size_t end = i + 1 < lines.starts.size() ? lines.starts[i + 1] : statement.size();
    const std::string_view line =
        std::string_view(statement).substr(lines.starts[i], end - lines.starts[i]);
    if (!IsBlankLine(line)) {
      report(TFinding{line_number + i + 1, 0, TSeverity::kWarning,
                      "text after the last line that holds a ';' is not run " + Quote(line)});
      break;
    }
  }
  definers.Report(report);
  if (s == 0) {
    report(TFinding{0, 0, TSeverity::kWarning, "no statement: no line holds a ';'"});
  }
}

std::vector<TFinding> CheckStatements(std::string_view bytes, sql::TDialect dialect,
                                      const TTextFacts& text) {
  std::vector<TFinding> out;
  CheckStatements([bytes] { return std::make_unique<TMemorySource>(bytes); }, dialect, text,
                  [&out](const TFinding& f) { out.push_back(f); });
  return out;
}

bool AllowsMultiStatements(std::string_view cs) {
  // The string as the run hands it to the driver, with the bit it adds.
  const std::optional<std::string> odbc = OdbcConnectionString(ReadRunOptions(cs).rest);
  if (!odbc) return false;
  const std::string sent = WithDriverOptions(*odbc);
  bool allowed = false;
  for (const TAttribute& a : SplitAttributes(sent, "{")) {
    const std::string key = NormalizedKey(a.key);
    if (!a.has_equals || (key != "option" && key != "options")) continue;
    const std::string value = Trimmed(ValueOf(a));
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(value.c_str(), &end, 10);
    allowed = end != value.c_str() && (bits & 67108864ull) != 0;
  }
  return allowed;
}

std::optional<sql::TDialect> DialectOfDriver(std::string_view driver) {
  if (HasWord(driver, "sqlite")) return sql::TDialect::kSqlite;
  if (HasWord(driver, "postgres") || HasWord(driver, "psqlodbc")) return sql::TDialect::kPostgres;
  if (HasWord(driver, "maria") || HasWord(driver, "mysql")) return sql::TDialect::kMysql;
  if (HasWord(driver, "sql server") || HasWord(driver, "freetds") || HasWord(driver, "tdsodbc")) {
    return sql::TDialect::kSqlServer;
  }
  return std::nullopt;
}

TConnectionCheck CheckConnection(std::string_view cs, const TDriverFacts& facts,
                                 bool readable_by_others) {
  TConnectionCheck check;
  auto add = [&](TSeverity s, std::string m) {
    check.findings.push_back(TFinding{1, 0, s, std::move(m)});
  };
  if (IsBlankLine(cs)) {
    add(TSeverity::kError,
        "no connection string: every statement fails with \"Missing Connection or "
        "ConnectionString\"");
    return check;
  }
  bool has_password = false;
  bool has_provider = false;
  std::string placeholders;  // those `korvelin-job new` wrote, still there
  for (const TAttribute& a : SplitAttributes(cs)) {
    if (a.has_equals && IsPasswordKey(a.key) && !a.value.empty()) has_password = true;
    if (a.has_equals && NormalizedKey(a.key) == "provider") has_provider = true;
    std::string value = a.has_equals ? Trimmed(ValueOf(a)) : std::string();
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    for (const char* p : {"<server>", "<database>", "<user>", "<password>"}) {
      if (value == p)
        placeholders += (placeholders.empty() ? "" : ", ") + Trimmed(std::string(a.key)) + "=" + p;
    }
  }
  if (!placeholders.empty()) {
    add(TSeverity::kError,
        "still holds the placeholders of korvelin-job new (" + placeholders +
            "): replace each with the real value, or every statement fails to connect");
  }
  // Values as the program reads them: with a Provider, ADO's quotes; the
  // ODBC string, braces only.
  for (const TAttribute& a : SplitAttributes(cs, has_provider ? "\"'{" : "{")) {
    const std::string key(Trimmed(std::string(a.key)));
    if (!a.has_equals) {
      if (!IsBlankLine(a.key)) add(TSeverity::kWarning, "'" + key + "' has no '=' and no value");
      continue;
    }
    if (a.quote && !a.closed) {
      add(TSeverity::kError, "the value of " + key + " opens a quote (" + a.quote +
                                 ") that is never closed: the rest of the line is read as that "
                                 "value");
    } else if (a.quote && !IsBlankLine(a.after_quote)) {
      add(TSeverity::kError, "text after the closing quote of " + key + "'s value cannot be read");
    }
  }
  if (const TRunOptions options = ReadRunOptions(cs); !options.error.empty()) {
    add(TSeverity::kError, options.error + ": every statement fails with this message");
  }
  if (has_password && readable_by_others) {
    add(TSeverity::kWarning,
        "cnstring.txt holds a password and other users may read it (chmod 600 cnstring.txt)");
  }

  std::string odbc;
  if (NamesSqlServerProvider(cs)) {
    check.dialect = sql::TDialect::kSqlServer;
    if (!facts.asked) {
      add(TSeverity::kWarning,
          "a SQL Server provider: the driver manager could not be asked which SQL Server driver "
          "it has");
      return check;
    }
    TSqlServerConnection mapped = MapSqlServerConnection(cs, facts.drivers);
    if (mapped.status == TSqlServerConnection::kNoDriver) {
      add(TSeverity::kError,
          "a SQL Server provider, and no SQL Server ODBC driver is installed "
          "(looked for " +
              std::string(kSqlServerDriversLookedFor) + ")");
      return check;
    }
    if (mapped.status == TSqlServerConnection::kInvalid) {
      add(TSeverity::kError, mapped.error);
      return check;
    }
    add(TSeverity::kNote, "a SQL Server provider: the run connects through the driver " +
                              *ChooseSqlServerDriver(facts.drivers) + " with " +
                              MaskPasswords(mapped.odbc));
    odbc = mapped.odbc;
  } else if (std::optional<std::string> mapped = OdbcConnectionString(cs)) {
    odbc = *mapped;
  } else {
    add(TSeverity::kError,
        "unknown Provider: every statement fails with \"Provider cannot be found. It may not be "
        "properly installed\" (known: MSDASQL and the SQL Server providers)");
    return check;
  }

  std::string driver, dsn, database;
  bool file_dsn = false;
  for (const TAttribute& a : SplitAttributes(odbc, "{")) {
    if (!a.has_equals) continue;
    const std::string key = NormalizedKey(a.key);
    if (key == "driver") driver = Trimmed(ValueOf(a));
    if (key == "dsn") dsn = Trimmed(ValueOf(a));
    if (key == "filedsn") file_dsn = true;
    if (key == "database") database = Trimmed(ValueOf(a));
  }
  std::string driver_name = driver;
  if (!driver.empty()) {
    const bool library_path = driver.find_first_of("/\\") != std::string::npos;
    if (facts.asked && !library_path &&
        std::none_of(facts.drivers.begin(), facts.drivers.end(),
                     [&](const std::string& d) { return Lower(d) == Lower(driver); })) {
      std::string known;
      for (const std::string& d : facts.drivers) known += (known.empty() ? "" : ", ") + d;
      add(TSeverity::kError, "the driver manager knows no driver named '" + driver +
                                 "' (installed: " + (known.empty() ? "none" : known) + ")");
    }
  } else if (!dsn.empty()) {
    auto it = std::find_if(facts.data_sources.begin(), facts.data_sources.end(),
                           [&](const auto& d) { return Lower(d.first) == Lower(dsn); });
    if (it != facts.data_sources.end()) {
      driver_name = it->second;
    } else if (facts.asked) {
      add(TSeverity::kError,
          "the driver manager knows no data source named '" + dsn + "' (odbc.ini)");
    }
  } else if (!file_dsn && !check.dialect) {
    add(TSeverity::kError, "names neither a Driver nor a DSN: the driver manager cannot connect");
  }
  if (!facts.asked && !check.dialect) {
    add(TSeverity::kNote, "the driver manager could not be asked for its drivers and data sources");
  }
  if (!check.dialect) check.dialect = DialectOfDriver(driver_name);
  const TWarn warn = [&](std::string m) { add(TSeverity::kWarning, std::move(m)); };
  if (NamesSqlServerProvider(cs)) {
    CheckProviderKeywords(cs, driver_name, LibraryOf(facts, driver_name), warn);
  } else if (std::optional<std::string> sent = OdbcConnectionString(ReadRunOptions(cs).rest)) {
    const bool library_path = driver_name.find_first_of("/\\") != std::string::npos;
    CheckDriverKeywords(*sent, driver_name,
                        library_path ? driver_name : LibraryOf(facts, driver_name), warn);
  }

  if (check.dialect == sql::TDialect::kSqlite && !database.empty() && !IsAbsolutePath(database) &&
      database != ":memory:" && database.rfind("file:", 0) != 0) {
    add(TSeverity::kWarning, "Database=" + database +
                                 " is a relative path: the SQLite driver resolves it against the "
                                 "working folder of the run, not the job folder (under cron: the "
                                 "home folder); give the full path");
  }
  return check;
}

}  // namespace korvelin::job
