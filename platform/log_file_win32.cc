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
int OpenFile(std::intptr_t& handle, const std::wstring& path, DWORD access, DWORD disposition,
             DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, attributes, nullptr);
  handle = reinterpret_cast<std::intptr_t>(h);
  return h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0;
}

// Append access alone: every write goes to the end of the file, wherever
// another writer left it.
constexpr DWORD kAppend = FILE_APPEND_DATA | SYNCHRONIZE;

}  // namespace

TLogFile::~TLogFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

int TLogFile::OpenAppend(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, WidePath(path), kAppend, OPEN_EXISTING);
}

int TLogFile::CreateMissing(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, WidePath(path), kAppend, OPEN_ALWAYS);
}

int TLogFile::Create(const std::string& path) {
  if (handle_ != -1) Close();
  // Replacing a hidden or system file is refused unless the new file is
  // given those attributes too; the log is created anew with the old one's.
  const std::wstring wide = WidePath(path);
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  const DWORD existing = GetFileAttributesW(wide.c_str());
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & kKept) != 0) attributes = existing & kKept;
  return OpenFile(handle_, wide, GENERIC_WRITE, CREATE_ALWAYS, attributes);
}

bool TLogFile::IsMissing(int error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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
