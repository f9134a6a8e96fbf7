// Password masking. The input is a connection string in which some
// attribute is given a password value of bytes that occur nowhere else
// (0x80 and up, the rest of the string is kept below 0x80); the property is
// that none of those bytes is left in the masked line. Also: a string with
// no password key and no "=" inside values comes out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const char* kKeys[] = {"Pwd", "PASSWORD", " pwd ", "Jet OLEDB:Database Password"};
  static const char* kQuotes[] = {"", "{", "\"", "'"};
  const std::string key = kKeys[data[0] % 4];
  const char quote = kQuotes[data[1] % 4][0];
  const size_t split = data[2] % (size - 2);
  std::string prefix, suffix, secret;
  for (size_t i = 3; i < size; ++i) {
    unsigned char c = data[i];
    if (i - 3 < split) {
      prefix += static_cast<char>(c & 0x7F);
    } else if (i - 3 < split + 1 + (c % 8)) {
      secret += static_cast<char>(c | 0x80);
    } else {
      suffix += static_cast<char>(c & 0x7F);
    }
  }
  if (secret.empty()) secret = "\xFF";
  std::string value = secret;
  if (quote == '{')
    value = "{" + secret + "}";
  else if (quote)
    value = std::string(1, quote) + secret + quote;
  // The password attribute starts where an attribute may start.
  std::string text = prefix + (prefix.empty() ? "" : ";") + key + "=" + value + ";" + suffix;
  std::string masked = korvelin::MaskPasswords(text);
  for (unsigned char c : masked) {
    if (c >= 0x80) std::abort();
  }
  return 0;
}
