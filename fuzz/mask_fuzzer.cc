// Password masking, two properties.
// 1. The input is a connection string in which some attribute is given a
//    password value of bytes that occur nowhere else (0x80 and up, the rest
//    of the string is kept below 0x80); none of those bytes is left in the
//    masked line.
// 2. The input builds a well-formed connection string (plain, quoted and
//    nested values, passwords among them) together with the line expected of
//    it: outside the masked password values, the logged string equals the
//    input byte for byte, the quotes around a value that holds a password
//    included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "db/connection_string.h"

namespace {

void SecretBytesNeverShow(const uint8_t* data, size_t size) {
  if (size < 3) return;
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
}

// A connection string and, piece by piece, the line expected of it.
struct TBuilt {
  std::string text, expected;
  void Keep(const std::string& s) {
    text += s;
    expected += s;
  }
  void Mask(const std::string& s) {
    text += s;
    expected += korvelin::kPasswordMask;
  }
  void Append(const TBuilt& other) {
    text += other.text;
    expected += other.expected;
  }
};

class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  unsigned Next(unsigned range) { return pos_ < size_ ? data_[pos_++] % range : 0; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

char Closing(char quote) {
  return quote == '{' ? '}' : quote;
}

std::string Escaped(const std::string& s, char quote) {
  std::string out;
  for (char c : s) {
    out += c;
    if (quote && c == Closing(quote)) out += c;
  }
  return out;
}

// Text that reads the same under every reading of quotes.
std::string Plain(TReader& in) {
  static const char kLetters[] = "abcXYZ019 ._-/";
  std::string s;
  for (unsigned n = in.Next(6); n > 0; --n) s += kLetters[in.Next(sizeof kLetters - 1)];
  return s;
}

std::string Quoted(const std::string& inner, char quote) {
  return quote ? std::string(1, quote) + Escaped(inner, quote) + Closing(quote) : inner;
}

// A password: bytes found nowhere else, with ";" and its own closing quote
// inside when quoted.
std::string Password(TReader& in) {
  static const char* kQuotes[] = {"", "{", "\"", "'"};
  const char quote = kQuotes[in.Next(4)][0];
  std::string secret;
  for (unsigned n = in.Next(6); n > 0; --n) {
    unsigned c = in.Next(16);
    if (quote && c == 0)
      secret += ';';
    else if (quote && c == 1)
      secret += Closing(quote);
    else
      secret += static_cast<char>(0x80 | in.Next(128));
  }
  return Quoted(secret, quote);
}

// Attributes separated by ";"; `depth` 0 may hold one nested value, whose
// quotes `outer` may use (a Provider makes the program read them).
TBuilt Attributes(TReader& in, int depth, const char* outer_quotes) {
  static const char* kKeys[] = {"Driver", "DSN", "Uid", "Server"};
  static const char* kPasswordKeys[] = {"Pwd", "PASSWORD", " pwd ", "Jet OLEDB:Database Password"};
  TBuilt out;
  // After a password written without quotes, a key alone reads as the rest
  // of the password (it held a ";"), which is masked with it.
  bool after_open_password = false;
  for (unsigned n = 1 + in.Next(4), i = 0; i < n; ++i) {
    if (i > 0) out.Keep(";");
    unsigned kind = in.Next(depth == 0 ? 4 : 3);
    if (kind == 2 && after_open_password) kind = 0;
    after_open_password = false;
    switch (kind) {
      case 0:
        out.Keep(std::string(kKeys[in.Next(4)]) + "=" + Plain(in));
        break;
      case 1: {
        out.Keep(std::string(kPasswordKeys[in.Next(4)]) + "=");
        const std::string password = Password(in);
        out.Mask(password);
        after_open_password = password.empty() ||
                              std::string_view("{\"'").find(password[0]) == std::string_view::npos;
        break;
      }
      case 2:
        out.Keep(Plain(in));  // no "=": a key alone
        break;
      default: {
        const char quote = outer_quotes[in.Next(static_cast<unsigned>(strlen(outer_quotes)))];
        TBuilt inner = Attributes(in, depth + 1, outer_quotes);
        out.Keep("Extended Properties=" + std::string(1, quote));
        // Escaping doubles bytes of the text; the expected masks stay as
        // they are, and so do the expected bytes outside them.
        out.text += Escaped(inner.text, quote);
        out.expected += Escaped(inner.expected, quote);
        out.Keep(std::string(1, Closing(quote)));
      }
    }
  }
  return out;
}

void OnlyPasswordsChange(const uint8_t* data, size_t size) {
  TReader in(data, size);
  const bool provider = in.Next(2) == 1;
  TBuilt built;
  if (provider) built.Keep("Provider=MSDASQL;");
  built.Append(Attributes(in, 0, provider ? "\"'{" : "{"));
  if (korvelin::MaskPasswords(built.text) != built.expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SecretBytesNeverShow(data, size);
  OnlyPasswordsChange(data, size);
  return 0;
}
