// The exe works in the folder of its own file (its module path), so a run
// of the job is a korvelin.exe process whose image lies in the job folder.
// Processes of other users, which may not be opened, are passed by.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "job/running.h"
#include "platform/errors.h"
#include "platform/user_texts.h"
#include "platform/wide_text.h"

namespace korvelin::job {
namespace {

// OpenProcess fails with null and CreateToolhelp32Snapshot with INVALID_HANDLE_VALUE, so neither
// failure value is passed to CloseHandle.
struct THandle {
  HANDLE h;
  ~THandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The full, long form of a folder path, lowercase and without a trailing
// separator, for comparing: Windows file names ignore case.
std::wstring FolderKey(const std::wstring& path) {
  // When the buffer is short, GetFullPathNameW returns the size it needs, terminator included. It
  // is retried once with that size, and the result is "" when it still fails or the path is empty.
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
  // GetLongPathNameW turns short 8.3 names into long ones but fails for a path that does not
  // exist; the full path is then kept as it is.
  const DWORD m = GetLongPathNameW(full.c_str(), longer.data(), static_cast<DWORD>(longer.size()));
  if (m > 0 && m < longer.size()) full.assign(longer.data(), m);
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  if (!full.empty()) CharLowerBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full;
}

std::wstring ImageFolder(DWORD pid) {
  // A process this user may not open gives null here and "" below, and is passed by.
  THandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (process.h == nullptr) return {};
  // 32768 wide characters is the longest path Windows allows. `size` goes in as the buffer's
  // length and comes back as the number of characters written, without the terminator.
  std::vector<wchar_t> image(32768);
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.h, 0, image.data(), &size)) return {};
  std::wstring path(image.data(), size);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

// The snapshot holds the processes of one moment. szExeFile is only the file name and is matched
// without case; the image's folder is then asked for and keyed like `folder`, so short names, case
// and trailing separators do not matter.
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

namespace {

// The log with every kind of sharing (see running.h).
class TSharedLog final : public TByteSource {
 public:
  // OPEN_EXISTING makes a missing log an error rather than a new empty file.
  explicit TSharedLog(const std::string& path) {
    h_ = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      // The classic code and message, as the run's own reader raises them.
      const int error = static_cast<int>(GetLastError());
      // A negative code means no classic code fits the error, so the platform error is raised
      // instead.
      const int code = InOutCodeForError(error, path);
      if (code < 0) throw EInOutError::FromPlatformError(error);
      throw EInOutError(code);
    }
  }
  ~TSharedLog() override { CloseHandle(h_); }
  size_t Read(char* buffer, size_t size) override {
    DWORD got = 0;
    // ReadFile takes a DWORD count, so larger requests are cut to 1 GiB and the caller reads again
    // for the rest. At the end ReadFile succeeds with 0 bytes, and a failed read also gives 0.
    const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!ReadFile(h_, buffer, want, &got, nullptr)) return 0;
    return got;
  }

 private:
  HANDLE h_;
};

// FILETIME counts 100 ns ticks in two 32-bit halves; StampOf multiplies by 100, so 10 ticks are
// 1000 ns. They are counted from the FILETIME epoch, so they differ from POSIX stamps of the same
// moment.
std::int64_t Ticks(const FILETIME& t) {
  return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::unique_ptr<TByteSource> OpenLogForReading(const std::string& path) {
  return std::make_unique<TSharedLog>(path);
}

TFileStamp StampOf(const std::string& path) {
  TFileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(WidePath(path).c_str(), GetFileExInfoStandard, &data)) return stamp;
  stamp.exists = true;
  stamp.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.changed_ns = Ticks(data.ftLastWriteTime) * 100;
  return stamp;
}

bool StandardErrorIsTerminal() {
  DWORD mode = 0;
  // GetConsoleMode fails for a file or a pipe, so a redirected standard error is not a terminal.
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    // Gives the visible window's width, not the buffer's: Left 0 and Right 119 give 120.
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 80;
}

namespace {

// Ctrl+C and Ctrl+Break reach the program too (it attaches to this
// console): here they end nothing, so that the program's stop is waited
// for, archived and reported. The console's close ends this process once
// the handler returns: it gives the program the few seconds it has.
HANDLE waited_for = nullptr;
// Returning TRUE tells Windows the event is handled, so Ctrl+C and Ctrl+Break do not end this
// process. For a close, logoff or shutdown it waits up to 4.5 s for the program, and this process
// ends once it returns.
BOOL WINAPI WaitForProgram(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && waited_for != nullptr) {
    WaitForSingleObject(waited_for, 4500);
  }
  return TRUE;
}

}  // namespace

void TStartedProgram::Ended() {
  // After the program has ended, Ctrl+C ends this process again through the default handling.
  SetConsoleCtrlHandler(WaitForProgram, FALSE);
  waited_for = nullptr;
}

TStartedProgram::TStartedProgram(const std::string& program, const std::string& folder) {
  std::wstring path = WidePath(program);
  const std::wstring working = WidePath(folder);
  // The path is quoted so that one with spaces stays a single argument; it is also the program's
  // only argument.
  std::wstring command = L"\"" + path + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles, a null environment (this process's own) and no creation flags: the
  // program shares this console, which is how it hears Ctrl+C.
  if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      working.c_str(), &startup, &info)) {
    throw Exception(program + " cannot be started: error " + std::to_string(GetLastError()));
  }
  // The thread handle is not needed; the process handle is kept for waiting and for the exit code.
  CloseHandle(info.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  waited_for = info.hProcess;
  // Installed only once the program exists, so a failed start leaves the console handlers as they
  // were.
  SetConsoleCtrlHandler(WaitForProgram, TRUE);
}

TStartedProgram::~TStartedProgram() {
  // A program still running is waited for without limit. The handler is removed afterwards, and
  // the process handle is closed in every case.
  if (!ended_) WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
  if (!ended_) Ended();
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool TStartedProgram::Wait(int milliseconds, TProgramEnd& end) {
  if (ended_) return true;
  const HANDLE process = reinterpret_cast<HANDLE>(handle_);
  // A timeout and a failed wait both report that the program has not ended.
  if (WaitForSingleObject(process, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  ended_ = true;
  Ended();
  // There are no signals here: `signalled` stays false and the exit code is taken as an int.
  end.code = static_cast<int>(code);
  return true;
}

std::unique_ptr<TFileLock> TFileLock::Try(const std::string& path, std::string& why) {
  // OPEN_ALWAYS makes the file when it is missing. Sharing everything lets a second process open
  // it and fail only at the lock, which tells a held lock from a file that cannot be opened.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = SystemErrorText(static_cast<int>(GetLastError()));
    return nullptr;
  }
  OVERLAPPED at{};
  // Locks the first byte. FAIL_IMMEDIATELY makes a held lock fail at once instead of waiting, and
  // any failure here leaves `why` empty.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    why.clear();
    CloseHandle(h);
    return nullptr;
  }
  std::unique_ptr<TFileLock> lock(new TFileLock);
  lock->handle_ = reinterpret_cast<std::intptr_t>(h);
  return lock;
}

TFileLock::~TFileLock() {
  // Closing the handle releases the byte lock.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  // The pattern "\*" lists every entry. FindFirstFileW already yields the first one, hence the
  // do-while.
  HANDLE find = FindFirstFileW((WidePath(folder) + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = PathFromWide(data.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

}  // namespace korvelin::job
