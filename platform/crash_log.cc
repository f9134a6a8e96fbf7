#include "platform/crash_log.h"

namespace korvelin::crash_log {

TLineParts MakeLineParts(std::string_view prefix) {
  TLineParts parts;
  parts.head.append(prefix).append("\r\n").append(prefix).append(
      "Fatal Error: the ODBC driver crashed (");
  return parts;
}

size_t ComposeLine(const TLineParts& parts, const char* name, size_t number, char* out,
                   size_t size) {
  size_t at = 0;
  auto put = [&](const char* text, size_t length) {
    for (size_t i = 0; i < length && at < size; ++i) out[at++] = text[i];
  };
  put(parts.head.data(), parts.head.size());
  size_t name_length = 0;
  while (name[name_length] != '\0') ++name_length;
  put(name, name_length);
  put(parts.middle.data(), parts.middle.size());
  char digits[24];
  size_t count = 0;
  do {
    digits[sizeof digits - 1 - count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  put(digits + sizeof digits - count, count);
  put(parts.tail.data(), parts.tail.size());
  return at;
}

}  // namespace korvelin::crash_log
