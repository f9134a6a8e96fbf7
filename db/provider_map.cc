#include "db/provider_map.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "db/connection_string.h"

namespace korvelin {
namespace {

constexpr std::string_view kProviders[] = {"sqloledb",  "sqlncli",    "sqlncli10",
                                           "sqlncli11", "msoledbsql", "msoledbsql19"};

// ADO quotes values with these; braces are text to it.
constexpr std::string_view kAdoQuotes = "\"'";

// The drivers in the order of preference; the first is a family whose newest
// version wins.
enum TDriver { kOdbcDriver, kSqlServer, kFreeTds, kDrivers };

// How a keyword's value is read and written.
enum class TValue {
  kDrop,     // only ADO knows it
  kText,     // copied
  kServer,   // host, host,port or host\instance
  kTrusted,  // SSPI (or true, yes): the driver's trusted connection; false, no: none
  kYesNo,    // true or yes, false or no
  kNumber,   // a whole number
  kEncrypt,  // false or optional, true or mandatory, strict
  kTimeout,  // the login timeout, in seconds: a connection attribute, not a keyword
};

struct TKeyword {
  // The ADO names (compared without regard to case); messages name the first.
  std::array<std::string_view, 5> ado;
  TValue value;
  // The driver's keyword; empty where it has none (the value is dropped).
  std::array<std::string_view, kDrivers> odbc;
};

// The one table of the mapping, in the order the ODBC string is written.
constexpr TKeyword kKeywords[] = {
    {{"Data Source", "Server", "Address", "Addr", "Network Address"},
     TValue::kServer,
     {"Server", "Server", "Server"}},
    {{"Initial Catalog", "Database"}, TValue::kText, {"Database", "Database", "Database"}},
    {{"User ID", "UID"}, TValue::kText, {"UID", "UID", "UID"}},
    {{"Password", "PWD"}, TValue::kText, {"PWD", "PWD", "PWD"}},
    {{"Integrated Security", "Trusted_Connection"},
     TValue::kTrusted,
     {"Trusted_Connection", "Trusted_Connection", "Trusted_Connection"}},
    {{"Connect Timeout", "Connection Timeout"}, TValue::kTimeout, {}},
    {{"Application Name", "APP"}, TValue::kText, {"APP", "APP", "APP"}},
    {{"Workstation ID", "WSID"}, TValue::kText, {"WSID", "WSID", "WSID"}},
    {{"Current Language", "Language"}, TValue::kText, {"Language", "Language", "Language"}},
    {{"Use Encryption for Data", "Encrypt"},
     TValue::kEncrypt,
     {"Encrypt", "Encrypt", "Encryption"}},
    {{"Trust Server Certificate", "TrustServerCertificate"},
     TValue::kYesNo,
     {"TrustServerCertificate", "TrustServerCertificate", ""}},
    {{"Auto Translate", "AutoTranslate"}, TValue::kYesNo, {"AutoTranslate", "AutoTranslate", ""}},
    {{"Packet Size"}, TValue::kNumber, {"", "", "PacketSize"}},
    {{"Persist Security Info", "OLE DB Services", "Provider"}, TValue::kDrop, {}},
    // The program's own: each statement's time.
    {{"Command Timeout", "CommandTimeout"}, TValue::kDrop, {}},
    // The mapping names the driver itself.
    {{"Driver", "DSN", "FileDSN", "SaveFile"}, TValue::kDrop, {}},
};

// The drivers' values for optional, mandatory and strict encryption; empty
// where the driver has no such level.
constexpr std::array<std::string_view, 3> kEncryptValues[kDrivers] = {
    {"no", "yes", "strict"}, {"no", "yes", ""}, {"request", "require", ""}};

// What the driver gets besides the mapped keywords. The program hands
// FreeTDS UTF-8 through the narrow calls, which it would otherwise read in
// its own default. SQL Server speaks only TDS 7.x (and answers a newer client
// with its own version); FreeTDS's "auto" would follow every failed attempt
// with one in Sybase's protocol, doubling the wait, unless the string asks
// for a version itself.
struct TFixed {
  std::string_view key, value;
  bool string_may_override;
};
constexpr TFixed kFixed[kDrivers][2] = {
    {}, {}, {{"ClientCharset", "UTF-8", false}, {"TDS_Version", "7.4", true}}};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The number in `s` when it is a whole number no greater than `max`.
std::optional<unsigned> Number(std::string_view s, unsigned max) {
  s = Trim(s);
  unsigned n = 0;
  if (!AllDigits(s)) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n > max) return std::nullopt;
  return n;
}

// The version of an "ODBC Driver NN for SQL Server", if `name` is one.
std::optional<unsigned> OdbcDriverVersion(std::string_view name) {
  constexpr std::string_view kHead = "odbc driver ", kTail = " for sql server";
  if (name.size() <= kHead.size() + kTail.size() || !StartsWithNoCase(name, kHead) ||
      !EqualsNoCase(name.substr(name.size() - kTail.size()), kTail)) {
    return std::nullopt;
  }
  return Number(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()), 9999);
}

