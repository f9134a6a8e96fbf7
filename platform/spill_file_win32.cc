/*
 * Windows side of TSpillFile. The constructor creates a uniquely named hidden file that is deleted
 * on close, in the folder asked for or else in GetTempPathW's folder, and the destructor's
 * CloseHandle removes it. Append and ReadAt give each call an OVERLAPPED with an explicit 64-bit
 * offset. Every write therefore lands at the current size and every read at its own offset. Errors
 * throw EInOutError with a folder path.
 */
#include <windows.h>

#include <string>

#include "platform/errors.h"
#include "platform/spill_file.h"
#include "platform/text_file.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

[[noreturn]] void RaiseFor(DWORD platform_error, const std::string& path) {
  const int code = InOutCodeForError(static_cast<int>(platform_error), path);
  EInOutError error = code < 0 ? EInOutError::FromPlatformError(static_cast<int>(platform_error))
                               : EInOutError(code);
  error.SetPath(path);
  throw error;
}

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// A new file of a name of its own in `folder` (ending in its separator),
// or INVALID_HANDLE_VALUE with the error left.
HANDLE OpenPrivate(const std::string& folder) {
  for (unsigned n = 0; n < 100; ++n) {
    // For example, process 77 at tick 1000 tries "~Korvelin-77-1000.tmp", then
    // "~Korvelin-77-1001.tmp" if that name exists.
    const std::string name = folder + "~Korvelin-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(GetTickCount() + n) + ".tmp";
    // No sharing: no other process can open it while it lives.
    HANDLE h = CreateFileW(
        WidePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // Any error other than an existing name stops the loop at once and leaves GetLastError for the
    // caller.
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

TSpillFile::TSpillFile(const std::string& folder) : folder_(folder) {
  HANDLE h = OpenPrivate(folder);
  if (h == INVALID_HANDLE_VALUE) {
    // Read now, because GetTempPathW and the second attempt can change it.
    const DWORD error = GetLastError();
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // A result above MAX_PATH is the size the path would need, so the buffer was too small and the
    // fallback is skipped; 0 means the call failed.
    if (n > 0 && n <= MAX_PATH) {
      folder_ = PathFromWide(std::wstring_view(temp, n));
      h = OpenPrivate(folder_);
    }
    if (h == INVALID_HANDLE_VALUE) RaiseFor(error, folder);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

TSpillFile::~TSpillFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

void TSpillFile::Append(const char* data, size_t size) {
  while (size > 0) {
    OVERLAPPED at{};
    // Splits the 64-bit position into two halves; for example, size_ of 5 GiB (0x140000000) gives
    // Offset 0x40000000 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(size_ & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(size_ >> 32);
    // At most 1 GiB goes per call, since the count is a DWORD.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data, want, &written, &at)) RaiseFor(GetLastError(), folder_);
    data += written;
    size -= written;
    size_ += written;
  }
}

size_t TSpillFile::ReadAt(std::uint64_t offset, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t from = offset + done;
    at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    const size_t left = size - done;
    const DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), data + done, want, &got, &at)) {
      const DWORD error = GetLastError();
      // Reading at or past the end reports ERROR_HANDLE_EOF, which means the end of data, not a
      // failure.
      if (error == ERROR_HANDLE_EOF) break;
      RaiseFor(error, folder_);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace korvelin
