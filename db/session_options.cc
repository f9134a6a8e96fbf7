/*
 * Implements the run options and driver options declared in the header. ReadRunOptions splits a
 * connection string into attributes, reads and removes every Command Timeout, and rejoins the
 * remaining attributes from their written text. WithDriverOptions scans an ODBC string for its
 * Driver and option keys and appends one attribute for the MariaDB/MySQL or psqlODBC drivers. Both
 * parse through SplitAttributes, NormalizedKey and Unescape from the connection string module, and
 * the helpers here turn attributes back into text or numbers.
 */
#include "db/session_options.h"

#include <cstdint>
#include <vector>

#include "db/connection_string.h"

namespace korvelin {
namespace {

std::string_view Trim(std::string_view s) {
  return TrimBlanks(s);
}

// A quoted value is unescaped from its inner text with the quote that was used; an unquoted one is
// only trimmed, so inner blanks stay.
std::string ValueOf(const TAttribute& a) {
  return a.quote ? Unescape(a.inner, a.quote) : std::string(Trim(a.value));
}

// The attribute's text as written, from its key to the end of its value.
std::string_view Written(std::string_view text, const TAttribute& a) {
  // Offsets come from pointer differences, so the attribute must come from splitting this same
  // text.
  const size_t begin = static_cast<size_t>(a.key.data() - text.data());
  const std::string_view last = a.has_equals ? a.value : a.key;
  const size_t end = static_cast<size_t>(last.data() - text.data()) + last.size();
  return text.substr(begin, end - begin);
}

bool HasProvider(std::string_view text) {
  for (const TAttribute& a : SplitAttributes(text)) {
    if (a.has_equals && NormalizedKey(a.key) == "provider") return true;
  }
  return false;
}

// A number as the C library's strtoul reads one, as the MySQL drivers read
// their OPTION bits: blanks, a sign, the digits up to the first other byte;
// 0 without digits. The drivers keep it in 32 bits.
std::uint32_t DriverNumber(std::string_view s) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // n * 10 + digit exceeds UINT64_MAX exactly when n > (UINT64_MAX - digit) / 10. Once set, the
    // flag stays set and n is pinned after the loop.
    if (n > (UINT64_MAX - digit) / 10) overflow = true;
    n = n * 10 + digit;
  }
  if (overflow) n = UINT64_MAX;
  // Unsigned negation wraps modulo 2^64, as strtoul does. So "-1" becomes all ones and still has
  // every bit after the cast, which is why OPTION=-1 already holds the multi-statement bit.
  if (negative) n = 0 - n;
  return static_cast<std::uint32_t>(n);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(const std::string& s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string Appended(std::string_view odbc, std::string_view attribute) {
  std::string out(odbc);
  // A separator is added only when the string does not already end in ";", so "OPTION=3;" gets no
  // doubled ";". An empty string gets none either.
  if (!out.empty() && out.back() != ';') out += ';';
  out += attribute;
  return out;
}

}  // namespace

TRunOptions ReadRunOptions(std::string_view connection_string) {
  TRunOptions options;
  // With a Provider, double and single quotes delimit values besides braces, so a Command Timeout
  // inside a quoted Password stays text.
  const std::string_view quotes = HasProvider(connection_string) ? "\"'{" : "{";
  const std::vector<TAttribute> list = SplitAttributes(connection_string, quotes);
  std::vector<std::string_view> kept;
  bool found = false;
  for (const TAttribute& a : list) {
    const std::string key = NormalizedKey(a.key);
    // Attributes without "=" and all other keys are kept as written, in order.
    if (!a.has_equals || (key != "command timeout" && key != "commandtimeout")) {
      kept.push_back(Written(connection_string, a));
      continue;
    }
    found = true;
    // Trimmed again after unescaping, since a quoted value keeps its blanks.
    const std::string value(Trim(ValueOf(a)));
    int seconds = 0;
    // At most 10 digits keeps stoll in range. For example, 2147483648 passes this check and is
    // refused by the comparison below, while signs and dots fail the digit loop.
    bool valid = !value.empty() && value.size() <= 10;
    for (char c : value) valid = valid && c >= '0' && c <= '9';
    if (valid && std::stoll(value) <= 2147483647) {
      seconds = static_cast<int>(std::stoll(value));
      options.command_timeout = seconds;
      // Each occurrence overwrites the previous value and error alike, so the last one wins: "abc"
      // then "3" gives 3 with no error.
      options.error.clear();
    } else {
      options.command_timeout.reset();
      options.error =
          "Invalid connection string attribute Command Timeout: a whole number of seconds "
          "expected (0: no limit)";
    }
  }
  // Without any Command Timeout the string is returned exactly as given.
  if (!found) {
    options.rest.assign(connection_string);
    return options;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) options.rest += ';';
    options.rest += kept[i];
  }
  return options;
}

std::string WithDriverOptions(std::string_view odbc) {
  std::optional<std::string> driver;
  std::optional<std::string> option, multi;
  bool rollback_chosen = false;
  // Only braces delimit values here, so "Pwd={a;OPTION=3}" hides its OPTION from this scan.
  for (const TAttribute& a : SplitAttributes(odbc, "{")) {
    if (!a.has_equals) continue;
    const std::string key = NormalizedKey(a.key);
    // Lowercased for the substring tests below; a later Driver replaces an earlier one.
    if (key == "driver") driver = Lower(Trim(ValueOf(a)));
    // MariaDB's driver reads both names into one field; the last one wins.
    if (key == "option" || key == "options") option = ValueOf(a);
    if (key == "multi_statements") multi = ValueOf(a);
    // psqlODBC reads the level after a "-"; "7.4" alone leaves its default.
    if ((key == "protocol" || key == "a1") && ValueOf(a).find('-') != std::string::npos) {
      rollback_chosen = true;
    }
  }
  // A string without Driver, such as a DSN-only one, is returned unchanged.
  if (!driver) return std::string(odbc);
  if (Contains(*driver, {"mariadb", "mysql", "maodbc", "myodbc"})) {
    // MULTI_STATEMENTS reading 0 leaves the string as it is, whatever OPTION says; a nonzero value
    // falls through to adding the bit.
    if (multi && DriverNumber(*multi) == 0) return std::string(odbc);
    const std::uint32_t bits = option ? DriverNumber(*option) : 0;
    if (bits & kMultiStatementsOption) return std::string(odbc);
    // The string's bits are ORed with the multi-statement bit. For example, OPTION=3 gets
    // OPTION=67108867 appended after it, and as the last OPTION it is the one that counts.
    return Appended(odbc, "OPTION=" + std::to_string(bits | kMultiStatementsOption));
  }
  if (Contains(*driver, {"postgres", "psqlodbc"}) && !rollback_chosen) {
    // Appended even after a Protocol without a level, so "Protocol=7.4" is followed by
    // "Protocol=7.4-0".
    return Appended(odbc, "Protocol=7.4-0");
  }
  return std::string(odbc);
}

}  // namespace korvelin