TDriver KindOf(std::string_view name) {
  if (OdbcDriverVersion(name)) return kOdbcDriver;
  return EqualsNoCase(name, "SQL Server") ? kSqlServer : kFreeTds;
}

std::string ValueOf(const TAttribute& a) {
  return a.quote ? Unescape(a.inner, a.quote) : std::string(Trim(a.value));
}

// In braces as the Microsoft drivers (and psqlODBC) read them: "}" doubled.
std::string Braced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

bool NeedsBraces(std::string_view value) {
  return value.find_first_of(";{}") != std::string_view::npos ||
         (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back())));
}

// FreeTDS reads a braced value up to the first "};" and takes every byte
// before it as it stands ("}}" stays two bytes), so a value goes into its
// braces unchanged and one that holds "};" cannot be written at all.
bool FreeTdsCannotCarry(std::string_view value) {
  return value.find("};") != std::string_view::npos;
}

// An ODBC attribute whose value the driver reads back exactly: in braces
// wherever a plain value could end early or start a quote.
std::string Attribute(std::string_view key, std::string_view value, TDriver driver) {
  if (!NeedsBraces(value)) return std::string(key) + "=" + std::string(value);
  if (driver == kFreeTds) return std::string(key) + "={" + std::string(value) + "}";
  return std::string(key) + "=" + Braced(value);
}

// ODBC keys cannot hold these.
bool IsOdbcKey(std::string_view key) {
  return !key.empty() && key.find_first_of("[]{}(),;?*=!@") == std::string_view::npos;
}

std::optional<bool> YesNo(std::string_view value) {
  value = Trim(value);
  for (std::string_view yes : {"true", "yes"}) {
    if (EqualsNoCase(value, yes)) return true;
  }
  for (std::string_view no : {"false", "no"}) {
    if (EqualsNoCase(value, no)) return false;
  }
  return std::nullopt;
}

// The value is never shown: it may be a secret.
std::string Invalid(std::string_view name, std::string_view expected) {
  return "Invalid connection string attribute " + std::string(name) + ": " + std::string(expected);
}
std::string Invalid(const TKeyword& k, std::string_view expected) {
  return Invalid(k.ado[0], expected);
}

using TAttributes = std::vector<std::pair<std::string_view, std::string>>;

// The driver's attributes for the value of Data Source; nullopt with
// `error` set when the value cannot be read.
std::optional<TAttributes> ServerAttributes(std::string_view value, TDriver driver,
                                            const TKeyword& k, std::string& error) {
  value = Trim(value);
  if (value.empty()) return TAttributes{};
  const std::string_view key = k.odbc[driver];
  // The Microsoft drivers read every form that the providers read.
  if (driver != kFreeTds) return TAttributes{{key, std::string(value)}};
  if (StartsWithNoCase(value, "tcp:")) value.remove_prefix(4);
  std::string_view host = value, port, instance;
  if (size_t comma = value.find(','); comma != std::string_view::npos) {
    host = Trim(value.substr(0, comma));
    port = Trim(value.substr(comma + 1));
    if (!Number(port, 65535).value_or(0)) {
      error = Invalid(k, "the port after \",\" must be a number from 1 to 65535");
      return std::nullopt;
    }
  }
  if (size_t slash = host.find('\\'); slash != std::string_view::npos) {
    instance = host.substr(slash + 1);
    host = host.substr(0, slash);
  }
  // Windows' names for this machine.
  if (host == "." || EqualsNoCase(host, "(local)")) host = "localhost";
  // A port makes the instance's name moot, as with the other drivers.
  if (!port.empty()) return TAttributes{{key, std::string(host)}, {"Port", std::string(port)}};
  if (!instance.empty()) {
    return TAttributes{{key, std::string(host) + "\\" + std::string(instance)}};
  }
  return TAttributes{{key, std::string(host)}};
}

