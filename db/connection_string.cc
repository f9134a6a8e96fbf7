#include "db/connection_string.h"

#include <algorithm>
#include <cctype>

#include "db/provider_map.h"

namespace korvelin {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char ClosingQuote(char quote) {
  return quote == '{' ? '}' : quote;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Escape(std::string_view text, char quote) {
  char close = ClosingQuote(quote);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == close) out += c;
  }
  return out;
}

using TRanges = std::vector<std::pair<size_t, size_t>>;

constexpr std::string_view kAllQuotes = "\"'{";
constexpr std::string_view kOdbcQuotes = "{";
// Deeper nesting than this is not looked into: such a value is masked whole.
constexpr int kMaxNesting = 3;

// `inner` unescaped, with the position in `inner` of every byte it keeps.
std::string UnescapeMapped(std::string_view inner, char quote, std::vector<size_t>& where) {
  char close = ClosingQuote(quote);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    where.push_back(i);
    if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return out;
}

void CollectPasswordRanges(std::string_view text, int depth, TRanges& ranges,
                           bool as_driver_string);
bool UnescapedByProvider(std::string_view key);

// The ranges of password values in `text` under one reading of its quotes.
void CollectUnder(std::string_view text, std::string_view quotes, int depth, TRanges& ranges) {
  const std::vector<TAttribute> list = SplitAttributes(text, quotes);
  for (size_t i = 0; i < list.size(); ++i) {
    const TAttribute& a = list[i];
    if (!a.has_equals) continue;
    const size_t begin = static_cast<size_t>(a.value.data() - text.data());
    if (IsPasswordKey(a.key)) {
      // A fragment without "=" is no keyword: after a password written
      // without quotes it is what followed a ";" in the password, and is
      // masked with it. (Read so once, with every quote: under ODBC's
      // reading alone a quoted value around it could seem to end early.)
      const std::string_view written = Trim(a.value);
      const bool open =
          quotes == kAllQuotes &&
          (written.empty() || kAllQuotes.find(written.front()) == std::string_view::npos);
      size_t end = begin + a.value.size();
      while (open && i + 1 < list.size() && !list[i + 1].has_equals &&
             !Trim(list[i + 1].key).empty()) {
        ++i;
        end = static_cast<size_t>(list[i].key.data() - text.data()) + list[i].key.size();
      }
      ranges.emplace_back(begin, end);
      continue;
    }
    // A value that holds attributes of its own, as Extended Properties does,
    // is read both as written and unescaped.
    if (a.value.find('=') == std::string_view::npos) continue;
    if (depth >= kMaxNesting) {
      ranges.emplace_back(begin, begin + a.value.size());
      continue;
    }
    // As written, except in braces, which every reading unescapes.
    if (a.quote != '{') {
      TRanges inner;
      CollectPasswordRanges(a.value, depth + 1, inner, true);
      for (auto [b, e] : inner) ranges.emplace_back(begin + b, begin + e);
    }
    if (a.quote == 0) continue;
    std::vector<size_t> where;
    std::string plain = UnescapeMapped(a.inner, a.quote, where);
    const size_t inner_begin = static_cast<size_t>(a.inner.data() - text.data());
    TRanges unescaped;
    CollectPasswordRanges(plain, depth + 1, unescaped, true);
    for (auto [b, e] : unescaped) {
      if (b >= e) {  // an empty password: masked all the same
        const size_t at = inner_begin + (b < where.size() ? where[b] : a.inner.size());
        ranges.emplace_back(at, at);
        continue;
      }
      size_t last = where[e - 1];
      // A kept quote stood for two bytes; cover both.
      if (last + 1 < a.inner.size() && a.inner[last] == ClosingQuote(a.quote)) ++last;
      ranges.emplace_back(inner_begin + where[b], inner_begin + last + 1);
    }
  }
}

