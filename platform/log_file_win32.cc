#include <windows.h>

#include "platform/log_file.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Read sharing: others may read the log while a line is written, but a
// second writer is refused rather than interleaved.
int OpenFile(std::intptr_t& handle, const std::string& path, DWORD access, DWORD disposition) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  handle = reinterpret_cast<std::intptr_t>(h);
  return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
}

}  // namespace

TLogFile::~TLogFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

int TLogFile::OpenAppend(const std::string& path) {
  if (handle_ != -1) Close();
  // Append access alone: every write goes to the end of the file, wherever
  // another writer left it.
  return OpenFile(handle_, path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING);
}

int TLogFile::Create(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, path, GENERIC_WRITE, CREATE_ALWAYS);
}

int TLogFile::Write(std::string_view a, std::string_view b, std::string_view c) {
  if (handle_ == -1) return ERROR_INVALID_HANDLE;
  // Windows has no gathering write for files. An ordinary line is put
  // together and written in one call; a huge one is written in its parts
  // rather than copied: no other writer can come between them, since the
  // file is shared for reading only.
  constexpr size_t kJoinUpTo = 64u << 10;
  std::string line;
  std::string_view parts[3] = {a, b, c};
  size_t count = 3;
  if (a.size() + b.size() + c.size() <= kJoinUpTo) {
    line.reserve(a.size() + b.size() + c.size());
    line.append(a).append(b).append(c);
    parts[0] = line;
    count = 1;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* at = parts[i].data();
    size_t left = parts[i].size();
    while (left > 0) {
      DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(AsHandle(handle_), at, want, &written, nullptr)) {
        return static_cast<int>(GetLastError());
      }
      if (written == 0) return ERROR_WRITE_FAULT;
      at += written;
      left -= written;
    }
  }
  return 0;
}

int TLogFile::Close() {
  std::intptr_t h = handle_;
  handle_ = -1;
  if (h == -1) return ERROR_INVALID_HANDLE;
  return CloseHandle(AsHandle(h)) ? 0 : static_cast<int>(GetLastError());
}

}  // namespace korvelin
