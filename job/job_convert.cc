#include "job/job_convert.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "job/session_settings.h"
#include "platform/memory_block.h"
#include "sql/byte_scan.h"
#include "sql/pg_copy_rows.h"
#include "sql/utf16.h"

namespace korvelin::job {
namespace {

// The converted text is handed on in blocks of about this size.
constexpr size_t kOutputBlock = 1u << 20;
// What a streamed conversion's output starts with.
constexpr size_t kFirstOutputRoom = 64u << 10;
// A block of COPY rows becomes a new INSERT statement past this size.
constexpr size_t kInsertBound = 1u << 20;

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

TFinding Utf16Finding(size_t line, sql::TUtf16 order, size_t bad);

// A script read through a window of memory that moves on as it is read:
// the bytes the reader no longer needs are dropped, and more are read.
class TScriptWindow {
 public:
  TScriptWindow(TByteSource& source, size_t chunk)
      : source_(source), chunk_(std::max<size_t>(chunk, 1)) {}

  std::string_view Text() const { return {data_.get(), size_}; }
  bool Final() const { return final_; }
  size_t Chunk() const { return chunk_; }

  // Drops the bytes before `cut` and reads a chunk more (less at the end).
  std::string_view Advance(size_t cut) {
    if (cut > 0) std::memmove(data_.get(), data_.get() + cut, size_ - cut);
    size_ -= cut;
    if (capacity_ - size_ < std::max<size_t>(chunk_ / 2, 1)) {
      // A token longer than the window: twice the room, as a string grows.
      const size_t capacity = std::max(2 * capacity_, size_ + 2 * chunk_);
      auto data = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    // As much again as is held: a long token is read again from its start
    // only as often as the window doubles.
    const size_t goal = std::min(capacity_, size_ + std::max(chunk_, size_));
    while (!final_ && size_ < goal) {
      const size_t got = source_.Read(data_.get() + size_, goal - size_);
      if (got == 0) final_ = true;
      size_ += got;
    }
    return Text();
  }

 private:
  TByteSource& source_;
  size_t chunk_;
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
  bool final_ = false;
};

class TConverter {
 public:
  // The text of cmds.txt goes to `cmds`; with a sink, `cmds` is a buffer
  // that is handed on whenever it holds a block.
  TConverter(std::string_view script, sql::TDialect dialect, std::vector<std::string>* expected,
             std::string& cmds, const TCmdsSink* sink, const TFindingSink* report,
             const TConvertOptions& options)
      : script_(script),
        dialect_(dialect),
        expected_(expected),
        cmds_(cmds),
        sink_(sink),
        report_(report),
        options_(options),
        variables_(options.variables) {}

