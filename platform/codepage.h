// Conversion between the program's text (bytes in the locale's character set,
// read from files unchanged) and the UTF-8 that the database layer hands to
// its drivers. Under a UTF-8 locale, and under the C and POSIX locales, both
// directions leave the bytes as they are. Bytes that do not convert are kept
// unchanged rather than dropped.
//
// The driver manager converts narrow text through the locale's character set
// for drivers that take wide text, while other drivers take the bytes as
// they come. UseUtf8ForDrivers records the user's character set and then
// switches the process (and its environment, which the driver manager reads
// again) to UTF-8 for LC_CTYPE alone, so that every driver reads the
// converted text the same way.
//
// On Windows the text is in the ANSI code page and the drivers take UTF-16
// converted through it (wide_text.h); UseUtf8ForDrivers does nothing there,
// and ConvertCharset (iconv) exists in the POSIX build only.
#pragma once

#include <string>
#include <string_view>

namespace korvelin {

// Call once at start-up, after the user's locale is in force.
void UseUtf8ForDrivers();

// False when the locale's text already is UTF-8 (or plain ASCII), so no
// conversion is needed at all.
bool AnsiNeedsConversion();
std::string AnsiToUtf8(std::string_view text);
std::string Utf8ToAnsi(std::string_view text);

// Converts between two named character sets; pure but for iconv's tables.
// POSIX build only.
std::string ConvertCharset(std::string_view text, const char* from, const char* to);

}  // namespace korvelin
