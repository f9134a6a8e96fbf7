#include "db/connection_string.h"

#include <cctype>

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

// The value of one attribute, passwords masked.
std::string MaskedValue(const TAttribute& a) {
  if (IsPasswordKey(a.key)) return std::string(kPasswordMask);
  if (a.value.find('=') == std::string_view::npos) return std::string(a.value);
  if (a.quote == 0) return MaskPasswords(a.value);
  // A quoted value that holds attributes of its own: mask inside it, keeping
  // the quoting as it was written.
  std::string out(a.value.substr(
      0, a.value.size() - a.inner.size() - a.after_quote.size() - (a.closed ? 1 : 0)));
  out += Escape(MaskPasswords(Unescape(a.inner, a.quote)), a.quote);
  if (a.closed) out += ClosingQuote(a.quote);
  out += MaskPasswords(a.after_quote);
  return out;
}

}  // namespace

std::vector<TAttribute> SplitAttributes(std::string_view text) {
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
    if (first < text.size() && (text[first] == '"' || text[first] == '\'' || text[first] == '{')) {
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

std::string NormalizedKey(std::string_view key) {
  std::string out(Trim(key));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsPasswordKey(std::string_view key) {
  std::string k = NormalizedKey(key);
  constexpr std::string_view kPassword = "password";
  return k == "pwd" || (k.size() >= kPassword.size() &&
                        k.compare(k.size() - kPassword.size(), kPassword.size(), kPassword) == 0);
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
  std::vector<TAttribute> list = SplitAttributes(text);
  std::string out;
  out.reserve(text.size());
  // Rebuild from the pieces; the separators between attributes are the ";"
  // that split them, so joining reproduces every unmasked byte.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ';';
    const TAttribute& a = list[i];
    out += a.key;
    if (!a.has_equals) continue;
    out += '=';
    out += MaskedValue(a);
  }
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