// The ranges of password values as FreeTDS reads the string: a key runs
// from the first byte that is neither ";" nor " " to the next "="; a value
// that opens with "{" right after the "=" runs to the first "}" that a ";"
// follows (with no such "}", to the end, the last brace included), knowing
// no "}}"; any other value runs to the next ";". So `PWD={Ab}c;d9};` is the
// password "Ab}c;d9", where the other readings end it at the first "}".
// With a Provider, the values that the program unescapes itself (ADO's
// quotes) are skipped: the driver gets them rewritten, and they are read as
// the program reads them elsewhere.
void CollectFreeTdsRanges(std::string_view text, TRanges& ranges, bool provider) {
  constexpr size_t npos = std::string_view::npos;
  size_t p = 0;
  while (p < text.size()) {
    while (p < text.size() && text[p] == ';') ++p;
    const size_t equals = text.find('=', p);
    if (equals == npos) break;
    while (p < equals && text[p] == ' ') ++p;
    const std::string_view key = text.substr(p, equals - p);
    const size_t value = equals + 1;
    size_t end;
    const std::string_view last_key = key.substr(key.rfind(';') == npos ? 0 : key.rfind(';') + 1);
    const size_t first = text.find_first_not_of(" \t", value);
    if (provider && UnescapedByProvider(last_key) && first != npos &&
        kAllQuotes.find(text[first]) != npos) {
      const char close = ClosingQuote(text[first]);
      for (end = first + 1; end < text.size(); ++end) {
        if (text[end] != close) continue;
        if (end + 1 >= text.size() || text[end + 1] != close) break;
        ++end;  // a doubled quote stands for one
      }
      p = std::min(text.find(';', end), text.size()) + 1;
      continue;
    }
    if (value < text.size() && text[value] == '{') {
      end = value + 1;
      while ((end = text.find('}', end)) != npos &&
             !(end + 1 < text.size() && text[end + 1] == ';'))
        ++end;
      if (end == npos) end = text.size();
    } else {
      end = std::min(text.find(';', value), text.size());
    }
    const bool brace = end < text.size() && text[end] == '}';
    if (IsPasswordKey(key)) ranges.emplace_back(value, brace ? end + 1 : end);
    p = end + (brace ? 2 : 1);
  }
}

// Drivers and providers read quotes differently (ODBC knows only braces,
// FreeTDS its own braces), so a value counts as a password under any of
// the readings; FreeTDS's on a string that names a Provider only where the
// program passes it on as written.
void CollectPasswordRanges(std::string_view text, int depth, TRanges& ranges,
                           bool as_driver_string) {
  CollectUnder(text, kAllQuotes, depth, ranges);
  CollectUnder(text, kOdbcQuotes, depth, ranges);
  CollectFreeTdsRanges(text, ranges, !as_driver_string);
}

// Keys whose quoted values the OLE DB provider for ODBC unescapes itself;
// every other value it passes on as written, for the driver to read.
bool UnescapedByProvider(std::string_view key) {
  const std::string k = NormalizedKey(key);
  return k == "extended properties" || k == "data source" || k == "user id" ||
         k == "initial catalog";
}

// The quotes that delimit values as the program and the driver read the
// string: with a Provider, the quotes of the values that the program
// unescapes (all of a SQL Server provider's, the MSDASQL keywords above);
// braces everywhere else, and inside such values, as ODBC reads them. Such a
// quote belongs to the value around a password, never to the password, and
// stays in the log.
void CollectDelimiters(std::string_view text, int provider, int depth, std::vector<size_t>& out) {
  for (const TAttribute& a : SplitAttributes(text, provider ? kAllQuotes : kOdbcQuotes)) {
    if (!a.has_equals || a.quote == 0 || !a.closed || IsPasswordKey(a.key)) continue;
    if (depth >= kMaxNesting) continue;  // masked whole
    if (a.quote != '{' && provider == 1 && !UnescapedByProvider(a.key)) continue;
    const size_t inner_begin = static_cast<size_t>(a.inner.data() - text.data());
    out.push_back(inner_begin - 1);
    out.push_back(inner_begin + a.inner.size());
    std::vector<size_t> where, inner;
    std::string plain = UnescapeMapped(a.inner, a.quote, where);
    CollectDelimiters(plain, 0, depth + 1, inner);
    const char close = ClosingQuote(a.quote);
    for (size_t at : inner) {
      const size_t written = where[at];
      out.push_back(inner_begin + written);
      // A doubled quote: both bytes stand for the one delimiter.
      if (a.inner[written] == close && written + 1 < a.inner.size() &&
          a.inner[written + 1] == close) {
        out.push_back(inner_begin + written + 1);
      }
    }
  }
}

}  // namespace

std::vector<TAttribute> SplitAttributes(std::string_view text, std::string_view quotes) {
  std::vector<TAttribute> list;
  size_t pos = 0;
  while (pos <= text.size()) {
    TAttribute a;
    size_t key_end = text.find_first_of("=;", pos);
    if (key_end == std::string_view::npos || text[key_end] == ';') {
      size_t end = key_end == std::string_view::npos ? text.size() : key_end;
      a.key = text.substr(pos, end - pos);
      a.value = text.substr(end, 0);
      list.push_back(a);
      if (key_end == std::string_view::npos) break;
      pos = end + 1;
      continue;
    }
    a.key = text.substr(pos, key_end - pos);
    a.has_equals = true;
    size_t v = key_end + 1;
    size_t first = v;
    while (first < text.size() && IsBlank(text[first])) ++first;
    size_t end;
    if (first < text.size() && quotes.find(text[first]) != std::string_view::npos) {
      a.quote = text[first];
      char close = ClosingQuote(a.quote);
      size_t i = first + 1;
      for (; i < text.size(); ++i) {
        if (text[i] != close) continue;
        if (i + 1 < text.size() && text[i + 1] == close) {
          ++i;  // a doubled closing quote stands for one
          continue;
        }
        break;
      }
      a.inner = text.substr(first + 1, (i < text.size() ? i : text.size()) - first - 1);
      a.closed = i < text.size();
      size_t after = a.closed ? i + 1 : text.size();
      end = text.find(';', after);
      if (end == std::string_view::npos) end = text.size();
      a.after_quote = text.substr(after, end - after);
    } else {
      end = text.find(';', v);
      if (end == std::string_view::npos) end = text.size();
    }
    a.value = text.substr(v, end - v);
    list.push_back(a);
    if (end >= text.size()) break;
    pos = end + 1;
  }
  return list;
}

