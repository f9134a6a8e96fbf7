/*
 * Implements the job lock on Windows as a LockFileEx lock on one byte at kJobLockOffset of the
 * lock file. TryTake opens the file, creating it when missing, and tries the lock without waiting.
 * When its handle may write, it replaces the file's text with this process's id. The handle stays
 * in handle_ until Release closes it. JobRunGoingOn and ReadJobLockText open their own handles and
 * close them before they return.
 */
#include <windows.h>

#include <string>

#include "platform/job_lock.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

HANDLE OpenLockFile(const std::string& path, DWORD access, DWORD disposition) {
  // Every sharing mode: readers of the text and the other starts that try
  // the lock must be able to open it while a run holds it.
  return CreateFileW(WidePath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED LockRange() {
  OVERLAPPED at{};
  // The 64-bit offset is split into the two 32-bit halves that OVERLAPPED holds: 1 << 40 gives
  // Offset 0 and OffsetHigh 256.
  at.Offset = static_cast<DWORD>(kJobLockOffset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(kJobLockOffset >> 32);
  return at;
}

bool TryLock(HANDLE h) {
  OVERLAPPED at = LockRange();
  // Locks a single byte; with LOCKFILE_FAIL_IMMEDIATELY the call returns at once instead of
  // waiting for the holder.
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

TJobLockState TJobLock::TryTake(const std::string& folder) {
  Release();
  const std::string path = folder + kJobLockFile;
  HANDLE h = OpenLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  const bool writable = h != INVALID_HANDLE_VALUE;
  // When the file cannot be opened for writing, it is opened read-only, and only if it already
  // exists. The lock can then still be taken, but no id is written.
  if (!writable) h = OpenLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return TJobLockState::kNoLockFile;
  if (!TryLock(h)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    // A lock violation or pending I/O means another handle holds the lock; any other error is
    // reported as having no lock file.
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? TJobLockState::kHeld
                                                                      : TJobLockState::kNoLockFile;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  if (writable) {
    const std::string text = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    // The text is truncated at the start of the file before the id is written, so a shorter id
    // leaves no digits of an older one behind. If positioning or truncating fails, nothing is
    // written.
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(h)) {
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }
  return TJobLockState::kTaken;
}

void TJobLock::Release() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // drops the lock
  handle_ = -1;
}

bool JobRunGoingOn(const std::string& folder) {
  HANDLE h = OpenLockFile(folder + kJobLockFile, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool held = false;
  // A lock this probe gets is given back at once, before the handle closes, so the probe never
  // holds the lock.
  if (TryLock(h)) {
    OVERLAPPED at = LockRange();
    UnlockFileEx(h, 0, 1, 0, &at);
  } else {
    // Only a lock violation counts as a run going on; any other failure reports no run.
    held = GetLastError() == ERROR_LOCK_VIOLATION;
  }
  CloseHandle(h);
  return held;
}

std::string ReadJobLockText(const std::string& path) {
  HANDLE h = OpenLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return {};
  char text[32];
  DWORD got = 0;
  const bool read = ReadFile(h, text, sizeof text, &got, nullptr) != 0;
  CloseHandle(h);
  // At most 32 bytes are read from the start of the file, which is room enough for a decimal
  // process id and its line feed.
  return read ? std::string(text, got) : std::string();
}

void PauseBriefly() {
  Sleep(10);
}

}  // namespace korvelin
