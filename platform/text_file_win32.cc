#include <windows.h>

#include "platform/errors.h"
#include "platform/text_file.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

[[noreturn]] void Raise(EInOutError error, const std::string& path) {
  error.SetPath(path);
  throw error;
}

[[noreturn]] void RaiseFor(DWORD platform_error, const std::string& path) {
  int code = InOutCodeForError(static_cast<int>(platform_error), path);
  if (code < 0) Raise(EInOutError::FromPlatformError(static_cast<int>(platform_error)), path);
  Raise(EInOutError(code), path);
}

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

// The system's numbers are the classic codes where they overlap.
int InOutCodeForError(int platform_error, const std::string&) {
  switch (platform_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_ACCESS_DENIED:
      return platform_error;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return 101;
    default:
      return -1;
  }
}

TReadOnlyFile::TReadOnlyFile(const std::string& path) : path_(path) {
  // Read sharing only: a file that another process holds open for writing
  // is refused (I/O error 32) rather than read half-written.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) RaiseFor(GetLastError(), path);
  handle_ = reinterpret_cast<std::intptr_t>(h);
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    CloseHandle(h);
    handle_ = -1;
    Raise(EInOutError::DeviceInput(ERROR_BAD_FILE_TYPE), path);
  }
  LARGE_INTEGER size{};
  if (type == FILE_TYPE_DISK && GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    size_ = static_cast<std::uint64_t>(size.QuadPart);
  }
}

TReadOnlyFile::~TReadOnlyFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

size_t TReadOnlyFile::Read(char* buffer, size_t size) {
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle_), buffer, want, &got, nullptr)) {
    DWORD error = GetLastError();
    // The writer of a pipe closed its end: that is the end of the input.
    if (error == ERROR_BROKEN_PIPE) return 0;
    RaiseFor(error, path_);
  }
  consumed_ += got;
  return got;
}

std::uint64_t TReadOnlyFile::Remaining() const {
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

void TReadOnlyFile::Close() {
  std::intptr_t h = handle_;
  handle_ = -1;
  if (h != -1 && !CloseHandle(AsHandle(h))) RaiseFor(GetLastError(), path_);
}

bool InputFileMayExist(const std::string& path) {
  if (GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool Utf8NeedsConversion() {
  return GetACP() != CP_UTF8;
}

std::string TextFromUtf8(std::string_view utf8) {
  std::wstring wide = WideFromUtf8(utf8);
  if (wide.empty()) return {};
  // No best fit: a letter the code page lacks must not turn into another
  // one inside a statement; it becomes the default character, "?".
  const int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(), n, nullptr,
                      nullptr);
  return text;
}

}  // namespace korvelin