std::string_view TrimBlanks(std::string_view text) {
  return Trim(text);
}

std::string NormalizedKey(std::string_view key) {
  std::string out(Trim(key));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsPasswordKey(std::string_view key) {
  const std::string k = NormalizedKey(key);
  // MariaDB's TLSKEYPWD, the Microsoft driver's KeystoreSecret and its
  // ClientKey ("file:path,password") among them.
  for (std::string_view secret : {"pwd", "password", "secret"}) {
    if (k.find(secret) != std::string::npos) return true;
  }
  return k == "clientkey";
}

std::string Unescape(std::string_view inner, char quote) {
  char close = ClosingQuote(quote);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return out;
}

std::string MaskPasswords(std::string_view text) {
  bool provider = false;
  for (const TAttribute& a : SplitAttributes(text)) {
    provider = provider || (a.has_equals && NormalizedKey(a.key) == "provider");
  }
  TRanges ranges;
  CollectPasswordRanges(text, 0, ranges, !provider);
  std::sort(ranges.begin(), ranges.end());
  std::vector<size_t> delimiters;
  if (!ranges.empty()) {
    CollectDelimiters(text, !provider ? 0 : NamesSqlServerProvider(text) ? 2 : 1, 0, delimiters);
    std::sort(delimiters.begin(), delimiters.end());
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t i = 0; i < ranges.size();) {
    size_t begin = ranges[i].first, end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
      end = std::max(end, ranges[i].second);
    if (begin < pos) begin = pos;
    out.append(text, pos, begin - pos);
    // The password bytes give way to the delimiters among them; a value of
    // delimiters alone still shows the mask, so that no length is told.
    const size_t mark = out.size();
    bool masked = false;
    size_t at = begin;
    for (auto d = std::lower_bound(delimiters.begin(), delimiters.end(), begin);
         d != delimiters.end() && *d < end; ++d) {
      if (*d < at) continue;
      if (*d > at) {
        out += kPasswordMask;
        masked = true;
      }
      out += text[*d];
      at = *d + 1;
    }
    if (at < end) {
      out += kPasswordMask;
      masked = true;
    }
    if (!masked) out.insert(mark, kPasswordMask);
    pos = std::max(pos, end);
  }
  out.append(text, pos);
  return out;
}

std::optional<std::string> OdbcConnectionString(std::string_view ado) {
  std::vector<TAttribute> list = SplitAttributes(ado);
  const TAttribute* provider = nullptr;
  for (const TAttribute& a : list) {
    if (a.has_equals && NormalizedKey(a.key) == "provider") provider = &a;
  }
  if (provider == nullptr) return std::string(ado);

  std::string name = NormalizedKey(provider->quote ? Unescape(provider->inner, provider->quote)
                                                   : std::string(provider->value));
  if (name != "msdasql" && name.rfind("msdasql.", 0) != 0) return std::nullopt;

  std::string out;
  auto add = [&out](std::string_view attribute) {
    if (attribute.empty()) return;
    if (!out.empty()) out += ';';
    out += attribute;
  };
  for (const TAttribute& a : list) {
    if (!a.has_equals) {
      add(a.key);
      continue;
    }
    std::string key = NormalizedKey(a.key);
    if (key == "provider") continue;
    std::string value = a.quote ? Unescape(a.inner, a.quote) : std::string(a.value);
    if (key == "extended properties") {
      add(value);
      continue;
    }
    const char* odbc_key = key == "data source"       ? "DSN"
                           : key == "user id"         ? "UID"
                           : key == "password"        ? "PWD"
                           : key == "initial catalog" ? "DATABASE"
                                                      : nullptr;
    if (odbc_key == nullptr) {
      add(std::string(a.key) + "=" + std::string(a.value));
    } else if (a.quote || value.find_first_of(";{}") != std::string::npos) {
      add(std::string(odbc_key) + "={" + Escape(value, '{') + "}");
    } else {
      add(std::string(odbc_key) + "=" + value);
    }
  }
  return out;
}

}  // namespace korvelin
