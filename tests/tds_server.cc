/*
 * Runs a python3 TDS server script as a child process and reads back what it records. The
 * constructor makes a temporary directory holding the script and an empty record file, spawns the
 * child with pipes on its stdin and stdout, and takes the port from the first line the child
 * prints. The destructor closes the child's stdin, waits for it to exit, and removes the
 * directory. Records reads the record file one JSON line at a time through a small
 * recursive-descent parser and filters the lines by their "kind" field.
 */
#include "tests/tds_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/job.h"

extern char** environ;

namespace korvelin::test {

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes with no range check. For example, 0xE9 becomes 0xC3
// 0xA9.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

// Recursive descent over the JSON the server writes (ASCII, \u escapes).
class TJsonParser {
 public:
  explicit TJsonParser(std::string_view text) : text_(text) {}

  // Chooses the branch by the next character and stores the raw text it consumed in source_. A
  // "null" leaves kind_ as it was. A number is the longest run of sign, digit, dot and exponent
  // characters, taken without checking their order, and it fails only when that run is empty.
  bool Value(TJson& v) {
    Blank();
    const size_t start = at_;
    bool ok = false;
    if (Peek('{')) {
      ok = Object(v);
    } else if (Peek('[')) {
      ok = Array(v);
    } else if (Peek('"')) {
      v.kind_ = TJson::kString;
      ok = String(v.text_);
    } else if (Word("null")) {
      ok = true;
    } else if (Word("true") || Word("false")) {
      v.kind_ = TJson::kBool;
      v.text_ = std::string(text_.substr(start, at_ - start));
      ok = true;
    } else {
      while (at_ < text_.size() &&
             std::string_view("+-.eE0123456789").find(text_[at_]) != std::string_view::npos) {
        ++at_;
      }
      v.kind_ = TJson::kNumber;
      v.text_ = std::string(text_.substr(start, at_ - start));
      ok = at_ > start;
    }
    v.source_ = std::string(text_.substr(start, at_ - start));
    return ok;
  }
  bool AtEnd() {
    Blank();
    return at_ == text_.size();
  }

 private:
  void Blank() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool Eat(char c) {
    Blank();
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool Hex4(unsigned& code) {
    if (at_ + 4 > text_.size()) return false;
    // at_ moves past all four characters no matter how many of them stoul reads as hex digits.
    code = static_cast<unsigned>(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
    at_ += 4;
    return true;
  }
  bool String(std::string& out) {
    ++at_;  // the opening quote
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      c = text_[at_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = 0, low = 0;
          if (!Hex4(code)) return false;
          // A surrogate pair is one character; a lone surrogate stays as it is.
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            size_t back = at_;
            at_ += 2;
            if (Hex4(low) && low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;
            }
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          out += c;
      }
    }
    // This fails if the text ends before a closing quote.
    return Eat('"');
  }
  bool Array(TJson& v) {
    v.kind_ = TJson::kArray;
    ++at_;
    if (Eat(']')) return true;
    do {
      // The item is added before it is parsed, so a failure leaves a partly filled array.
      v.items_.emplace_back();
      if (!Value(v.items_.back())) return false;
    } while (Eat(','));
    return Eat(']');
  }
  bool Object(TJson& v) {
    v.kind_ = TJson::kObject;
    ++at_;
    if (Eat('}')) return true;
    do {
      std::string key;
      Blank();
      if (!Peek('"') || !String(key) || !Eat(':')) return false;
      // keys_ holds an index into items_. With a repeated key, the key points at the later value
      // and the earlier value stays in items_.
      v.keys_[key] = v.items_.size();
      v.items_.emplace_back();
      if (!Value(v.items_.back())) return false;
    } while (Eat(','));
    return Eat('}');
  }

  std::string_view text_;
  size_t at_ = 0;
};

// The whole text must be one value followed only by whitespace. Otherwise the parse adds a
// non-fatal gtest failure and returns a default TJson.
TJson TJson::Parse(std::string_view text) {
  TJson v;
  TJsonParser parser(text);
  if (!parser.Value(v) || !parser.AtEnd()) {
    ADD_FAILURE() << "not JSON: " << text;
    return TJson();
  }
  return v;
}

// Any kind other than a number gives 0. atoll stops at the first non-digit, so "1.5" gives 1.
long long TJson::Int() const {
  return kind_ == kNumber ? std::atoll(text_.c_str()) : 0;
}

// Returns a shared empty value when the index is out of range or the kind is wrong, so chained
// lookups never throw.
const TJson& TJson::operator[](size_t i) const {
  static const TJson null;
  return kind_ == kArray && i < items_.size() ? items_[i] : null;
}

const TJson& TJson::operator[](const std::string& key) const {
  static const TJson null;
  if (kind_ != kObject) return null;
  auto found = keys_.find(key);
  return found == keys_.end() ? null : items_[found->second];
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;  // UTF-8 passes through
    }
  }
  return out + "\"";
}

TTdsServer::TTdsServer(const std::string& script) {
  char pattern[] = "/tmp/korvelin-tds-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  {
    // The record file is created empty, so RecordText finds a file even before the server writes
    // any record.
    std::ofstream(dir_ + "/script.json", std::ios::binary) << script;
    std::ofstream(dir_ + "/record.jsonl", std::ios::binary);
  }
  int in[2], out[2];
  // With O_CLOEXEC no pipe end leaks into the child. dup2 onto fds 0 and 1 clears that flag on the
  // copies, so only those two survive the spawn.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_s = {
      "python3",  std::string(KORVELIN_SOURCE_DIR) + "/tests/tds/tds_server.py",
      "--script", dir_ + "/script.json",
      "--record", dir_ + "/record.jsonl"};
  std::vector<char*> argv;
  // The pointers point into argv_s, which must outlive the spawn call.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "could not start python3";
    // With pid_ at -1, the port loop and the destructor's wait are both skipped, and port_ stays
    // 0, so the failure below is also reported.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Closing the child's ends here lets a read of out[0] see EOF if the child exits, and lets the
  // child see EOF on stdin once stdin_ is closed.
  close(in[0]);
  close(out[1]);
  stdin_ = in[1];
  // The server prints its port once it listens.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Stops at the first newline, at EOF, or when 30 seconds pass with no data. atoi reads the
  // leading digits, so "51234\n" gives 51234.
  while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
    char buffer[64];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the TDS server did not start: " << line;
}

TTdsServer::~TTdsServer() {
  if (stdin_ >= 0) close(stdin_);  // the server's signal to stop
  if (pid_ > 0) {
    int status = 0;
    // Polls every 10 ms. After more than 10000 ms it sends SIGKILL and does a blocking wait so
    // that the child is reaped.
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) == 0; waited += 10) {
      if (waited > 10000) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
  }
  if (!dir_.empty() && std::getenv("KORVELIN_KEEP_JOBS") == nullptr) {
    // The directory is quoted for the shell because it goes into a command line.
    std::system(("rm -rf " + ShellQuote(dir_)).c_str());
  }
}

std::string TTdsServer::RecordText() const {
  return ReadFile(dir_ + "/record.jsonl");
}

std::vector<TJson> TTdsServer::Records(const std::string& kind) const {
  std::vector<TJson> records;
  std::string text = RecordText();
  // Drops everything after the last newline, and the whole text if there is no newline. For
  // example, "a\nb" becomes "a\n".
  text.erase(text.rfind('\n') == std::string::npos ? 0
                                                   : text.rfind('\n') + 1);  // a line half written
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    TJson record = TJson::Parse(line);
    // An empty kind keeps every record.
    if (kind.empty() || record["kind"].Str() == kind) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace korvelin::test
