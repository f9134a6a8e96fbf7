// UTF-16 text (what SQL Server Management Studio saves as "Unicode") told
// by its byte-order mark and decoded to UTF-8, for the tools that read a
// script: convert decodes it, check names it. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvelin::sql {

enum class TUtf16 { kNone, kLittleEndian, kBigEndian };

// The byte order that the mark at the start of `bytes` announces (FF FE or
// FE FF); kNone without one.
TUtf16 Utf16Mark(std::string_view bytes);

struct TUtf16Text {
  std::string utf8;  // the text after the mark, as UTF-8
  size_t bad = 0;    // unpaired surrogates and a last odd byte, each U+FFFD
};

// Decodes `bytes`, which start with a mark of `order`.
TUtf16Text DecodeUtf16(std::string_view bytes, TUtf16 order);

}  // namespace korvelin::sql