  TConversion Run(TScriptWindow* window = nullptr) {
    if (sink_ == nullptr) cmds_.reserve(script_.size() + script_.size() / 16);
    if (!options_.script_key.empty()) including_.push_back(options_.script_key);
    Read(options_.script_path, true, window);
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
  // Reads script_, the text of the file `path` (empty: standard input); at
  // its end the statement still open is ended there, as the clients end it,
  // except where sqlcmd's :r reads a file into the batch.
  //
  // With a window, script_ is the window, read on from its source as the
  // reader needs (no sqlcmd variables then): after each statement, client
  // command and piece of COPY rows the reader and the statement so far are
  // kept, and where a token needs more than the window holds, the reading
  // goes back there, over a longer window.
  void Read(const std::string& path, bool outermost, TScriptWindow* window = nullptr) {
    path_ = path;
    // sqlcmd replaces its variables in each line as it reads it.
    std::string substituted;
    std::vector<std::pair<size_t, std::string>> undefined;  // line, message
    if (window == nullptr && dialect_ == sql::TDialect::kSqlServer && HasVariable(script_)) {
      substituted = Substituted(script_, undefined);
      script_ = substituted;
    }
    size_t next_undefined = 0;
    sql::TSqlReader reader(dialect_, script_, window == nullptr || window->Final());
    Apply(reader);  // an included file is read with the settings its include left
    reader_ = &reader;
    sql::TToken t;
    size_t line = 1;
    TKept kept(reader);
    if (window != nullptr) Keep(kept, reader, line);
    for (;;) {
      if (!reader.Next(t) || reader.Starved()) {
        if (!reader.Starved()) break;
        Restore(kept, reader, line);
        const size_t cut = reader.Needed();
        script_ = window->Advance(cut);
        reader.Extend(script_, cut, window->Final());
        kept.reader = reader;
        continue;
      }
      while (next_undefined < undefined.size() && undefined[next_undefined].first <= line) {
        Fail(undefined[next_undefined].first, std::move(undefined[next_undefined].second));
        ok_ = false;
        ++next_undefined;
      }
      const std::string_view bytes = script_.substr(t.begin, t.end - t.begin);
      switch (t.kind) {
        case sql::TTokenKind::kStatementEnd:
          Flush(reader.Facts(), t, bytes);
          break;
        case sql::TTokenKind::kClientCommand:
          ClientCommand(bytes, line, !pending_content_);
          reader_ = &reader;  // an include read with a reader of its own
          Apply(reader);      // ... and the settings it left
          break;
        case sql::TTokenKind::kCopyData:
          CopyRows(bytes, line, t.closed);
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
      if (window != nullptr && !window->Final() &&
          (t.kind == sql::TTokenKind::kStatementEnd || t.kind == sql::TTokenKind::kClientCommand ||
           t.kind == sql::TTokenKind::kCopyData ||
           (t.kind == sql::TTokenKind::kLineBreak && statement_.size() <= window->Chunk() &&
            reader.Position() - kept.reader.Position() > window->Chunk()))) {
        // What these did is done (written, reported, included): reading
        // never goes back past them. A long run of lines (comments, or a
        // long statement) is kept from now and then too, where the
        // statement so far is small to copy: a window over comments then
        // need not hold what lies behind.
        Keep(kept, reader, line);
      }
    }
    if (copying_) CopyRows({}, line, true);  // rows up to the end of the text
    if (outermost || dialect_ != sql::TDialect::kSqlServer) {
      sql::TToken none;
      none.kind = sql::TTokenKind::kCode;
      Flush(reader.Facts(), none, {});
    }
  }

 private:
  // Where reading in a window goes back to.
  struct TKept {
    explicit TKept(const sql::TSqlReader& r) : reader(r) {}
    sql::TSqlReader reader;
    size_t line = 1;
    std::string statement;
    bool ok = true;
    size_t spelled = 0;
    size_t question = 0;
    std::optional<TFinding> failure;
    size_t pending_line = 1;
    bool pending_content = false;
  };

  void Keep(TKept& k, const sql::TSqlReader& reader, size_t line) {
    k.reader = reader;
    k.line = line;
    k.statement = statement_;
    k.ok = ok_;
    k.spelled = spelled_;
    k.question = question_;
    k.failure = failure_;
    k.pending_line = pending_line_;
    k.pending_content = pending_content_;
  }

  void Restore(const TKept& k, sql::TSqlReader& reader, size_t& line) {
    reader = k.reader;
    line = k.line;
    statement_ = k.statement;
    ok_ = k.ok;
    spelled_ = k.spelled;
    question_ = k.question;
    failure_ = k.failure;
    pending_line_ = k.pending_line;
    pending_content_ = k.pending_content;
  }
  struct TCopy {
    TCopyFrom from;
    size_t line = 0;
  };

  void Add(size_t line, TSeverity severity, std::string message) {
    Add(Located(TFinding{line, 0, severity, std::move(message)}));
  }

  // A finding in an included file names its file and line in front of its
  // message, at the line of the outermost include.
  TFinding Located(TFinding f) const {
    if (file_.empty()) return f;
    f.message = file_ + ":" + std::to_string(f.line) + ": " + f.message;
    f.line = include_line_;
    return f;
  }

  void Add(TFinding f) {
    if (refused_) return;  // after the refusal, nothing is read as the client reads it
    const TSeverity severity = f.severity;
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
    failure_ = Located(TFinding{line, 0, TSeverity::kError, std::move(message)});
  }

  // `between`: no statement is open (the clients read most of their
  // commands only there).
  void ClientCommand(std::string_view bytes, size_t line, bool between) {
    std::string_view text = bytes;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (dialect_ == sql::TDialect::kMysql && Lower(text.substr(0, 9)) == "delimiter") return;
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    size_t name_end = 1;
    while (name_end < text.size() && !IsBlank(text[name_end])) ++name_end;
    const std::string name = Lower(text.substr(0, name_end));
    std::string_view rest = text.substr(name_end);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    switch (dialect_) {
      case sql::TDialect::kPostgres:
        // pg_dump's guard against meta-commands in the data: a converted
        // job runs none.
        if (name == "\\restrict" || name == "\\unrestrict") {
          restricted_ = name == "\\restrict";
          return;
        }
        if (restricted_) {
          Add(line, TSeverity::kError,
              "psql runs no meta-command between \\restrict and \\unrestrict, so neither "
              "does this job: '" +
                  std::string(text.substr(0, 60)) + "' left out");
          return;
        }
        if (name == "\\i" || name == "\\include" || name == "\\ir" ||
            name == "\\include_relative") {
          Include(Argument(rest, "'"), line, name == "\\ir" || name == "\\include_relative",
                  between);
          return;
        }
        break;
      case sql::TDialect::kMysql:
        if (name == "source" || name == "\\.") {
          // The rest of the line is the name, the statement's ";" not in it.
          while (!rest.empty() && (rest.back() == ';' || IsBlank(rest.back()))) {
            rest.remove_suffix(1);
          }
          Include(std::string(rest), line, false, between);
          return;
        }
        break;
      case sql::TDialect::kSqlite:
        if (name == ".read") {
          if (rest.starts_with("|")) break;  // the output of a command
          Include(Argument(rest, "'\""), line, false, between);
          return;
        }
        break;
      case sql::TDialect::kSqlServer:
        if (name == ":setvar") {
          // (Where the file used a variable, set already as the line was
          // read: setting it again in order changes nothing.)
          SetVariable(rest, line);
          return;
        }
        if (name == ":r") {
          // With the variables as they stood at its line.
          for (const auto& [at, variables] : variables_at_include_) {
            if (at == line) variables_ = variables;
          }
          // Read into the batch, as if written here.
          Include(rest.starts_with("\"") ? Argument(rest, "\"") : std::string(rest), line, false,
                  true);
          return;
        }
        break;
      case sql::TDialect::kAnsi:
        break;
    }
    Add(line, TSeverity::kError,
        "client command '" + std::string(text.substr(0, 60)) +
            "' cannot go through ODBC: left out");
  }

  // The first argument of a client command: quoted by one of `quotes`
  // (doubled for one) or up to a blank.
  static std::string Argument(std::string_view rest, std::string_view quotes) {
    std::string out;
    if (!rest.empty() && quotes.find(rest[0]) != std::string_view::npos) {
      const char q = rest[0];
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == q) {
          if (i + 1 < rest.size() && rest[i + 1] == q) {
            out += q;
            ++i;
            continue;
          }
          break;
        }
        out += rest[i];
      }
      return out;
    }
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    return std::string(rest.substr(0, end));
  }

