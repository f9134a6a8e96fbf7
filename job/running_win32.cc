// The exe works in the folder of its own file (its module path), so a run
// of the job is a korvelin.exe process whose image lies in the job folder.
// Processes of other users, which may not be opened, are passed by.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "job/running.h"
#include "platform/wide_text.h"

namespace korvelin::job {
namespace {

struct THandle {
  HANDLE h;
  ~THandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The full, long form of a folder path, lowercase and without a trailing
// separator, for comparing: Windows file names ignore case.
std::wstring FolderKey(const std::wstring& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  }
  if (n == 0 || n >= buffer.size()) return {};
  std::wstring full(buffer.data(), n);
  std::vector<wchar_t> longer(32768);
  const DWORD m = GetLongPathNameW(full.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
  if (m > 0 && m < longer.size()) full.assign(longer.data(), m);
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

std::wstring ImageFolder(DWORD pid) {
  THandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (process.h == nullptr) return {};
  std::vector<wchar_t> image(32768);
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.h, 0, image.data(), &size)) return {};
  std::wstring path(image.data(), size);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

bool KorvelinRunsIn(const std::string& folder) {
  const std::wstring wanted = FolderKey(WidePath(folder.empty() ? "." : folder));
  if (wanted.empty()) return false;
  THandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snapshot.h == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.h, &entry); more;
       more = Process32NextW(snapshot.h, &entry)) {
    if (lstrcmpiW(entry.szExeFile, L"korvelin.exe") != 0) continue;
    const std::wstring image_folder = ImageFolder(entry.th32ProcessID);
    if (!image_folder.empty() && FolderKey(image_folder) == wanted) return true;
  }
  return false;
}

}  // namespace korvelin::job