// The index in kKeywords of an ADO keyword; past the end for any other.
size_t KeywordIndex(std::string_view key) {
  size_t i = 0;
  for (; i < std::size(kKeywords); ++i) {
    for (std::string_view name : kKeywords[i].ado) {
      if (!name.empty() && EqualsNoCase(name, key)) return i;
    }
  }
  return i;
}

}  // namespace

bool NamesSqlServerProvider(std::string_view ado) {
  std::optional<std::string> provider;
  for (const TAttribute& a : SplitAttributes(ado, kAdoQuotes)) {
    if (a.has_equals && NormalizedKey(a.key) == "provider") provider = NormalizedKey(ValueOf(a));
  }
  if (!provider) return false;
  std::string_view name = *provider;
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    if (!AllDigits(name.substr(dot + 1))) return false;
    name = name.substr(0, dot);
  }
  for (std::string_view p : kProviders) {
    if (name == p) return true;
  }
  return false;
}

bool NamesFreeTdsDriver(std::string_view odbc) {
  std::optional<std::string> driver;
  for (const TAttribute& a : SplitAttributes(odbc, "{")) {
    if (a.has_equals && NormalizedKey(a.key) == "driver") {
      driver = a.quote ? Unescape(a.inner, a.quote) : std::string(Trim(a.value));
    }
  }
  if (!driver) return false;
  const std::string name = NormalizedKey(*driver);
  return name == "freetds" || name.find("libtdsodbc.so") != std::string::npos;
}

std::vector<std::string_view> SqlServerProviderKeywords() {
  std::vector<std::string_view> out;
  for (const TKeyword& k : kKeywords) {
    for (std::string_view name : k.ado) {
      if (!name.empty()) out.push_back(name);
    }
  }
  return out;
}