  static bool IsAbsolutePath(std::string_view p) {
    return p.starts_with("/") || p.starts_with("\\") ||
           (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])));
  }

  // The text of an included file, as UTF-8; its byte-order mark dropped.
  std::string Decode(std::string bytes) {
    if (sql::TUtf16 order = sql::Utf16Mark(bytes); order != sql::TUtf16::kNone) {
      sql::TUtf16Text t = sql::DecodeUtf16(bytes, order);
      TFinding f = Utf16Finding(1, order, t.bad);
      Add(f.line, f.severity, std::move(f.message));
      return std::move(t.utf8);
    }
    if (std::string_view(bytes).substr(0, 3) == "\xEF\xBB\xBF") bytes.erase(0, 3);
    return bytes;
  }

  // psql's \i and \ir, mysql's source, sqlite3's .read, sqlcmd's :r: the
  // file's statements in its place, read with this script's dialect.
  void Include(const std::string& name, size_t line, bool relative_to_file, bool between) {
    const std::string shown = name.empty() ? "include" : "include of '" + name + "'";
    if (name.empty()) {
      Add(line, TSeverity::kError, "an include that names no file: left out");
      return;
    }
    if (!options_.read_include) {
      Add(line, TSeverity::kError, shown + ": no file is read here; left out");
      return;
    }
    std::string path = name;
    if (relative_to_file && !IsAbsolutePath(name)) {
      const size_t slash = path_.find_last_of(kPathSeparators);
      if (slash != std::string::npos) path = path_.substr(0, slash + 1) + name;
    }
    if (!between) {
      Add(line, TSeverity::kError,
          shown +
              " inside an unfinished statement, which cmds.txt cannot split around it: left out");
      return;
    }
    std::string error;
    std::optional<TIncludedFile> file = options_.read_include(path, error);
    if (!file) {
      Add(line, TSeverity::kError, "'" + path + "' cannot be read: " + error + "; left out");
      return;
    }
    if (std::find(including_.begin(), including_.end(), file->key) != including_.end() ||
        including_.size() >= kMostIncludes) {
      Add(line, TSeverity::kError,
          "'" + path +
              "' includes itself (a cycle of includes, which the clients would follow "
              "without end): left out");
      return;
    }
    including_.push_back(file->key);
    const std::string_view outer_script = script_;
    const std::string outer_path = path_, outer_file = file_;
    if (file_.empty()) include_line_ = line;
    file_ = path;
    const std::string text = Decode(std::move(file->bytes));
    script_ = text;
    auto outer_variables_at = std::move(variables_at_include_);
    Read(path, false);
    variables_at_include_ = std::move(outer_variables_at);
    script_ = outer_script;
    path_ = outer_path;
    file_ = outer_file;
    including_.pop_back();
  }

  // :setvar NAME [value]: a value quoted with "" (doubled for one) or one
  // word; without one, NAME is undefined again.
  void SetVariable(std::string_view rest, size_t line) {
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    const std::string name = Lower(rest.substr(0, end));
    std::string_view value = rest.substr(end);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    if (name.empty()) {
      Add(line, TSeverity::kError, ":setvar without a name: left out");
      return;
    }
    std::erase_if(variables_, [&](const auto& v) { return Lower(v.first) == name; });
    if (value.empty()) return;
    variables_.emplace_back(name, Argument(value, "\""));
  }

  static bool HasVariable(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while ((p = static_cast<const char*>(std::memchr(p, '$', static_cast<size_t>(end - p)))) !=
           nullptr) {
      if (++p < end && *p == '(') return true;
    }
    return false;
  }

