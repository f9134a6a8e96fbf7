// unixODBC, loaded at run time; text through the narrow calls in UTF-8.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/driver_manager.h"
#include "platform/codepage.h"
#include "platform/errors.h"

namespace korvelin::odbc {
namespace {

// The versioned names only: an unversioned libodbc.so belongs to the
// development package and may be another ABI.
constexpr const char* kLibraries[] = {"libodbc.so.2", "libodbc.so.1"};

// Entry points that carry text, reached only through this file's wrappers, which hand them UTF-8,
// or UTF-16 for SQLDriverConnectW.
struct TTextCalls {
  SQLRETURN(SQL_API* DriverConnect)
  (SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
  SQLRETURN(SQL_API* DriverConnectW)
  (SQLHDBC, SQLHWND, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT);
  SQLRETURN(SQL_API* GetInfo)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
  SQLRETURN(SQL_API* ExecDirect)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN(SQL_API* Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
  SQLRETURN(SQL_API* GetDiagRec)
  (SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
  SQLRETURN(SQL_API* Drivers)
  (SQLHENV, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*);
};

struct TLoaded {
  TDriverManager api{};
  TTextCalls text{};
};

// Stores the symbol even when null and reports whether it was found; Load chains the calls with &&
// so binding stops at the first missing name.
template <typename F>
bool Bind(void* library, const char* name, F& entry) {
  void* symbol = dlsym(library, name);
  entry = reinterpret_cast<F>(symbol);
  return symbol != nullptr;
}

// Loads the library and every entry point; nullptr when any is missing. The
// library is never unloaded: drivers it loaded may keep threads of their own.
TLoaded* Load() {
  void* library = nullptr;
  // libodbc.so.2 is tried first; RTLD_NOW resolves the library's symbols at open, so an incomplete
  // install fails here rather than at a later call.
  for (const char* name : kLibraries) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
  }
  if (library == nullptr) return nullptr;
  auto* loaded = new TLoaded;
  TDriverManager& a = loaded->api;
  TTextCalls& t = loaded->text;
  bool ok =
      Bind(library, "SQLAllocHandle", a.AllocHandle) &&
      Bind(library, "SQLFreeHandle", a.FreeHandle) &&
      Bind(library, "SQLSetEnvAttr", a.SetEnvAttr) &&
      Bind(library, "SQLSetConnectAttr", a.SetConnectAttr) &&
      Bind(library, "SQLDisconnect", a.Disconnect) &&
      Bind(library, "SQLSetStmtAttr", a.SetStmtAttr) &&
      Bind(library, "SQLGetStmtAttr", a.GetStmtAttr) &&
      Bind(library, "SQLNumParams", a.NumParams) &&
      Bind(library, "SQLDescribeParam", a.DescribeParam) &&
      Bind(library, "SQLBindParameter", a.BindParameter) &&
      Bind(library, "SQLMoreResults", a.MoreResults) && Bind(library, "SQLFreeStmt", a.FreeStmt) &&
      Bind(library, "SQLCancel", a.Cancel) && Bind(library, "SQLDriverConnect", t.DriverConnect) &&
      Bind(library, "SQLDriverConnectW", t.DriverConnectW) &&
      Bind(library, "SQLGetInfo", t.GetInfo) && Bind(library, "SQLExecDirect", t.ExecDirect) &&
      Bind(library, "SQLPrepare", t.Prepare) && Bind(library, "SQLGetDiagRec", t.GetDiagRec) &&
      Bind(library, "SQLDrivers", t.Drivers) &&
      Bind(library, "SQLNumResultCols", a.NumResultCols) && Bind(library, "SQLFetch", a.Fetch) &&
      Bind(library, "SQLRowCount", a.RowCount);
  // A half-bound table is never published: it is dropped and the library closed, so the next
  // Loaded call starts over.
  if (!ok) {
    delete loaded;
    dlclose(library);
    return nullptr;
  }
  return loaded;
}

// Never freed, for the same reason the library is never unloaded. After the
// first success every call is one atomic load.
TLoaded* Loaded() {
  static std::atomic<TLoaded*> loaded{nullptr};
  static std::mutex mutex;
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the filled tables.
  if (TLoaded* done = loaded.load(std::memory_order_acquire)) return done;
  std::lock_guard lock(mutex);
  // A failed Load stores nullptr, which leaves the next call free to try again.
  if (loaded.load(std::memory_order_relaxed) == nullptr) {
    loaded.store(Load(), std::memory_order_release);
  }
  if (TLoaded* done = loaded.load(std::memory_order_relaxed)) return done;
  throw Exception(
      "Error creating object.  Please verify that the ODBC driver manager has been properly "
      "installed");
}

// Called only after a handle exists, so the library is loaded.
const TTextCalls& Text() {
  return Loaded()->text;
}

SQLCHAR* Bytes(std::string_view s) {
  // ODBC's narrow prototypes take non-const SQLCHAR*. Callers pass an explicit length or a
  // NUL-terminated copy, since a string_view need not end in NUL.
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data()));
}

// The text as the driver manager takes it: UTF-8. Under a UTF-8 (or ASCII)
// locale that is the text itself and nothing is copied.
class TWireText {
 public:
  // text_ views the caller's text unless conversion is needed, then views converted_, so a
  // TWireText must not outlive the text it was given.
  explicit TWireText(std::string_view text) : text_(text) {
    if (AnsiNeedsConversion()) {
      converted_ = AnsiToUtf8(text);
      text_ = converted_;
    }
  }
  // Wipes only the converted copy, which may hold a password; the caller's text is left as it was.
  ~TWireText() { std::memset(converted_.data(), 0, converted_.size()); }
  TWireText(const TWireText&) = delete;
  TWireText& operator=(const TWireText&) = delete;
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
  std::string converted_;
};

// UTF-8 as UTF-16, as unixODBC's SQLWCHAR holds it; nullopt when `text` is
// not valid UTF-8.
std::optional<std::u16string> Utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  auto invalid = [&out]() -> std::optional<std::u16string> {
    std::memset(out.data(), 0, out.size() * sizeof(char16_t));  // may hold a password
    return std::nullopt;
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned lead = byte(i);
    // Lead bytes C0 and C1 (always overlong), F5 upward, and continuation bytes 80-BF in lead
    // position get length 0 and are rejected.
    const size_t length = lead < 0x80                   ? 1
                          : lead >= 0xC2 && lead < 0xE0 ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return invalid();
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9, c starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return invalid();
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast rejects overlong forms, so E0 80 80, which decodes to 0, is refused; surrogate code
    // points are refused too.
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return invalid();
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, giving 0xD83D
      // then 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
    i += length;
  }
  return out;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The u16string's data() ends in NUL, which SQL_NTS needs. The length 1024 counts characters, as
// the wide call does; the completed string and the UTF-16 copy are both wiped before return.
SQLRETURN DriverConnectWide(SQLHDBC dbc, std::u16string& text) {
  static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
  SQLWCHAR completed[1024];
  SQLSMALLINT completed_length = 0;
  SQLRETURN rc =
      Text().DriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                            completed, 1024, &completed_length, SQL_DRIVER_NOPROMPT);
  std::memset(completed, 0, sizeof completed);
  std::memset(text.data(), 0, text.size() * sizeof(char16_t));
  return rc;
}

}  // namespace

