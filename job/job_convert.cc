#include "job/job_convert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

namespace korvelin::job {
namespace {

bool NeedsSpelling(std::string_view s) {
  return s.find_first_of("\r\n\x1a") != std::string_view::npos;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A byte that cmds.txt cannot hold, as an escape inside a backslash literal.
const char* BackslashEscape(char c) {
  return c == '\n' ? "\\n" : c == '\r' ? "\\r" : "";
}

class TConverter {
 public:
  TConverter(std::string_view script, TDialect dialect, std::vector<std::string>* expected)
      : script_(script), dialect_(dialect), expected_(expected) {}

  TConversion Run() {
    TSqlReader reader(dialect_, script_);
    TToken t;
    size_t line = 1;
    result_.cmds.reserve(script_.size() + script_.size() / 16);
    while (reader.Next(t)) {
      const std::string_view bytes = script_.substr(t.begin, t.end - t.begin);
      switch (t.kind) {
        case TTokenKind::kStatementEnd:
          Flush(reader.Facts(), t, bytes);
          break;
        case TTokenKind::kClientCommand:
          ClientCommand(bytes, line);
          break;
        case TTokenKind::kCopyData:
          CopyRows(bytes, line);
          break;
        default:
          if (!pending_content_ && t.kind != TTokenKind::kLineBreak &&
              !(t.kind == TTokenKind::kCode &&
                bytes.find_first_not_of(" \t\r\f\v") == std::string_view::npos)) {
            pending_line_ = line;
            pending_content_ = true;
          }
          pending_.push_back(TPending{t, line});
          break;
      }
      if (t.kind == TTokenKind::kLineBreak) {
        ++line;
      } else if (t.kind != TTokenKind::kCode) {
        line += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      }
    }
    TToken none;
    none.kind = TTokenKind::kCode;
    Flush(reader.Facts(), none, {});
    if (copy_) {
      Add(copy_->line, TSeverity::kError, "COPY ... FROM stdin without its rows: left out");
    }
    return std::move(result_);
  }

 private:
  struct TPending {
    TToken token;
    size_t line;
  };
  struct TCopy {
    std::string table, columns;
    size_t line = 0;
  };

  void Add(size_t line, TSeverity severity, std::string message) {
    result_.findings.push_back(TFinding{line, 0, severity, std::move(message)});
    if (severity == TSeverity::kError) result_.failed = true;
  }

  void ClientCommand(std::string_view bytes, size_t line) {
    std::string_view text = bytes;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (dialect_ == TDialect::kMysql && Lower(text.substr(0, 9)) == "delimiter") return;
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    Add(line, TSeverity::kError,
        "client command '" + std::string(text.substr(0, 60)) +
            "' cannot go through ODBC: left out");
  }

  // A literal that holds a byte cmds.txt cannot hold, spelled without it;
  // nullopt when the dialect has no way.
  std::optional<std::string> Spell(const TToken& t, std::string_view bytes) {
    if (t.kind != TTokenKind::kLiteral) return std::nullopt;
    switch (dialect_) {
      case TDialect::kMysql: {
        std::string out;
        for (char c : bytes) {
          if (c == '\x1a') {
            out += "\\Z";
          } else if (c == '\n' || c == '\r') {
            out += BackslashEscape(c);
          } else {
            out += c;
          }
        }
        return out;
      }
      case TDialect::kPostgres: {
        if (t.prefix == 'E') {
          std::string out;
          for (char c : bytes) {
            if (c == '\x1a') {
              out += "\\032";
            } else if (c == '\n' || c == '\r') {
              out += BackslashEscape(c);
            } else {
              out += c;
            }
          }
          return out;
        }
        std::string value;
        if (t.quote == '$') {
          value.assign(bytes.substr(t.tag_size, bytes.size() - 2 * t.tag_size));
        } else if (t.prefix == 0 && t.quote == '\'') {
          std::string_view inner = bytes.substr(1, bytes.size() - 2);
          for (size_t i = 0; i < inner.size(); ++i) {
            value += inner[i];
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
          }
        } else {
          return std::nullopt;
        }
        return "E'" + PostgresEscaped(value) + "'";
      }
      case TDialect::kSqlite:
      case TDialect::kSqlServer: {
        if (t.quote != '\'' || (t.prefix != 0 && t.prefix != 'N')) return std::nullopt;
        const bool sqlite = dialect_ == TDialect::kSqlite;
        const std::string open = t.prefix == 'N' ? "N'" : "'";
        const std::string join = sqlite ? " || " : " + ";
        const std::string chr = sqlite ? "char(" : t.prefix == 'N' ? "NCHAR(" : "CHAR(";
        std::string_view inner = bytes.substr(open.size(), bytes.size() - open.size() - 1);
        // Pieces of text and the codes between them; empty pieces are left out.
        std::vector<std::string> parts;
        std::string piece = open;
        for (char c : inner) {
          if (c == '\n' || c == '\r' || c == '\x1a') {
            if (piece != open) parts.push_back(piece + "'");
            parts.push_back(chr + std::to_string(static_cast<int>(c)) + ")");
            piece = open;
          } else {
            piece += c;
          }
        }
        if (piece != open) parts.push_back(piece + "'");
        std::string out = "(";
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? join : "") + parts[i];
        return out + ")";
      }
      case TDialect::kAnsi:
        return std::nullopt;
    }
    return std::nullopt;
  }

  static std::string PostgresEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "''";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\x1a':
          out += "\\032";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  // Appends the tokens of `text` read as code: comments dropped, line breaks
  // as blanks, literals spelled where needed. False when something in it
  // cannot be carried (reported).
  bool AppendCode(std::string& out, const TToken& t, std::string_view bytes, size_t line,
                  size_t& spelled) {
    switch (t.kind) {
      case TTokenKind::kLineBreak:
        out += ' ';
        return true;
      case TTokenKind::kComment:
        if (!out.empty() && !IsBlank(out.back())) out += ' ';
        return true;
      case TTokenKind::kCode:
        if (std::memchr(bytes.data(), '\r', bytes.size()) == nullptr) {
          out.append(bytes);
          return true;
        }
        for (char c : bytes) {
          if (c != '\r') out += c;
        }
        return true;
      case TTokenKind::kKeptComment:
      case TTokenKind::kClientCommand:
      case TTokenKind::kCopyData:
        for (char c : bytes) {
          if (c == '\n') {
            out += ' ';
          } else if (c != '\r') {
            out += c;
          }
        }
        return true;
      case TTokenKind::kStatementEnd:
        out.append(bytes);
        return true;
      case TTokenKind::kLiteral:
      case TTokenKind::kQuotedName:
        break;
    }
    if (!t.closed) {
      Add(line, TSeverity::kError,
          std::string(t.kind == TTokenKind::kQuotedName ? "quoted name" : "literal") +
              " never closed: statement left out");
      return false;
    }
    if (t.body) return AppendBody(out, t, bytes, line, spelled);
    if (!NeedsSpelling(bytes)) {
      out.append(bytes);
      return true;
    }
    if (std::optional<std::string> s = Spell(t, bytes)) {
      out += *s;
      if (spelled == 0) spelled = line;
      return true;
    }
    Add(line, TSeverity::kError,
        std::string(t.kind == TTokenKind::kQuotedName ? "a quoted name" : "a literal") +
            " holds a line break or a Ctrl-Z byte, which cmds.txt cannot hold, and " +
            DialectName(dialect_) + " has no other way to write it: statement left out");
    return false;
  }

  // A PostgreSQL routine body in dollar quotes, read as code.
  bool AppendBody(std::string& out, const TToken& t, std::string_view bytes, size_t line,
                  size_t& spelled) {
    const std::string_view tag = bytes.substr(0, t.tag_size);
    const std::string_view inner = bytes.substr(t.tag_size, bytes.size() - 2 * t.tag_size);
    if (!language_.empty() && language_ != "sql" && language_ != "plpgsql") {
      if (!NeedsSpelling(bytes)) {
        out.append(bytes);
        return true;
      }
      Add(line, TSeverity::kError,
          "a function body in LANGUAGE " + language_ +
              " whose line breaks matter: cmds.txt cannot hold them; statement left out");
      return false;
    }
    out.append(tag);
    TSqlReader reader(TDialect::kPostgres, inner);
    TToken b;
    size_t body_line = line;
    while (reader.Next(b)) {
      const std::string_view piece = inner.substr(b.begin, b.end - b.begin);
      if (!AppendCode(out, b, piece, body_line, spelled)) return false;
      body_line += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
    }
    out.append(tag);
    return true;
  }

  void Flush(const TStatementFacts& facts, const TToken& end, std::string_view end_bytes) {
    std::vector<TPending> tokens;
    tokens.swap(pending_);  // the two buffers take turns, keeping their room
    pending_.swap(spare_);
    pending_.clear();
    pending_content_ = false;
    const size_t line = pending_line_;
    language_ = facts.language;
    if (language_.empty() && facts.first_words.rfind("DO", 0) == 0) language_ = "plpgsql";
    std::string out;
    bool ok = true;
    size_t spelled = 0;  // the line of the first literal spelled anew
    for (const TPending& p : tokens) {
      const std::string_view bytes = script_.substr(p.token.begin, p.token.end - p.token.begin);
      if (!AppendCode(out, p.token, bytes, p.line, spelled)) {
        ok = false;
        break;
      }
    }
    spare_.swap(tokens);
    size_t b = 0;
    while (b < out.size() && (IsBlank(out[b]))) ++b;
    size_t e = out.size();
    while (e > b && IsBlank(out[e - 1])) --e;
    out.resize(e);
    out.erase(0, b);
    if (!ok) return;
    if (out.empty()) return;
    if (std::memchr(out.data(), '\x1a', out.size()) != nullptr) {
      Add(line, TSeverity::kError,
          "a Ctrl-Z byte outside a literal would end the run's input: statement left out");
      return;
    }
    if (facts.copy_from_stdin) {
      StartCopy(out, line);
      return;
    }
    if (spelled) {
      Add(spelled, TSeverity::kNote,
          std::string("a literal holds a line break or a Ctrl-Z byte, which cmds.txt cannot hold: "
                      "written ") +
              (dialect_ == TDialect::kPostgres ? "as E'...\\n...'"
               : dialect_ == TDialect::kMysql  ? "with backslash escapes (\\n, \\r, \\Z)"
               : dialect_ == TDialect::kSqlite ? "as ('...' || char(10) || '...')"
                                               : "as ('...' + CHAR(10) + '...')"));
    }
    const bool semicolon = end.kind == TTokenKind::kStatementEnd && end_bytes == ";";
    if (semicolon) {
      out += ';';
    } else if (out.back() != ';') {
      out += ';';
    }
    const int repeat = end.kind == TTokenKind::kStatementEnd ? std::max(end.repeat, 1) : 1;
    for (int i = 0; i < repeat; ++i) Emit(out);
  }

  void Emit(const std::string& statement) {
    if (expected_ != nullptr) expected_->push_back(statement);
    // The run drops a byte-order mark at the very start of the file; an
    // empty first line, joined to the statement with nothing, keeps it.
    if (result_.cmds.empty() && statement.starts_with("\xEF\xBB\xBF")) result_.cmds += '\n';
    if (std::memchr(statement.data(), ':', statement.size()) == nullptr) {
      result_.cmds += statement;
    } else {
      result_.cmds += EscapeMarkers(statement);
    }
    result_.cmds += '\n';
    ++result_.statements;
  }

  // COPY name [(columns)] FROM stdin: the text format only.
  void StartCopy(const std::string& statement, size_t line) {
    copy_.reset();
    std::string_view s = statement;
    size_t i = 4;  // "COPY"
    auto skip = [&] {
      while (i < s.size() && IsBlank(s[i])) ++i;
    };
    skip();
    size_t name_begin = i;
    bool quoted = false;
    while (i < s.size() && (quoted || (!IsBlank(s[i]) && s[i] != '('))) {
      if (s[i] == '"') quoted = !quoted;
      ++i;
    }
    TCopy copy;
    copy.line = line;
    copy.table.assign(s.substr(name_begin, i - name_begin));
    skip();
    if (i < s.size() && s[i] == '(') {
      size_t close = s.find(')', i);
      if (close == std::string_view::npos) close = s.size() - 1;
      copy.columns.assign(s.substr(i, close + 1 - i));
      i = close + 1;
    }
    std::string rest = Lower(s.substr(i));
    size_t stdin_at = rest.find("stdin");
    std::string options = stdin_at == std::string::npos ? rest : rest.substr(stdin_at + 5);
    while (!options.empty() && (IsBlank(options.back()) || options.back() == ';')) {
      options.pop_back();
    }
    if (options.find_first_not_of(" \t") != std::string::npos &&
        options.find("format text") == std::string::npos) {
      Add(line, TSeverity::kError,
          "COPY ... FROM stdin with options (" + options +
              "): only the default text format is converted; left out with its rows");
      copy.table.clear();
    }
    copy_ = std::move(copy);
  }

  static std::string CopyField(std::string_view f) {
    std::string v;
    for (size_t i = 0; i < f.size(); ++i) {
      char c = f[i];
      if (c != '\\' || i + 1 >= f.size()) {
        v += c;
        continue;
      }
      char d = f[++i];
      switch (d) {
        case 'b':
          v += '\b';
          break;
        case 'f':
          v += '\f';
          break;
        case 'n':
          v += '\n';
          break;
        case 'r':
          v += '\r';
          break;
        case 't':
          v += '\t';
          break;
        case 'v':
          v += '\v';
          break;
        case 'x': {
          int value = 0, digits = 0;
          while (digits < 2 && i + 1 < f.size() &&
                 std::isxdigit(static_cast<unsigned char>(f[i + 1]))) {
            char h = f[++i];
            value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
            ++digits;
          }
          if (digits == 0) {
            v += 'x';
          } else {
            v += static_cast<char>(value);
          }
          break;
        }
        default:
          if (d >= '0' && d <= '7') {
            int value = d - '0', digits = 1;
            while (digits < 3 && i + 1 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '7') {
              value = value * 8 + (f[++i] - '0');
              ++digits;
            }
            v += static_cast<char>(value);
          } else {
            v += d;
          }
      }
    }
    return v;
  }

  void CopyRows(std::string_view data, size_t line) {
    if (!copy_) return;
    TCopy copy = std::move(*copy_);
    copy_.reset();
    if (copy.table.empty()) return;
    size_t rows = 0;
    size_t pos = 0;
    bool ended = false;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      if (end == std::string_view::npos) end = data.size();
      std::string_view row = data.substr(pos, end - pos);
      pos = end + 1;
      if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
      if (row == "\\.") {
        ended = true;
        break;
      }
      std::string values;
      size_t f = 0;
      for (;;) {
        size_t tab = row.find('\t', f);
        std::string_view field = row.substr(f, tab == std::string_view::npos ? row.npos : tab - f);
        if (!values.empty()) values += ", ";
        if (field == "\\N") {
          values += "NULL";
        } else {
          std::string value = CopyField(field);
          if (NeedsSpelling(value) || value.find('\\') != std::string::npos) {
            values += "E'" + PostgresEscaped(value) + "'";
          } else {
            std::string quoted = "'";
            for (char c : value) {
              quoted += c;
              if (c == '\'') quoted += '\'';
            }
            values += quoted + "'";
          }
        }
        if (tab == std::string_view::npos) break;
        f = tab + 1;
      }
      std::string insert = "INSERT INTO " + copy.table + (copy.columns.empty() ? "" : " ") +
                           copy.columns + " VALUES (" + values + ");";
      Emit(insert);
      ++rows;
    }
    if (!ended) Add(line, TSeverity::kWarning, "COPY data without its closing '\\.' line");
    Add(copy.line, TSeverity::kNote,
        "COPY " + copy.table + " FROM stdin cannot go through ODBC: its " + std::to_string(rows) +
            " row(s) are written as INSERT statements");
  }

