/*
 * Windows versions of the job folder calls, working on wide paths from WidePath through the W
 * functions. Failures come back as the system's message converted to ANSI text. The program is
 * placed as a copy that never overwrites a file, and folders are made one level at a time.
 */
#include <windows.h>

#include <vector>

#include "job/job_new_files.h"
#include "platform/wide_text.h"

namespace korvelin::job {
namespace {

std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  // FormatMessageW allocates the text itself, and LocalFree releases it; n is 0 when no message
  // exists, which leaves the string empty.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", n);
  if (text != nullptr) LocalFree(text);
  // Trailing line breaks, blanks and dots are cut; when nothing is left, "error " plus the code
  // stands in.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : AnsiFromWide(message);
}

bool IsFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string MakeFolders(const std::string& folder) {
  const std::wstring wide = WidePath(folder);
  if (IsFolder(wide)) return {};
  // Each folder on the way, after the drive or the share; those that exist
  // (or may not be made, such as a share's root) are passed by.
  for (size_t at = wide.find_first_of(L"\\/", 1); at != std::wstring::npos;
       at = wide.find_first_of(L"\\/", at + 1)) {
    const std::wstring part = wide.substr(0, at);
    // Prefixes ending at a drive's ':' or in a separator, as with a share's doubled leading
    // separators, are skipped.
    if (part.empty() || part.back() == L':' || part.back() == L'\\' || part.back() == L'/') {
      continue;
    }
    // The result is ignored here; only the final CreateDirectoryW decides, and it reports a
    // failure only when the folder still does not exist.
    CreateDirectoryW(part.c_str(), nullptr);
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr) && !IsFolder(wide)) return Reason(GetLastError());
  return {};
}

std::string FullFolderPath(const std::string& folder) {
  const std::wstring wide = WidePath(folder);
  // The buffer starts at MAX_PATH; when it is short, GetFullPathNameW returns the size it needs,
  // and the loop retries with a larger buffer.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return {};
    if (n < buffer.size()) {
      std::wstring full(buffer.data(), n);
      // "C:\x\" -> "C:\x"; a root keeps its separator.
      while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
      return PathFromWide(full);
    }
    buffer.resize(n + 1);
  }
}

std::string PathText(const std::string& path) {
  return AnsiFromWide(WidePath(path));
}

bool PathExists(const std::string& path) {
  if (GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  // Errors other than not-found, such as access denied, count as existing.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string PlaceProgram(const std::string& program, const std::string& path) {
  // No link: the exe works in the folder of its own file.
  if (!CopyFileW(WidePath(program).c_str(), WidePath(path).c_str(), TRUE)) {
    return Reason(GetLastError());
  }
  return {};
}

}  // namespace korvelin::job
