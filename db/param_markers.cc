/*
 * Rewrites named markers to "?" in one pass, copying runs of ordinary bytes whole and stopping
 * only at quotes and colons; a text without any colon is returned as a copy at once.
 */
#include "db/param_markers.h"

#include <array>
#include <cstring>

namespace korvelin {
namespace {

bool IsQuote(char c) {
  return c == '\'' || c == '"' || c == '`';
}

bool EndsName(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ')';
}

}  // namespace

TMarkerScan RewriteParamMarkers(std::string_view text) {
  TMarkerScan scan;
  if (std::memchr(text.data(), ':', text.size()) == nullptr) {
    scan.text.assign(text);
    return scan;
  }
  // Bytes that change the scan's state; everything between them is copied
  // in one piece.
  static const auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {'\'', '"', '`', ':'}) special[c] = true;
    return special;
  }();
  std::string& out = scan.text;
  out.reserve(text.size());
  bool quoted = false;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text, i, run - i);
    if (run == n) break;
    i = run;
    char c = text[i];
    if (IsQuote(c)) {
      quoted = !quoted;
    } else if (!quoted) {
      // Outside quotes "::" yields one ":" and skips both bytes, so "5::::int" becomes "5::int".
      if (i + 1 < n && text[i + 1] == ':') {
        out += ':';
        i += 2;
        continue;
      }
      // The name scan still toggles the quote flag, so a quote inside a name carries the name past
      // blanks, commas and ")" until that quote is closed.
      size_t j = i + 1;
      for (; j < n; ++j) {
        char d = text[j];
        if (IsQuote(d)) {
          quoted = !quoted;
        } else if (!quoted && EndsName(d)) {
          break;
        }
      }
      out += '?';
      ++scan.parameters;
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return scan;
}

}  // namespace korvelin
