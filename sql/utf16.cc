/*
 * Decodes UTF-16 bytes that begin with a byte-order mark into UTF-8. Utf16Mark picks the byte
 * order from the first two bytes. DecodeUtf16 then joins surrogate pairs and passes each code
 * point to AppendUtf8, writing U+FFFD, counted in bad, for anything it cannot pair.
 */
#include "sql/utf16.h"

namespace korvelin::sql {
namespace {

// Picks one to four bytes by the code point's range; for example, U+20AC is below 0x10000, so it
// gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

TUtf16 Utf16Mark(std::string_view bytes) {
  if (bytes.size() < 2) return TUtf16::kNone;
  const auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
  if (a == 0xFF && b == 0xFE) return TUtf16::kLittleEndian;
  if (a == 0xFE && b == 0xFF) return TUtf16::kBigEndian;
  return TUtf16::kNone;
}

TUtf16Text DecodeUtf16(std::string_view bytes, TUtf16 order) {
  TUtf16Text text;
  text.utf8.reserve(bytes.size() / 2 + bytes.size() / 8);
  const bool little = order == TUtf16::kLittleEndian;
  const auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(little ? a | (b << 8) : (a << 8) | b);
  };
  constexpr char32_t kReplacement = 0xFFFD;
  // Skips the two mark bytes, so the caller must pass the order the mark gave.
  size_t i = 2;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(text.utf8, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      AppendUtf8(text.utf8, kReplacement);
      ++text.bad;
      continue;
    }
    AppendUtf8(text.utf8, u);
  }
  // A single leftover byte means the input had an odd length.
  if (i < bytes.size()) {
    AppendUtf8(text.utf8, kReplacement);
    ++text.bad;
  }
  return text;
}

}  // namespace korvelin::sql
