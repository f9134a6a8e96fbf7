#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "platform/codepage.h"

namespace korvelin {
namespace {

// The locale's character set, or empty when no conversion is needed.
const std::string& LocaleCharset() {
  static const std::string charset = [] {
    std::string name = nl_langinfo(CODESET);
    if (name == "UTF-8" || name == "utf8" || name == "ANSI_X3.4-1968" || name.empty()) {
      return std::string();
    }
    return name;
  }();
  return charset;
}

}  // namespace

std::string ConvertCharset(std::string_view text, const char* from, const char* to) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string out;
  out.resize(text.size() * 2 + 16);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  size_t done = 0;
  while (in_left > 0) {
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    done = static_cast<size_t>(dst - out.data());
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else {
      // An invalid or incomplete sequence: keep the byte and go on.
      if (done == out.size()) out.resize(out.size() * 2);
      out[done++] = *in++;
      --in_left;
    }
  }
  iconv_close(cd);
  out.resize(done);
  return out;
}

void UseUtf8ForDrivers() {
  LocaleCharset();  // taken from the user's locale, before the switch
  const char* utf8 = nullptr;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_CTYPE, name) != nullptr) {
      utf8 = name;
      break;
    }
  }
  if (utf8 == nullptr) return;
  // The driver manager, once loaded, asks the environment again
  // (setlocale(LC_ALL, "")), so the environment must say UTF-8 too. LC_ALL
  // would override that; it gives way to one variable per category holding
  // what the user had, so that only the character set changes.
  if (const char* all = std::getenv("LC_ALL"); all != nullptr && *all != '\0') {
    static const struct {
      int category;
      const char* variable;
    } kCategories[] = {{LC_COLLATE, "LC_COLLATE"},
                       {LC_MESSAGES, "LC_MESSAGES"},
                       {LC_MONETARY, "LC_MONETARY"},
                       {LC_NUMERIC, "LC_NUMERIC"},
                       {LC_TIME, "LC_TIME"}};
    for (const auto& c : kCategories) {
      const char* value = std::setlocale(c.category, nullptr);
      if (value != nullptr) setenv(c.variable, value, 1);
    }
    unsetenv("LC_ALL");
  }
  setenv("LC_CTYPE", utf8, 1);
}

bool AnsiNeedsConversion() {
  return !LocaleCharset().empty();
}

std::string AnsiToUtf8(std::string_view text) {
  const std::string& charset = LocaleCharset();
  if (charset.empty()) return std::string(text);
  return ConvertCharset(text, charset.c_str(), "UTF-8");
}

std::string Utf8ToAnsi(std::string_view text) {
  const std::string& charset = LocaleCharset();
  if (charset.empty()) return std::string(text);
  return ConvertCharset(text, "UTF-8", charset.c_str());
}

}  // namespace korvelin
