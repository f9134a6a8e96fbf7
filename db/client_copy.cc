/*
 * Reports whether SQL text holds a COPY statement that moves data between the server and the
 * client's standard streams. ClientCopyDirection walks the text once, using the helpers to skip
 * comments, string constants, quoted identifiers and dollar-quoted bodies so that words inside
 * them never count. For the current statement it tracks whether the first word was COPY, how deep
 * the scan is in parentheses, and the word just before. A ';' resets all of that, so each
 * statement is judged on its own.
 */
#include "db/client_copy.h"

#include <string>

namespace korvelin {
namespace {

bool IsWordStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above count as letters, so a non-ASCII byte joins a word instead of ending
  // it.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool IsWordPart(char c) {
  // '$' may continue a word but never start one; a '$' met outside a word is tried as a dollar
  // quote.
  return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$';
}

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
  const char quote = s[at];
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (backslashes && s[i] == '\\') {
      // Skips the escaped byte, so an escaped quote does not close the text.
      ++i;
    } else if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  // An unclosed quote runs to the end of the input.
  return s.size();
}

// The tag of a dollar quote opening at `at` ("$$" or "$name$"), or empty.
std::string_view DollarTag(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i < s.size() && IsWordStart(s[i])) {
    while (i < s.size() && IsWordPart(s[i]) && s[i] != '$') ++i;
  }
  // Example: "$ab$x" gives the tag "$ab$" and "$$" gives "$$"; "$1" gives empty, since a digit
  // cannot start a tag.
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
      // A line comment without a newline runs to the end.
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
        // The quote opens at `end`, so the E is never read as a word.
        i = EndOfQuoted(sql, end, true);
        first_word = false;
        previous.clear();
        continue;
      }
      std::string word = Lower(sql.substr(i, end - i));
      // Only a statement's first word can set copy.
      if (first_word) copy = word == "copy";
      first_word = false;
      // Outside parentheses only: "COPY t FROM STDIN" gives kFromStdin, while a FROM STDIN inside
      // a parenthesized query does not count.
      if (copy && depth == 0) {
        if (previous == "from" && word == "stdin") return TClientCopy::kFromStdin;
        if (previous == "to" && word == "stdout") return TClientCopy::kToStdout;
      }
      previous = std::move(word);
      i = end;
      continue;
    }
    first_word = false;
    // Any other byte, a quote included, breaks the pair, so FROM "stdin" never matches.
    previous.clear();
    if (c == '\'' || c == '"') {
      i = EndOfQuoted(sql, i, false);
    } else if (std::string_view tag = c == '$' ? DollarTag(sql, i) : std::string_view();
               !tag.empty()) {
      size_t end = sql.find(tag, i + tag.size());
      // The body runs to the next occurrence of the same tag; an unclosed body ends the scan.
      i = end == std::string_view::npos ? sql.size() : end + tag.size();
    } else {
      if (c == '(') ++depth;
      // A stray ')' never drives depth below zero.
      if (c == ')' && depth > 0) --depth;
      ++i;
    }
  }
  return TClientCopy::kNone;
}

}  // namespace korvelin
