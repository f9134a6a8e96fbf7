#include "job/job_convert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/memory_block.h"
#include "sql/byte_scan.h"

namespace korvelin::job {
namespace {

// The converted text is handed on in blocks of about this size.
constexpr size_t kOutputBlock = 1u << 20;

// A line feed, carriage return or Ctrl-Z: bytes that cmds.txt cannot hold
// inside a statement.
bool NeedsSpelling(std::string_view s) {
  const char* end = s.data() + s.size();
  return sql::FindAny<'\n', '\r', '\x1a'>(s.data(), end) != end;
}

// Appends `statement` with every ":" that the run's marker scan sees
// outside its quotes doubled.
void AppendEscaped(std::string& out, std::string_view statement) {
  if (std::memchr(statement.data(), ':', statement.size()) == nullptr) {
    out.append(statement);
    return;
  }
  // Written in place: at most every byte doubled.
  const size_t at = out.size();
  out.resize(at + 2 * statement.size());
  char* to = out.data() + at;
  bool quoted = false;
  const char* p = statement.data();
  const char* const end = p + statement.size();
  while (p < end) {
    const char* run = sql::FindAny<'\'', '"', '`', ':'>(p, end);
    std::memcpy(to, p, static_cast<size_t>(run - p));
    to += run - p;
    if (run == end) break;
    const char c = *run;
    *to++ = c;
    if (c == ':') {
      if (!quoted) *to++ = ':';
    } else {
      quoted = !quoted;
    }
    p = run + 1;
  }
  out.resize(static_cast<size_t>(to - out.data()));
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
  // The text of cmds.txt goes to `cmds`; with a sink, `cmds` is a buffer
  // that is handed on whenever it holds a block.
  TConverter(std::string_view script, sql::TDialect dialect, std::vector<std::string>* expected,
             std::string& cmds, const TCmdsSink* sink, const TFindingSink* report)
      : script_(script),
        dialect_(dialect),
        expected_(expected),
        cmds_(cmds),
        sink_(sink),
        report_(report) {}

  TConversion Run() {
    sql::TSqlReader reader(dialect_, script_);
    sql::TToken t;
    size_t line = 1;
    if (sink_ == nullptr) cmds_.reserve(script_.size() + script_.size() / 16);
    while (reader.Next(t)) {
      const std::string_view bytes = script_.substr(t.begin, t.end - t.begin);
      switch (t.kind) {
        case sql::TTokenKind::kStatementEnd:
          Flush(reader.Facts(), t, bytes);
          break;
        case sql::TTokenKind::kClientCommand:
          ClientCommand(bytes, line);
          break;
        case sql::TTokenKind::kCopyData:
          CopyRows(bytes, line);
          break;
        default:
          if (!pending_content_ && t.kind != sql::TTokenKind::kLineBreak &&
              !(t.kind == sql::TTokenKind::kCode &&
                bytes.find_first_not_of(" \t\r\f\v") == std::string_view::npos)) {
            pending_line_ = line;
            pending_content_ = true;
          }
          if (ok_) ok_ = AppendCode(statement_, t, bytes, line, spelled_);
          break;
      }
      if (t.kind == sql::TTokenKind::kLineBreak) {
        ++line;
      } else if (t.kind != sql::TTokenKind::kCode) {
        line += sql::CountByte(bytes.data(), bytes.data() + bytes.size(), '\n');
      }
    }
    sql::TToken none;
    none.kind = sql::TTokenKind::kCode;
    Flush(reader.Facts(), none, {});
    if (copy_) {
      Add(copy_->line, TSeverity::kError, "COPY ... FROM stdin without its rows: left out");
    }
    if (sink_ != nullptr && !cmds_.empty()) {
      (*sink_)(cmds_);
      cmds_.clear();
    }
    return std::move(result_);
  }

 private:
  struct TCopy {
    std::string table, columns;
    size_t line = 0;
  };

  void Add(size_t line, TSeverity severity, std::string message) {
    TFinding f{line, 0, severity, std::move(message)};
    if (report_ != nullptr) {
      (*report_)(f);
    } else {
      result_.findings.push_back(std::move(f));
    }
    if (severity == TSeverity::kError) result_.failed = true;
  }

  // What leaves the statement out: reported when the statement ends, after
  // what its client commands and COPY rows reported.
  void Fail(size_t line, std::string message) {
    failure_ = TFinding{line, 0, TSeverity::kError, std::move(message)};
  }

  void ClientCommand(std::string_view bytes, size_t line) {
    std::string_view text = bytes;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (dialect_ == sql::TDialect::kMysql && Lower(text.substr(0, 9)) == "delimiter") return;
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    Add(line, TSeverity::kError,
        "client command '" + std::string(text.substr(0, 60)) +
            "' cannot go through ODBC: left out");
  }

  // A literal that holds a byte cmds.txt cannot hold, spelled without it;
  // nullopt when the dialect has no way.
  std::optional<std::string> Spell(const sql::TToken& t, std::string_view bytes) {
    if (t.kind != sql::TTokenKind::kLiteral) return std::nullopt;
    switch (dialect_) {
      case sql::TDialect::kMysql: {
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
      case sql::TDialect::kPostgres: {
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
      case sql::TDialect::kSqlite:
      case sql::TDialect::kSqlServer: {
        if (t.quote != '\'' || (t.prefix != 0 && t.prefix != 'N')) return std::nullopt;
        const bool sqlite = dialect_ == sql::TDialect::kSqlite;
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
      case sql::TDialect::kAnsi:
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
  bool AppendCode(std::string& out, const sql::TToken& t, std::string_view bytes, size_t line,
                  size_t& spelled) {
    switch (t.kind) {
      case sql::TTokenKind::kLineBreak:
        out += ' ';
        return true;
      case sql::TTokenKind::kComment:
        if (!out.empty() && !IsBlank(out.back())) out += ' ';
        return true;
      case sql::TTokenKind::kCode:
      case sql::TTokenKind::kStatementEnd:
        if (std::memchr(bytes.data(), '\r', bytes.size()) == nullptr) {
          out.append(bytes);
          return true;
        }
        for (char c : bytes) {
          if (c != '\r') out += c;
        }
        return true;
      case sql::TTokenKind::kKeptComment:
      case sql::TTokenKind::kClientCommand:
      case sql::TTokenKind::kCopyData:
        for (char c : bytes) {
          if (c == '\n') {
            out += ' ';
          } else if (c != '\r') {
            out += c;
          }
        }
        return true;
      case sql::TTokenKind::kLiteral:
      case sql::TTokenKind::kQuotedName:
        break;
    }
    if (!t.closed) {
      Fail(line, std::string(t.kind == sql::TTokenKind::kQuotedName ? "quoted name" : "literal") +
                     " never closed: statement left out");
      return false;
    }
    // A constant continued across lines is one constant: written as one,
    // which one line can hold.
    if (t.continued) {
      joined_ = sql::JoinedLiteral(bytes);
      bytes = joined_;
    }
    // A routine's body is a constant like any other, carried exactly.
    if (!NeedsSpelling(bytes)) {
      out.append(bytes);
      return true;
    }
    if (std::optional<std::string> s = Spell(t, bytes)) {
      out += *s;
      if (spelled == 0) spelled = line;
      return true;
    }
    Fail(line, std::string(t.kind == sql::TTokenKind::kQuotedName ? "a quoted name" : "a literal") +
                   " holds a line break or a Ctrl-Z byte, which cmds.txt cannot hold, and " +
                   sql::DialectName(dialect_) +
                   " has no other way to write it: statement left out");
    return false;
  }

  void Flush(const sql::TStatementFacts& facts, const sql::TToken& end,
             std::string_view end_bytes) {
    pending_content_ = false;
    const size_t line = pending_line_;
    const bool ok = ok_;
    const size_t spelled = spelled_;  // the line of the first literal spelled anew
    ok_ = true;
    spelled_ = 0;
    std::string& out = statement_;
    size_t e = out.size();
    while (e > 0 && IsBlank(out[e - 1])) --e;
    out.resize(e);
    size_t b = 0;
    while (b < out.size() && IsBlank(out[b])) ++b;
    if (failure_) {
      Add(failure_->line, TSeverity::kError, std::move(failure_->message));
      failure_.reset();
    }
    if (!ok || b == out.size()) {
      out.clear();
      return;
    }
    Finish(facts, end, end_bytes, line, spelled, b);
    out.clear();
  }

  // The statement in statement_ from `b` on, trimmed at its end.
  void Finish(const sql::TStatementFacts& facts, const sql::TToken& end, std::string_view end_bytes,
              size_t line, size_t spelled, size_t b) {
    std::string& out = statement_;
    if (std::memchr(out.data(), '\x1a', out.size()) != nullptr) {
      Add(line, TSeverity::kError,
          "a Ctrl-Z byte outside a literal would end the run's input: statement left out");
      return;
    }
    if (facts.copy_from_stdin) {
      StartCopy(std::string_view(out).substr(b), line);
      return;
    }
    if (spelled) {
      Add(spelled, TSeverity::kNote,
          std::string("a literal holds a line break or a Ctrl-Z byte, which cmds.txt cannot hold: "
                      "written ") +
              (dialect_ == sql::TDialect::kPostgres ? "as E'...\\n...'"
               : dialect_ == sql::TDialect::kMysql  ? "with backslash escapes (\\n, \\r, \\Z)"
               : dialect_ == sql::TDialect::kSqlite ? "as ('...' || char(10) || '...')"
                                                    : "as ('...' + CHAR(10) + '...')"));
    }
    const bool semicolon = end.kind == sql::TTokenKind::kStatementEnd && end_bytes == ";";
    if (semicolon) {
      out += ';';
    } else if (out.back() != ';') {
      out += ';';
    }
    const int repeat = end.kind == sql::TTokenKind::kStatementEnd ? std::max(end.repeat, 1) : 1;
    for (int i = 0; i < repeat; ++i) Emit(std::string_view(out).substr(b));
  }

  void Emit(std::string_view statement) {
    if (expected_ != nullptr) expected_->emplace_back(statement);
    // The run drops a byte-order mark at the very start of the file; an
    // empty first line, joined to the statement with nothing, keeps it.
    if (result_.statements == 0 && statement.starts_with("\xEF\xBB\xBF")) cmds_ += '\n';
    AppendEscaped(cmds_, statement);
    cmds_ += '\n';
    ++result_.statements;
    if (sink_ != nullptr && cmds_.size() >= kOutputBlock) {
      (*sink_)(cmds_);
      cmds_.clear();
    }
  }

  // COPY name [(columns)] FROM stdin: the text format only.
  void StartCopy(std::string_view statement, size_t line) {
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
      // Made in one buffer that each row uses again.
      std::string& insert = insert_;
      insert.assign("INSERT INTO ");
      insert += copy.table;
      if (!copy.columns.empty()) {
        insert += ' ';
        insert += copy.columns;
      }
      // COPY writes the values of GENERATED ALWAYS identity columns as
      // given; an INSERT takes them only so.
      insert += " OVERRIDING SYSTEM VALUE VALUES (";
      size_t f = 0;
      for (bool first = true;; first = false) {
        size_t tab = row.find('\t', f);
        std::string_view field = row.substr(f, tab == std::string_view::npos ? row.npos : tab - f);
        if (!first) insert += ", ";
        if (field == "\\N") {
          insert += "NULL";
        } else {
          std::string_view value = field;
          if (field.find('\\') != std::string_view::npos) {
            value_ = CopyField(field);
            value = value_;
          }
          if (NeedsSpelling(value) || value.find('\\') != std::string_view::npos) {
            insert += "E'";
            insert += PostgresEscaped(value);
            insert += '\'';
          } else if (value.find('\'') == std::string_view::npos) {
            insert += '\'';
            insert += value;
            insert += '\'';
          } else {
            insert += '\'';
            for (char c : value) {
              insert += c;
              if (c == '\'') insert += '\'';
            }
            insert += '\'';
          }
        }
        if (tab == std::string_view::npos) break;
        f = tab + 1;
      }
      insert += ");";
      Emit(insert);
      ++rows;
    }
    if (!ended) Add(line, TSeverity::kWarning, "COPY data without its closing '\\.' line");
    Add(copy.line, TSeverity::kNote,
        "COPY " + copy.table + " FROM stdin cannot go through ODBC: its " + std::to_string(rows) +
            " row(s) are written as INSERT statements");
  }

  std::string_view script_;
  sql::TDialect dialect_;
  std::vector<std::string>* expected_;
  std::string& cmds_;
  const TCmdsSink* sink_;
  const TFindingSink* report_;  // or the findings are kept in result_
  std::string statement_;       // the statement so far, as written
  bool ok_ = true;              // nothing in it failed so far
  size_t spelled_ = 0;          // the line of its first literal spelled anew
  std::optional<TFinding> failure_;
  size_t pending_line_ = 1;
  bool pending_content_ = false;
  std::string joined_;  // a continued constant, as one
  std::optional<TCopy> copy_;
  std::string insert_, value_;  // a COPY row's INSERT and one of its values
  TConversion result_;
};

}  // namespace

std::string EscapeMarkers(std::string_view statement) {
  std::string out;
  out.reserve(statement.size() + 16);
  AppendEscaped(out, statement);
  return out;
}

namespace {

TConversion Convert(std::string_view script, sql::TDialect dialect,
                    std::vector<std::string>* expected, const TCmdsSink* sink,
                    const TFindingSink* report) {
  // A leading byte-order mark is no statement text; at the start of
  // cmds.txt the run would drop it and read the file as UTF-8.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = script.substr(0, 3) == kByteOrderMark;
  if (marked) script.remove_prefix(3);
  const TFinding mark{1, 0, TSeverity::kNote,
                      "the UTF-8 byte-order mark is dropped (the text is not converted)"};
  if (marked && report != nullptr) (*report)(mark);
  TConversion c;
  std::string buffer;
  // Room for one block and the statement that fills it, or for the whole
  // text of a small script.
  if (sink != nullptr) {
    buffer.reserve(std::min(script.size() + script.size() / 8 + 64, kOutputBlock + (64u << 10)));
  }
  TConversion done =
      TConverter(script, dialect, expected, sink != nullptr ? buffer : c.cmds, sink, report).Run();
  done.cmds = std::move(c.cmds);
  if (marked && report == nullptr) done.findings.insert(done.findings.begin(), mark);
  return done;
}

}  // namespace

TScriptBytes& TScriptBytes::operator=(TScriptBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TScriptBytes::Release() {
  if (data_ != nullptr) FreeBlock(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void TScriptBytes::Grow(size_t size) {
  if (size <= capacity_) return;
  // Whole large pages, so that the system may back them with large pages.
  size_t capacity = size < kLargePage ? size : (size + kLargePage - 1) / kLargePage * kLargePage;
  char* data = AllocateBlock(capacity);
  if (size_ > 0) std::memcpy(data, data_, size_);
  const size_t kept = size_;
  Release();
  data_ = data;
  size_ = kept;
  capacity_ = capacity;
}

TScriptBytes ReadScriptBytes(TByteSource& source) {
  TScriptBytes bytes;
  // One byte more than announced: the read that finds the end then needs
  // no room of its own.
  bytes.Grow(std::max<size_t>(static_cast<size_t>(source.Remaining()) + 1, 64u << 10));
  for (;;) {
    if (bytes.size_ == bytes.capacity_) bytes.Grow(bytes.capacity_ * 2);
    const size_t got = source.Read(bytes.data_ + bytes.size_, bytes.capacity_ - bytes.size_);
    if (got == 0) break;
    bytes.size_ += got;
  }
  return bytes;
}

TConversion ConvertScript(std::string_view script, sql::TDialect dialect,
                          std::vector<std::string>* expected) {
  return Convert(script, dialect, expected, nullptr, nullptr);
}

TConversion ConvertScript(std::string_view script, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report) {
  return Convert(script, dialect, nullptr, &sink, report);
}

}  // namespace korvelin::job
