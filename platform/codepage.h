// Conversion between the program's text (bytes in the locale's character set,
// read from files unchanged) and the UTF-8 that the database layer hands to
// its drivers. Under a UTF-8 locale, and under the C and POSIX locales, both
// directions leave the bytes as they are. Bytes that do not convert are kept
// unchanged rather than dropped.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// False when the locale's text already is UTF-8 (or plain ASCII), so no
// conversion is needed at all.
bool AnsiNeedsConversion();
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

// Converts between two named character sets; pure but for iconv's tables.
std::string ConvertCharset(std::string_view text, const char* from, const char* to);

}  // namespace korvelin