  std::string_view script_;
  TDialect dialect_;
  std::vector<std::string>* expected_;
  std::vector<TPending> pending_;
  std::vector<TPending> spare_;
  size_t pending_line_ = 1;
  bool pending_content_ = false;
  std::string language_;
  std::optional<TCopy> copy_;
  TConversion result_;
};

}  // namespace

std::string EscapeMarkers(std::string_view statement) {
  if (std::memchr(statement.data(), ':', statement.size()) == nullptr) {
    return std::string(statement);
  }
  static const auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {'\'', '"', '`', ':'}) special[c] = true;
    return special;
  }();
  std::string out;
  out.reserve(statement.size() + 16);
  bool quoted = false;
  size_t i = 0;
  const size_t n = statement.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !kSpecial[static_cast<unsigned char>(statement[run])]) ++run;
    out.append(statement, i, run - i);
    if (run == n) break;
    const char c = statement[run];
    out += c;
    if (c == ':') {
      if (!quoted) out += ':';
    } else {
      quoted = !quoted;
    }
    i = run + 1;
  }
  return out;
}

TConversion ConvertScript(std::string_view script, TDialect dialect,
                          std::vector<std::string>* expected) {
  // A leading byte-order mark is no statement text; at the start of
  // cmds.txt the run would drop it and read the file as UTF-8.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = script.substr(0, 3) == kByteOrderMark;
  if (marked) script.remove_prefix(3);
  TConversion c = TConverter(script, dialect, expected).Run();
  if (marked) {
    c.findings.insert(c.findings.begin(),
                      TFinding{1, 0, TSeverity::kNote,
                               "the UTF-8 byte-order mark is dropped (the text is not converted)"});
  }
  return c;
}

}  // namespace korvelin::job
