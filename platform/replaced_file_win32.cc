/*
 * Windows side of TReplacingFile. The constructor creates a fresh temporary file beside the target
 * and Write appends to it. Commit flushes and closes that file, renames it onto the target, then
 * calls Discard to remove whatever is left. The destructor calls Discard too, so a writer never
 * committed leaves the old target as it was. The first error is kept as text in error_ and stops
 * later writes; SameFile compares the volume serial number and file index of two paths.
 */
#include <windows.h>

#include <algorithm>

#include "platform/replaced_file.h"
#include "platform/user_texts.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The file's identity, opened for no access at all (a folder too).
bool FileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // Access 0 reads only attributes; the wide sharing flags let it open a file others hold open,
  // and FILE_FLAG_BACKUP_SEMANTICS lets it open a folder at all.
  HANDLE h =
      CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool got = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return got;
}

}  // namespace

TReplacingFile::TReplacingFile(const std::string& target, TKind kind, bool)
    : target_(target), kind_(kind) {
  // The name is the target's plus a suffix, so the rename at Commit stays within one folder. For
  // example, "out.txt" in process 4242 gives "out.txt.tmp4242", then "out.txt.tmp4242.1" and so on
  // while those names exist.
  const std::string stem = target_ + ".tmp" + std::to_string(GetCurrentProcessId());
  for (int attempt = 0; handle_ == -1; ++attempt) {
    temporary_ = attempt == 0 ? stem : stem + "." + std::to_string(attempt);
    // CREATE_NEW fails on an existing name instead of truncating another writer's file; only that
    // failure moves on to the next name, up to attempt 100.
    HANDLE h = CreateFileW(WidePath(temporary_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
    } else if (const DWORD error = GetLastError();
               (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      // Cleared so that Discard deletes no file this object did not create.
      temporary_.clear();
      Fail(static_cast<int>(error));
      return;
    }
  }
}

TReplacingFile::~TReplacingFile() {
  Discard();
}

void TReplacingFile::Fail(int platform_error) {
  // Only the first error is kept; later failures do not overwrite it.
  if (error_.empty()) error_ = SystemErrorText(platform_error);
}

void TReplacingFile::Discard() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = -1;
  if (!temporary_.empty()) DeleteFileW(WidePath(temporary_).c_str());
  temporary_.clear();
}

bool TReplacingFile::Write(std::string_view bytes) {
  if (handle_ == -1 || !error_.empty()) return false;
  for (size_t done = 0; done < bytes.size();) {
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call. For example, 3 GiB takes
    // three calls, and a short write just loops for the rest.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(AsHandle(handle_), bytes.data() + done, chunk, &wrote, nullptr)) {
      Fail(static_cast<int>(GetLastError()));
      return false;
    }
    done += wrote;
  }
  return true;
}

std::string TReplacingFile::Commit() {
  if (handle_ != -1 && error_.empty()) {
    HANDLE h = AsHandle(handle_);
    // Marked closed before the flush, so Discard never closes this handle a second time, whatever
    // fails next.
    handle_ = -1;
    if (!FlushFileBuffers(h)) Fail(static_cast<int>(GetLastError()));
    if (!CloseHandle(h) && error_.empty()) Fail(static_cast<int>(GetLastError()));
  }
  if (error_.empty()) {
    const DWORD flags =
        MOVEFILE_WRITE_THROUGH | (kind_ == kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExW(WidePath(temporary_).c_str(), WidePath(target_).c_str(), flags)) {
      // Nothing is left to delete, because the temporary file is now the target.
      temporary_.clear();
    } else {
      Fail(static_cast<int>(GetLastError()));
    }
  }
  Discard();
  return error_;
}

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  // Both paths must open; either one missing gives false.
  return FileIdentity(a, ia) && FileIdentity(b, ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace korvelin
