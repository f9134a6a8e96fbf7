/*
 * Builds the fixed text of the fault line once, before any fault, and assembles it later into a
 * caller's buffer by copying bytes by hand, with no allocation.
 */
#include "platform/crash_log.h"

namespace korvelin::crash_log {

TLineParts MakeLineParts(std::string_view prefix) {
  TLineParts parts;
  // With prefix "P" the head reads "P", CR LF, then "PFatal Error: ...", so the blank line and the
  // message line both carry the prefix.
  parts.head.append(prefix).append("\r\n").append(prefix).append(
      "Fatal Error: the ODBC driver crashed (");
  parts.stopped_head.append(prefix).append("\r\n").append(prefix).append(
      "Fatal Error: stopped by ");
  return parts;
}

// Copies at most `size` bytes, cuts the line there without a terminating NUL, and returns the
// count written, so the length never exceeds `size`.
size_t ComposeLine(const TLineParts& parts, const char* name, size_t number, char* out, size_t size,
                   long sender) {
  size_t at = 0;
  auto put = [&](const char* text, size_t length) {
    for (size_t i = 0; i < length && at < size; ++i) out[at++] = text[i];
  };
  auto put_text = [&](const std::string& text) { put(text.data(), text.size()); };
  auto put_number = [&](unsigned long long n) {
    char digits[24];
    size_t count = 0;
    // Digits fill the buffer from its end: 305 leaves "305" in the last three slots. The do-while
    // makes 0 produce "0".
    do {
      digits[sizeof digits - 1 - count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    put(digits + sizeof digits - count, count);
  };
  put_text(sender != 0 ? parts.stopped_head : parts.head);
  size_t name_length = 0;
  while (name[name_length] != '\0') ++name_length;
  put(name, name_length);
  if (sender != 0) {
    put_text(parts.from);
    put_number(static_cast<unsigned long long>(sender));
    put_text(parts.stopped_middle);
  } else {
    put_text(parts.middle);
  }
  put_number(number);
  put_text(parts.tail);
  return at;
}

}  // namespace korvelin::crash_log