  // The text with sqlcmd's $(NAME) replaced by their values wherever they
  // stand, line by line, each :setvar taking effect from its line on. An
  // undefined name stays and its line goes to `undefined`.
  std::string Substituted(std::string_view text,
                          std::vector<std::pair<size_t, std::string>>& undefined) {
    std::string out;
    out.reserve(text.size());
    variables_at_include_.clear();
    size_t line = 1;
    for (size_t pos = 0; pos < text.size(); ++line) {
      size_t end = text.find('\n', pos);
      end = end == std::string_view::npos ? text.size() : end + 1;
      const std::string_view row = text.substr(pos, end - pos);
      pos = end;
      std::string_view command = row;
      while (!command.empty() && IsBlank(command.front())) command.remove_prefix(1);
      const std::string word = Lower(command.substr(0, 8));
      if (word.starts_with(":setvar") && (word.size() == 7 || IsBlank(word[7]))) {
        std::string_view rest = command.substr(7);
        while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() &&
               (IsBlank(rest.back()) || rest.back() == '\n' || rest.back() == '\r')) {
          rest.remove_suffix(1);
        }
        SetVariable(rest, line);
        out.append(row);
        continue;
      }
      size_t i = 0;
      while (i < row.size()) {
        const size_t at = row.find("$(", i);
        const size_t close = at == std::string_view::npos ? at : row.find(')', at + 2);
        if (close == std::string_view::npos) break;
        out.append(row.substr(i, at - i));
        const std::string_view name = row.substr(at + 2, close - at - 2);
        const std::string folded = Lower(name);
        const auto v = std::find_if(variables_.begin(), variables_.end(),
                                    [&](const auto& p) { return Lower(p.first) == folded; });
        if (v == variables_.end()) {
          undefined.emplace_back(line, "sqlcmd variable '" + std::string(name) +
                                           "' is not defined (by :setvar or convert -v): "
                                           "statement left out");
          out.append(row.substr(at, close + 1 - at));
        } else {
          out += v->second;
        }
        i = close + 1;
      }
      out.append(row.substr(i));
      if (word.starts_with(":r") && (word.size() == 2 || IsBlank(word[2]))) {
        variables_at_include_.emplace_back(line, variables_);
      }
    }
    return out;
  }

  // A literal that holds a byte cmds.txt cannot hold, spelled without it;
  // nullopt when the dialect has no way.
  std::optional<std::string> Spell(const sql::TToken& t, std::string_view bytes) {
    if (t.kind != sql::TTokenKind::kLiteral) return std::nullopt;
    switch (dialect_) {
      case sql::TDialect::kMysql: {
        // Without backslash escapes MySQL has no way to write them.
        if (mysql_.NoBackslashEscapes()) return std::nullopt;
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
        if (t.backslashes && t.prefix == 'N') return std::nullopt;
        if (t.backslashes) {
          // E'...', or '...' where standard_conforming_strings is off.
          std::string out = t.prefix == 'E' ? "" : "E";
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
        if (question_ == 0 && dialect_ == sql::TDialect::kPostgres &&
            std::memchr(bytes.data(), '?', bytes.size()) != nullptr) {
          question_ = line;
        }
        if (std::memchr(bytes.data(), '\r', bytes.size()) == nullptr) {
          out.append(bytes);
          return true;
        }
        // A carriage return is a blank between two tokens, which the run
        // would drop and so join them ("-\r-" would become a comment); the
        // one that ends a line goes with its line break.
        for (size_t i = 0; i < bytes.size(); ++i) {
          if (bytes[i] != '\r') {
            out += bytes[i];
          } else if (t.end - bytes.size() + i + 1 < script_.size() &&
                     script_[t.end - bytes.size() + i + 1] != '\n' &&
                     script_[t.end - bytes.size() + i + 1] != '\r') {
            out += ' ';
          }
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
      joined_ = sql::JoinedLiteral(bytes, t.backslashes);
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
    const size_t question = question_;
    ok_ = true;
    spelled_ = question_ = 0;
    std::string& out = statement_;
    size_t e = out.size();
    while (e > 0 && IsBlank(out[e - 1])) --e;
    out.resize(e);
    size_t b = 0;
    while (b < out.size() && IsBlank(out[b])) ++b;
    if (failure_) {
      Add(std::move(*failure_));
      failure_.reset();
    }
    if (!ok || b == out.size()) {
      out.clear();
      return;
    }
    Finish(facts, end, end_bytes, line, spelled, question, b);
    out.clear();
  }

  // The statement in statement_ from `b` on, trimmed at its end.
  void Finish(const sql::TStatementFacts& facts, const sql::TToken& end, std::string_view end_bytes,
              size_t line, size_t spelled, size_t question, size_t b) {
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
    if (!FollowSettings(out, b, line)) return;
    if (dialect_ == sql::TDialect::kPostgres) NoteTable(facts, std::string_view(out).substr(b));
    if (dialect_ == sql::TDialect::kMysql) Unwrap(out, b, line);
    if (question != 0 && !Unmarked(out, b, question)) return;
    const bool semicolon = end.kind == sql::TTokenKind::kStatementEnd && end_bytes == ";";
    if (semicolon) {
      out += ';';
    } else if (out.back() != ';') {
      out += ';';
    }
    const int repeat = end.kind == sql::TTokenKind::kStatementEnd ? std::max(end.repeat, 1) : 1;
    for (int i = 0; i < repeat; ++i) Emit(std::string_view(out).substr(b));
  }

  // A statement that is only /*!NNNNN SELECT ... */ returns rows where the
  // server reads the comment, yet looks like nothing to a driver that
  // skips comments: it leaves a result that no one reads, and MariaDB's
  // driver then refuses every later statement. Where every MariaDB and
  // MySQL from 5.5 on reads the comment (no version, or one below 5.7,
  // which MariaDB skips), the statement is written without it.
  void Unwrap(std::string& out, size_t& b, size_t line) {
    std::string_view s = std::string_view(out).substr(b);
    if (s.ends_with(';')) s.remove_suffix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    if (!s.starts_with("/*!") || !s.ends_with("*/") || s.find("*/") != s.size() - 2) return;
    std::string_view inner = s.substr(3, s.size() - 5);
    size_t digits = 0;
    while (digits < inner.size() && std::isdigit(static_cast<unsigned char>(inner[digits]))) {
      ++digits;
    }
    if (digits != 0 && digits != 5) return;
    if (digits == 5 && std::stoi(std::string(inner.substr(0, 5))) >= 50700) return;
    inner.remove_prefix(digits);
    while (!inner.empty() && IsBlank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && IsBlank(inner.back())) inner.remove_suffix(1);
    size_t word = 0;
    while (word < inner.size() && sql::IsWordByte(inner[word])) ++word;
    const std::string first = Lower(inner.substr(0, word));
    if (first != "select" && first != "show" && first != "with" && first != "values" &&
        first != "table" && first != "explain" && first != "describe" && first != "desc" &&
        first != "check" && first != "analyze" && first != "optimize" && first != "repair" &&
        first != "checksum" && first != "help" && !inner.starts_with("(")) {
      return;
    }
    Add(line, TSeverity::kNote,
        "a statement that is only a conditional comment returning rows (" +
            std::string(s.substr(0, std::min<size_t>(s.size(), 40))) +
            "...) is written without the comment, as every MariaDB and MySQL 5.5+ runs it: "
            "a driver would leave its rows unread");
    std::string body(inner);
    out.resize(b);
    out += body;
  }

  // PostgreSQL: the columns of a table the script creates, which a COPY
  // without a column list fills: all but the generated ones, in order
  // (none: its rows are empty lines).
  void NoteTable(const sql::TStatementFacts& facts, std::string_view statement) {
    if (!facts.first_words.starts_with("CREATE TABLE") &&
        !facts.first_words.starts_with("CREATE UNLOGGED TABLE")) {
      return;
    }
    size_t at = Lower(statement).find("table") + 5;
    const auto skip = [&] {
      while (at < statement.size() && IsBlank(statement[at])) ++at;
    };
    skip();
    if (Lower(statement.substr(at, 13)) == "if not exists") {
      at += 13;
      skip();
    }
    const size_t name = at;
    while (at < statement.size() && !IsBlank(statement[at]) && statement[at] != '(') ++at;
    const std::string table(statement.substr(name, at - name));
    tables_.erase(table);
    skip();
    if (at >= statement.size() || statement[at] != '(') return;
    // The elements of the list, split at its commas outside quotes and
    // parentheses.
    std::vector<std::string_view> elements;
    int depth = 0;
    size_t from = ++at;
    for (char quote = 0; at < statement.size(); ++at) {
      const char c = statement[at];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && depth-- == 0) {
        elements.push_back(statement.substr(from, at - from));
        break;
      } else if (c == ',' && depth == 0) {
        elements.push_back(statement.substr(from, at - from));
        from = at + 1;
      }
    }
    if (at >= statement.size()) return;
    const std::string rest = Lower(statement.substr(at + 1));
    if (rest.find("inherits") != std::string::npos) return;  // more columns than it names
    TTableColumns columns;
    for (std::string_view e : elements) {
      while (!e.empty() && IsBlank(e.front())) e.remove_prefix(1);
      while (!e.empty() && IsBlank(e.back())) e.remove_suffix(1);
      if (e.empty()) continue;
      size_t end = 0;
      if (e[0] == '"') {
        end = e.find('"', 1);
        end = end == std::string_view::npos ? e.size() : end + 1;
      } else {
        while (end < e.size() && sql::IsWordByte(e[end])) ++end;
      }
      const std::string first = Lower(e.substr(0, end));
      if (first == "like") return;  // columns of another table
      if (first == "constraint" || first == "primary" || first == "unique" || first == "check" ||
          first == "foreign" || first == "exclude") {
        continue;
      }
      const std::string lower = Lower(e);
      const size_t generated = lower.find("generated always as");
      bool computed = false;
      if (generated != std::string::npos) {
        size_t k = generated + 19;
        while (k < lower.size() && IsBlank(lower[k])) ++k;
        computed = k < lower.size() && lower[k] == '(';
      }
      if (computed) {
        columns.generated = true;
      } else {
        columns.filled.emplace_back(e.substr(0, end));
      }
    }
    tables_[table] = std::move(columns);
  }

  // PostgreSQL: a '?' in code (the operators ?|, ?&, ?#, ?-, jsonb's ?) is
  // a parameter marker to the ODBC driver. A statement that returns no rows
  // is written as a DO block that EXECUTEs it from a dollar-quoted
  // constant, which the driver passes on unread; one that returns rows has
  // no such form and is left out.
  bool Unmarked(std::string& out, size_t b, size_t line) {
    const std::string statement = out.substr(b);
    std::string first;
    for (size_t i = 0; i < statement.size() && sql::IsWordByte(statement[i]); ++i) {
      first += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i])));
    }
    static constexpr std::string_view kNoRows[] = {"INSERT", "UPDATE", "DELETE",  "MERGE",
                                                   "CREATE", "ALTER",  "DROP",    "COMMENT",
                                                   "GRANT",  "REVOKE", "TRUNCATE"};
    const bool no_rows =
        std::find(std::begin(kNoRows), std::end(kNoRows), first) != std::end(kNoRows) &&
        !sql::HasWord(statement, "RETURNING");
    if (!no_rows) {
      Add(line, TSeverity::kError,
          "a '?' outside quotes (a PostgreSQL operator such as ?|, ?& or jsonb's ?) is a "
          "parameter marker to the ODBC driver (\"Parameters exist but IPD isn't set\"), and a "
          "statement that returns rows has no other form the driver passes on: left out");
      return false;
    }
    std::string tag = "$korvelin$";
    for (int k = 0; statement.find(tag) != std::string::npos ||
                    statement.find("$korvelin_q" + tag.substr(9)) != std::string::npos;
         ++k) {
      tag = "$korvelin" + std::to_string(k) + "$";
    }
    const std::string inner = "$korvelin_q" + tag.substr(9);
    out.resize(b);
    out += "DO " + tag + " BEGIN EXECUTE " + inner + statement + inner + "; END " + tag;
    Add(line, TSeverity::kNote,
        "a '?' outside quotes (a PostgreSQL operator such as ?|, ?& or jsonb's ?) is a "
        "parameter marker to the ODBC driver: the statement is written as a DO block that "
        "EXECUTEs it, which the driver passes on unchanged");
    return true;
  }

  // The settings that move where the statements after this one end,
  // followed as the client follows them. A value convert cannot know
  // refuses the script from here: what follows is left out.
  bool FollowSettings(std::string& out, size_t b, size_t line) {
    if (dialect_ != sql::TDialect::kPostgres && dialect_ != sql::TDialect::kMysql) return true;
    const std::string_view statement = std::string_view(out).substr(b);
    const TSettingChange change = dialect_ == sql::TDialect::kPostgres ? postgres_.Follow(statement)
                                                                       : mysql_.Follow(statement);
    if (!change.refused.empty()) {
      Add(line, TSeverity::kError,
          change.refused +
              ": convert cannot know where the client ends the statements after it, so the "
              "script is refused from this line on (nothing from here is written)");
      refused_ = true;
      return false;
    }
    Apply(*reader_);
    if (!change.charset.empty()) return CharacterSet(change, out, b, line);
    return true;
  }

  // MariaDB/MySQL SET NAMES x: MariaDB's ODBC driver refuses it, and the
  // session keeps the driver's character set (UTF-8 for the Unicode one).
  // For the UTF-8 family that agrees with the client's, and a conditional
  // comment, which the driver passes on, gives the client's very session;
  // for any other the run would record another character set in every
  // routine and view than the client's run does.
  bool CharacterSet(const TSettingChange& change, std::string& out, size_t b, size_t line) {
    const std::string& charset = change.charset;
    if (charset == "utf8" || charset == "utf8mb3" || charset == "utf8mb4") {
      if (!change.charset_conditional) {
        const std::string statement = out.substr(b);
        out.resize(b);
        out += "/*!40101 " + statement + " */";
        Add(line, TSeverity::kNote,
            "SET NAMES " + charset +
                " is written as /*!40101 ... */, which MariaDB's ODBC driver passes on "
                "(it refuses the statement itself)");
      }
      return true;
    }
    Add(line, TSeverity::kError,
        "SET NAMES " + charset +
            " (or SET CHARACTER SET): the ODBC driver keeps its own character set for the "
            "session, so what the script creates would record another character set than the "
            "client's run: left out; name it in the connection string instead (CHARSET=" +
            charset + ")");
    return false;
  }

  // The settings followed so far, handed to a reader.
  void Apply(sql::TSqlReader& reader) const {
    if (dialect_ == sql::TDialect::kPostgres) {
      reader.SetStandardStrings(postgres_.StandardStrings());
    } else if (dialect_ == sql::TDialect::kMysql) {
      reader.SetBackslashEscapes(!mysql_.NoBackslashEscapes());
      reader.SetAnsiQuotes(mysql_.AnsiQuotes());
    }
  }

  void Emit(std::string_view statement) {
    if (refused_) return;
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

  // COPY name [(columns)] FROM stdin [options]: its rows follow.
  void StartCopy(std::string_view statement, size_t line) {
    copy_.reset();
    TCopy copy;
    copy.from = ReadCopyFrom(statement);
    copy.line = line;
    if (!copy.from.error.empty()) {
      Add(line, TSeverity::kError,
          "COPY ... FROM stdin with " + copy.from.error +
              ": its rows cannot be written as INSERT statements here; left out with them");
    }
    copy_ = std::move(copy);
  }

  static void AppendValue(std::string& insert, const TCopyField& field) {
    if (field.null) {
      insert += "NULL";
      return;
    }
    if (field.is_default) {
      insert += "DEFAULT";
      return;
    }
    const std::string& value = field.value;
    if (NeedsSpelling(value) || value.find('\\') != std::string::npos) {
      insert += "E'";
      insert += PostgresEscaped(value);
      insert += '\'';
    } else if (value.find('\'') == std::string::npos) {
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

  // The rows, a block at a time, as multi-row INSERT statements: a bad row
  // fails its block, as it would fail the COPY. They may come in pieces of
  // whole lines, `last` with the last; a CSV row that may go on past its
  // piece is read again with the next.
  void CopyRows(std::string_view piece, size_t line, bool last) {
    if (!copying_) {
      if (!copy_) return;
      // Its fields one by one: the strings keep their room.
      copy_run_.copy = std::move(*copy_);
      copy_run_.rows = copy_run_.statements = copy_run_.lines = copy_run_.width = 0;
      copy_run_.in_block = 0;
      copy_run_.carry.clear();
      copy_.reset();
      copying_ = true;
      const TCopyFrom& from = copy_run_.copy.from;
      copy_run_.dead = !from.error.empty();
      copy_run_.first_line = line;
      copy_run_.header = from.header;
      const auto table = from.columns.empty() ? tables_.find(from.table) : tables_.end();
      copy_run_.zero_columns = table != tables_.end() && table->second.filled.empty();
      copy_run_.head = "INSERT INTO " + from.table;
      if (!from.columns.empty()) copy_run_.head += ' ' + from.columns;
      if (table != tables_.end() && table->second.generated && !copy_run_.zero_columns) {
        // The columns the server fills, not its generated ones.
        copy_run_.head += " (";
        for (const std::string& c : table->second.filled) {
          copy_run_.head += (&c == &table->second.filled[0] ? "" : ", ") + c;
        }
        copy_run_.head += ')';
        copy_run_.width = table->second.filled.size();
      }
      // COPY writes the values of GENERATED ALWAYS identity columns as
      // given; an INSERT takes them only so.
      copy_run_.head += " OVERRIDING SYSTEM VALUE VALUES ";
      insert_.clear();
    }
    TCopyRun& run = copy_run_;
    if (last) copying_ = false;
    if (run.dead) return;
    std::string_view data = piece;
    if (!run.carry.empty()) {
      run.carry += piece;
      data = run.carry;
    }
    const TCopyFrom& from = run.copy.from;
    std::string& insert = insert_;
    const std::string_view head = run.head;
    const size_t per_block = options_.rows_per_insert;
    const auto emit = [&] {
      if (run.in_block == 0) return;
      insert += ';';
      Emit(insert);
      insert.clear();
      run.in_block = 0;
      ++run.statements;
    };
    size_t pos = 0, count = 0;
    while (true) {
      const size_t row_line = run.first_line + run.lines;
      const size_t row_start = pos, lines_before = run.lines;
      if (!ReadCopyRow(from, data, pos, fields_, count, run.lines)) break;
      if (!last && pos >= data.size()) {
        // Its quotes (or an escaped line break) may go on in the next piece.
        run.lines = lines_before;
        pos = row_start;
        break;
      }
      if (run.header) {
        run.header = false;
        if (from.header_match && !HeaderMatches(from, count)) {
          Add(row_line, TSeverity::kError,
              "the COPY header does not name its columns " + from.columns +
                  ": the COPY fails there; its rows are left out");
          insert.clear();
          run.dead = true;
          run.carry.clear();
          return;
        }
        continue;
      }
      if (run.zero_columns && count == 1 && !fields_[0].null && !fields_[0].is_default &&
          fields_[0].value.empty()) {
        // A table without columns: the server reads an empty line as a
        // row of none, which only DEFAULT VALUES writes.
        emit();
        Emit("INSERT INTO " + from.table + " DEFAULT VALUES;");
        ++run.rows;
        ++run.statements;
        continue;
      }
      if (run.width == 0) run.width = count;
      if (run.zero_columns || count != run.width ||
          (!from.names.empty() && count != from.names.size())) {
        Add(row_line, TSeverity::kError,
            "a COPY row of " + std::to_string(count) + " field(s) where the others have " +
                (run.zero_columns
                     ? std::string("none (the table has no column)")
                     : std::to_string(from.names.empty() ? run.width : from.names.size())) +
                ": the COPY fails there; its rows are left out");
        insert.clear();
        run.dead = true;
        run.carry.clear();
        return;
      }
      insert += run.in_block == 0 ? head : std::string_view(", ");
      insert += '(';
      for (size_t k = 0; k < count; ++k) {
        if (k > 0) insert += ", ";
        AppendValue(insert, fields_[k]);
      }
      insert += ')';
      ++run.rows;
      ++run.in_block;
      if (insert.size() >= kInsertBound || (per_block != 0 && run.in_block >= per_block)) emit();
    }
    if (!last) {
      std::string rest(data.substr(pos));
      run.carry = std::move(rest);
      return;
    }
    emit();
    std::string_view tail = data;
    if (tail.ends_with('\n')) tail.remove_suffix(1);
    if (tail.ends_with('\r')) tail.remove_suffix(1);
    if (tail != "\\." && !tail.ends_with("\n\\.")) {
      Add(run.first_line + run.lines, TSeverity::kWarning,
          "COPY data without its closing '\\.' line");
    }
    Add(run.copy.line, TSeverity::kNote,
        "COPY " + from.table + " FROM stdin cannot go through ODBC: its " +
            std::to_string(run.rows) + " row(s) are written as " + std::to_string(run.statements) +
            " INSERT statement(s) of up to " +
            (per_block != 0 ? std::to_string(per_block) + " rows" : std::string("1 MiB")) +
            " (a bad row fails its statement's rows, not the whole COPY)");
    run.carry.clear();
  }

  bool HeaderMatches(const TCopyFrom& from, size_t count) const {
    if (count != from.names.size()) return false;
    for (size_t k = 0; k < count; ++k) {
      if (fields_[k].null || fields_[k].value != from.names[k]) return false;
    }
    return true;
  }

  // Includes nest at most this deep; psql and sqlite3 would go on until
  // they ran out of files.
  static constexpr size_t kMostIncludes = 64;
  static constexpr const char* kPathSeparators = "/\\";

  std::string_view script_;  // the text being read: the script's or an included file's
  sql::TDialect dialect_;
  std::vector<std::string>* expected_;
  std::string& cmds_;
  const TCmdsSink* sink_;
  const TFindingSink* report_;  // or the findings are kept in result_
  std::string statement_;       // the statement so far, as written
  bool ok_ = true;              // nothing in it failed so far
  size_t spelled_ = 0;          // the line of its first literal spelled anew
  size_t question_ = 0;         // the line of its first '?' in code (PostgreSQL)
  std::optional<TFinding> failure_;
  size_t pending_line_ = 1;
  bool pending_content_ = false;
  std::string joined_;  // a continued constant, as one
  sql::TSqlReader* reader_ = nullptr;
  // PostgreSQL: the tables the script creates, as named.
  struct TTableColumns {
    std::vector<std::string> filled;  // the columns a COPY without a list fills
    bool generated = false;           // ... and it has generated ones besides
  };
  std::map<std::string, TTableColumns> tables_;
  TPostgresSession postgres_;  // the settings that move a statement's end
  TMysqlSession mysql_;
  bool refused_ = false;  // a setting convert cannot know: nothing more is written
  std::optional<TCopy> copy_;
  // COPY rows being read, piece by piece.
  struct TCopyRun {
    TCopy copy;
    size_t rows = 0, statements = 0, lines = 0, width = 0, in_block = 0, first_line = 0;
    bool header = false;
    bool dead = false;          // failed, or cannot be read: the rest is left out
    bool zero_columns = false;  // into a table the script made without columns
    std::string head;           // "INSERT INTO t (columns) VALUES "
    std::string carry;          // the start of a row that the last piece did not end
  };
  TCopyRun copy_run_;
  bool copying_ = false;
  std::string insert_;              // a block of COPY rows as one INSERT
  std::vector<TCopyField> fields_;  // a COPY row's fields
  TConversion result_;
  const TConvertOptions& options_;
  std::vector<std::pair<std::string, std::string>> variables_;  // sqlcmd's
  // sqlcmd's variables as they stood at each :r line of the file being read.
  std::vector<std::pair<size_t, std::vector<std::pair<std::string, std::string>>>>
      variables_at_include_;
  std::vector<std::string> including_;  // the keys of the files being read, outermost first
  std::string path_;                    // the file being read, as named ("" for stdin)
  std::string file_;                    // ... for its findings: "" for the script itself
  size_t include_line_ = 0;             // the line of the outermost include being read
  bool restricted_ = false;             // psql: inside \restrict ... \unrestrict
};

TFinding Utf16Finding(size_t line, sql::TUtf16 order, size_t bad) {
  TFinding f{line, 0, TSeverity::kNote,
             std::string("the text is UTF-16 (") +
                 (order == sql::TUtf16::kLittleEndian ? "little" : "big") +
                 "-endian, the byte-order mark FF FE or FE FF): decoded to UTF-8"};
  if (bad > 0) {
    f.severity = TSeverity::kError;
    f.message += ", but " + std::to_string(bad) +
                 " of its code units are no UTF-16 (an unpaired surrogate or a last odd byte): "
                 "each is U+FFFD now";
  }
  return f;
}

}  // namespace

std::string EscapeMarkers(std::string_view statement) {
  std::string out;
  out.reserve(statement.size() + 16);
  AppendEscaped(out, statement);
  return out;
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A script from a source is read this much at a time.
constexpr size_t kWindow = 4u << 20;

TFinding ByteOrderMarkDropped() {
  return TFinding{1, 0, TSeverity::kNote,
                  "the UTF-8 byte-order mark is dropped (the text is not converted)"};
}

TConversion Convert(std::string_view script, sql::TDialect dialect,
                    std::vector<std::string>* expected, const TCmdsSink* sink,
                    const TFindingSink* report, const TConvertOptions& options) {
  // A leading byte-order mark is no statement text; at the start of
  // cmds.txt the run would drop it and read the file as UTF-8. UTF-16 is
  // decoded, so that the run reads what the author wrote.
  std::vector<TFinding> opening;
  std::string decoded;
  if (const sql::TUtf16 order = sql::Utf16Mark(script); order != sql::TUtf16::kNone) {
    sql::TUtf16Text text = sql::DecodeUtf16(script, order);
    opening.push_back(Utf16Finding(1, order, text.bad));
    decoded = std::move(text.utf8);
    script = decoded;
  } else if (script.substr(0, 3) == kByteOrderMark) {
    script.remove_prefix(3);
    opening.push_back(ByteOrderMarkDropped());
  }
  if (report != nullptr) {
    for (const TFinding& f : opening) (*report)(f);
  }
  TConversion c;
  std::string buffer;
  // Room for one block and the statement that fills it, or for the whole
  // text of a small script.
  if (sink != nullptr) {
    buffer.reserve(std::min(script.size() + script.size() / 8 + 64, kOutputBlock + (64u << 10)));
  }
  TConversion done = TConverter(script, dialect, expected, sink != nullptr ? buffer : c.cmds, sink,
                                report, options)
                         .Run();
  done.cmds = std::move(c.cmds);
  for (const TFinding& f : opening) {
    if (f.severity == TSeverity::kError) done.failed = true;
  }
  if (report == nullptr)
    done.findings.insert(done.findings.begin(), opening.begin(), opening.end());
  return done;
}

}  // namespace

// The bytes a script read from a source would be read whole for: sqlcmd
// substitutes its variables through the whole text first, and UTF-16 is
// decoded whole.
TConversion ConvertStream(TByteSource& source, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report, const TConvertOptions& options) {
  if (dialect == sql::TDialect::kSqlServer) {
    const TScriptBytes bytes = ReadScriptBytes(source);
    return Convert(bytes.View(), dialect, nullptr, &sink, report, options);
  }
  TScriptWindow window(source, options.window != 0 ? options.window : kWindow);
  std::string_view text = window.Advance(0);
  while (!window.Final() && text.size() < 3) text = window.Advance(0);
  if (sql::Utf16Mark(text) != sql::TUtf16::kNone) {
    std::string whole(text);
    while (!window.Final()) whole += window.Advance(window.Text().size());
    return Convert(whole, dialect, nullptr, &sink, report, options);
  }
  std::vector<TFinding> opening;
  if (text.substr(0, 3) == kByteOrderMark) {
    text = window.Advance(3);
    opening.push_back(ByteOrderMarkDropped());
  }
  if (report != nullptr) {
    for (const TFinding& f : opening) (*report)(f);
  }
  // The output grows to a block as it fills: a small script, as most
  // are, never takes the block's room.
  std::string buffer;
  buffer.reserve(kFirstOutputRoom);
  TConversion done =
      TConverter(text, dialect, nullptr, buffer, &sink, report, options).Run(&window);
  if (report == nullptr) {
    done.findings.insert(done.findings.begin(), opening.begin(), opening.end());
  }
  return done;
}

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
                          std::vector<std::string>* expected, const TConvertOptions& options) {
  return Convert(script, dialect, expected, nullptr, nullptr, options);
}

TConversion ConvertScript(std::string_view script, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report, const TConvertOptions& options) {
  return Convert(script, dialect, nullptr, &sink, report, options);
}

TConversion ConvertScript(TByteSource& source, sql::TDialect dialect, const TCmdsSink& sink,
                          const TFindingSink* report, const TConvertOptions& options) {
  return ConvertStream(source, dialect, sink, report, options);
}

}  // namespace korvelin::job
