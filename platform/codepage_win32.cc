#include <windows.h>

#include "platform/codepage.h"
#include "platform/wide_text.h"

namespace korvelin {

// The drivers get wide text, converted from the ANSI code page where it is
// handed over; there is no process-wide switch to make.
void UseUtf8ForDrivers() {}

bool AnsiNeedsConversion() {
  return GetACP() != CP_UTF8;
}

std::string AnsiToUtf8(std::string_view text) {
  if (!AnsiNeedsConversion()) return std::string(text);
  return Utf8FromWide(WideFromAnsi(text));
}

std::string Utf8ToAnsi(std::string_view text) {
  if (!AnsiNeedsConversion()) return std::string(text);
  return AnsiFromWide(WideFromUtf8(text));
}

}  // namespace korvelin
