/*
 * Windows test helpers: a file locked by a handle opened without sharing, and no full device or
 * FIFO.
 */
#include <windows.h>

#include <fstream>

#include "platform/temp_folder_test.h"
#include "platform/wide_text.h"

namespace korvelin {

TLockedFile LockFile(const std::string& path) {
  std::ofstream(path) << "x\n";
  // Share mode 0: while this handle lives, other opens of the file fail with a sharing violation.
  // The handle is closed when the last copy of `hold` goes.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  TLockedFile locked;
  if (h == INVALID_HANDLE_VALUE) return locked;
  locked.code = ERROR_SHARING_VIOLATION;  // "I/O error 32": no classic code of its own
  locked.hold = std::shared_ptr<void>(h, [](void* p) { CloseHandle(p); });
  return locked;
}

std::string FullDevice() {
  return {};
}

std::string MakeFifo(const std::string&) {
  return {};
}

}  // namespace korvelin
