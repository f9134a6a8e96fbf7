#include <windows.h>

#include <vector>

#include "platform/program_path.h"
#include "platform/wide_text.h"

namespace korvelin {

const char kPathDelim = '\\';
const char kPathDelimiters[] = "\\:";

std::string ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A full buffer means the path was cut short: try again with more room.
    if (n < buffer.size()) return PathFromWide(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace korvelin