const TDriverManager& DriverManager() {
  return Loaded()->api;
}

SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view connection_string, bool wide) {
  // Only a wide request with non-ASCII text takes the wide call; ASCII reads the same either way,
  // and text Utf16 rejects falls through to the narrow call.
  TWireText wire(connection_string);
  if (wide && !IsAscii(wire.view())) {
    if (std::optional<std::u16string> text = Utf16(wire.view())) {
      return DriverConnectWide(dbc, *text);
    }
  }
  // A NUL-terminated copy because the call is given SQL_NTS; it is wiped with the completed
  // string, and the TWireText destructor wipes any converted copy on either path.
  std::string terminated(wire.view());
  SQLCHAR completed[1024];
  SQLSMALLINT completed_length = 0;
  SQLRETURN rc = Text().DriverConnect(dbc, nullptr, Bytes(terminated), SQL_NTS, completed,
                                      sizeof completed, &completed_length, SQL_DRIVER_NOPROMPT);
  std::memset(completed, 0, sizeof completed);
  std::memset(terminated.data(), 0, terminated.size());
  return rc;
}

std::string DbmsName(SQLHDBC dbc) {
  SQLCHAR name[256] = {};
  SQLSMALLINT length = 0;
  // name starts zeroed and is read as a C string; a failed call gives an empty result.
  if (!SQL_SUCCEEDED(Text().GetInfo(dbc, SQL_DBMS_NAME, name, sizeof name, &length))) return "";
  return Utf8ToAnsi(reinterpret_cast<const char*>(name));
}

SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view sql) {
  TWireText wire(sql);
  // The length is passed explicitly, so the view need not end in NUL.
  return Text().ExecDirect(stmt, Bytes(wire.view()), static_cast<SQLINTEGER>(wire.view().size()));
}

SQLRETURN Prepare(SQLHSTMT stmt, std::string_view sql) {
  TWireText wire(sql);
  return Text().Prepare(stmt, Bytes(wire.view()), static_cast<SQLINTEGER>(wire.view().size()));
}

TDiagnostic FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
  TDiagnostic d;
  if (handle == SQL_NULL_HANDLE) return d;
  SQLCHAR state[6] = {};
  std::vector<SQLCHAR> text(1024);
  SQLSMALLINT length = 0;
  SQLRETURN rc = Text().GetDiagRec(type, handle, 1, state, &d.native_error, text.data(),
                                   static_cast<SQLSMALLINT>(text.size()), &length);
  // The reported length excludes the NUL, so a length that fills the buffer means the message was
  // cut. A 1500-character message first comes back as 1023 characters with length 1500; the buffer
  // grows to 1501 and the second call gets it all.
  if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
    // The message was cut; ask again with room for all of it.
    text.resize(static_cast<size_t>(length) + 1);
    rc = Text().GetDiagRec(type, handle, 1, state, &d.native_error, text.data(),
                           static_cast<SQLSMALLINT>(text.size()), &length);
  }
  if (!SQL_SUCCEEDED(rc)) return d;
  d.found = true;
  d.sql_state.assign(reinterpret_cast<const char*>(state));
  // Clamping to zero and to the buffer less its NUL keeps the copy inside the buffer whatever
  // length the driver reports.
  if (length < 0) length = 0;
  size_t n = std::min(static_cast<size_t>(length), text.size() - 1);
  d.message = Utf8ToAnsi(std::string(reinterpret_cast<const char*>(text.data()), n));
  return d;
}

std::vector<std::string> DriverNames(SQLHENV env) {
  std::vector<std::string> names;
  SQLCHAR name[512];
  SQLCHAR attributes[2048];
  // SQL_FETCH_FIRST starts the list and SQL_FETCH_NEXT continues it; the loop ends on SQL_NO_DATA
  // or any failure, returning the names read so far.
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLSMALLINT name_length = 0, attributes_length = 0;
    SQLRETURN rc = Text().Drivers(env, direction, name, sizeof name, &name_length, attributes,
                                  sizeof attributes, &attributes_length);
    if (!SQL_SUCCEEDED(rc)) break;
    // name_length is the full length even when the name was cut, so it is clamped to what fits
    // before the NUL; the attributes are fetched but not kept.
    size_t n = std::min<size_t>(name_length < 0 ? 0 : name_length, sizeof name - 1);
    names.push_back(Utf8ToAnsi(std::string(reinterpret_cast<const char*>(name), n)));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

}  // namespace korvelin::odbc