std::optional<std::string> ChooseSqlServerDriver(const std::vector<std::string>& installed) {
  const std::string* best = nullptr;
  unsigned best_version = 0;
  for (const std::string& name : installed) {
    std::optional<unsigned> version = OdbcDriverVersion(name);
    if (version && (best == nullptr || *version > best_version)) {
      best = &name;
      best_version = *version;
    }
  }
  for (std::string_view fallback : {"SQL Server", "FreeTDS"}) {
    for (const std::string& name : installed) {
      if (best == nullptr && EqualsNoCase(name, fallback)) best = &name;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

TSqlServerConnection MapSqlServerConnection(std::string_view ado,
                                            const std::vector<std::string>& installed) {
  TSqlServerConnection result;
  std::optional<std::string> driver_name = ChooseSqlServerDriver(installed);
  if (!driver_name) {
    result.status = TSqlServerConnection::kNoDriver;
    return result;
  }
  const TDriver driver = KindOf(*driver_name);

  // The last value of each keyword; the others in order, the last of each.
  constexpr size_t kCount = std::size(kKeywords);
  std::array<std::optional<std::string>, kCount> values;
  std::vector<std::pair<std::string, std::string>> others;
  for (const TAttribute& a : SplitAttributes(ado, kAdoQuotes)) {
    std::string key = NormalizedKey(a.key);
    if (!a.has_equals || key.empty()) continue;
    const size_t i = KeywordIndex(key);
    if (a.quote && (!a.closed || !Trim(a.after_quote).empty())) {
      result.error =
          Invalid(i < kCount ? kKeywords[i].ado[0] : Trim(a.key),
                  a.closed ? "text after the closing quote" : "the closing quote is missing");
      return result;
    }
    if (i < kCount) {
      values[i] = ValueOf(a);
      continue;
    }
    std::erase_if(others, [&](const auto& o) { return NormalizedKey(o.first) == key; });
    others.emplace_back(std::string(Trim(a.key)), ValueOf(a));
  }

  // Windows authentication takes neither user nor password, as with the
  // providers.
  bool trusted = false;
  const size_t trusted_index = KeywordIndex("Integrated Security");
  if (const auto& value = values[trusted_index]) {
    std::optional<bool> yes = EqualsNoCase(Trim(*value), "sspi") ? true : YesNo(*value);
    if (!yes) {
      result.error = Invalid(kKeywords[trusted_index], "SSPI, true, yes, false or no expected");
      return result;
    }
    trusted = *yes;
  }

  std::string out = "Driver=" + Braced(*driver_name);
  std::vector<std::string> written = {"driver"};
  // The name a message gives for a value the driver cannot take.
  std::string_view refused;
  bool last_braced = false;
  auto add = [&](std::string_view key, std::string_view value, std::string_view name = {}) {
    if (driver == kFreeTds && FreeTdsCannotCarry(value)) {
      if (refused.empty()) refused = name.empty() ? key : name;
      return;
    }
    written.push_back(NormalizedKey(key));
    out += ';';
    out += Attribute(key, value, driver);
    last_braced = NeedsBraces(value);
  };
  for (size_t i = 0; i < kCount; ++i) {
    const TKeyword& k = kKeywords[i];
    if (!values[i]) continue;
    const std::string_view value = *values[i];
    const std::string_view key = k.odbc[driver];
    if (k.value == TValue::kTimeout) {
      result.login_timeout = Number(value, 2147483647);
      if (!result.login_timeout) {
        result.error = Invalid(k, "a whole number of seconds expected");
        return result;
      }
      continue;
    }
    if (key.empty() || (trusted && (key == "UID" || key == "PWD"))) continue;
    switch (k.value) {
      case TValue::kTrusted:
        if (trusted) add(key, "Yes");
        break;
      case TValue::kServer: {
        std::optional<TAttributes> server = ServerAttributes(value, driver, k, result.error);
        if (!server) return result;
        for (const auto& [server_key, server_value] : *server) {
          add(server_key, server_value, k.ado[0]);
        }
        break;
      }
      case TValue::kYesNo: {
        std::optional<bool> yes = YesNo(value);
        if (!yes) {
          result.error = Invalid(k, "true or false expected");
          return result;
        }
        add(key, *yes ? "Yes" : "No");
        break;
      }
      case TValue::kNumber:
        if (!Number(value, 2147483647)) {
          result.error = Invalid(k, "a whole number expected");
          return result;
        }
        add(key, Trim(value));
        break;
      case TValue::kEncrypt: {
        const std::string_view level_name = Trim(value);
        std::optional<bool> yes = YesNo(level_name);
        size_t level = yes                                     ? (*yes ? 1 : 0)
                       : EqualsNoCase(level_name, "optional")  ? 0
                       : EqualsNoCase(level_name, "mandatory") ? 1
                       : EqualsNoCase(level_name, "strict")    ? 2
                                                               : 3;
        if (level == 3) {
          result.error = Invalid(k, "true, false, optional, mandatory or strict expected");
          return result;
        }
        if (kEncryptValues[driver][level].empty()) {
          result.error =
              Invalid(k, "the ODBC driver " + *driver_name + " has no strict encryption");
          return result;
        }
        add(key, kEncryptValues[driver][level]);
        break;
      }
      default:
        add(key, value, k.ado[0]);
        break;
    }
  }
  for (const TFixed& fixed : kFixed[driver]) {
    if (fixed.key.empty()) continue;
    if (fixed.string_may_override && std::any_of(others.begin(), others.end(), [&](const auto& o) {
          return EqualsNoCase(o.first, fixed.key) && IsOdbcKey(o.first);
        })) {
      continue;
    }
    add(fixed.key, fixed.value);
  }
  for (const auto& [key, value] : others) {
    if (IsOdbcKey(key) &&
        std::find(written.begin(), written.end(), NormalizedKey(key)) == written.end()) {
      add(key, value);
    }
  }
  if (!refused.empty()) {
    result.error = Invalid(
        refused, "the ODBC driver " + *driver_name + " cannot take a value that holds \"};\"");
    return result;
  }
  // Without a ";" after it, FreeTDS would read the closing brace of the last
  // value as part of it.
  if (driver == kFreeTds && last_braced) out += ';';
  result.odbc = std::move(out);
  result.status = TSqlServerConnection::kMapped;
  return result;
}

}  // namespace korvelin
