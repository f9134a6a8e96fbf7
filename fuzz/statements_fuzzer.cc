// The line reader and the statement rule on any bytes. Properties: every
// statement holds a ";"; joined, the statements are a prefix of the input cut
// at its first Ctrl-Z with every CR and LF removed (and a leading byte-order
// mark dropped); the buffer size changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/input_files.h"

using namespace korvelin;

static std::vector<std::string> Split(const std::string& bytes, size_t buffer) {
  TMemorySource source(bytes);
  TTextReader reader(source, buffer);
  TStringList list;
  SplitStatements(reader, list);
  return {list.begin(), list.end()};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t buffer = 1 + data[0] % 17;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> statements = Split(bytes, buffer);
  if (Split(bytes, 1 << 16) != statements) std::abort();

  // A byte-order mark at the very start is dropped (and, under the C locale
  // the fuzzer runs in, converts nothing).
  std::string_view body = bytes;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string clean;
  for (char c : body) {
    if (c == '\x1A') break;
    if (c != '\r' && c != '\n') clean += c;
  }
  std::string joined;
  for (const std::string& s : statements) {
    if (s.find(';') == std::string::npos) std::abort();
    joined += s;
  }
  if (clean.compare(0, joined.size(), joined) != 0) std::abort();
  return 0;
}
