#include <windows.h>

#include "platform/user_texts.h"
#include "platform/wide_text.h"

namespace korvelin {

std::string PathText(const std::string& path) {
  return AnsiFromWide(WidePath(path));
}

std::string SystemErrorText(int platform_error) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(platform_error), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
      nullptr);
  std::string message;
  if (n > 0 && buffer != nullptr) message = AnsiFromWide(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!message.empty() &&
         (static_cast<unsigned char>(message.back()) <= ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error " + std::to_string(platform_error);
  return message;
}

std::string JobSetupHint() {
  return "Set up a job as a folder holding the two files and a copy of korvelin.exe, and "
         "start that copy";
}

namespace {

bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void WriteAll(HANDLE to, std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  std::string_view rest(out);
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD want = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    if (!WriteFile(to, rest.data(), want, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

}  // namespace

void WriteStandardError(std::string_view text) {
  // A program of the GUI subsystem has a standard error only when its
  // starter gave it one.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (Usable(err)) WriteAll(err, text);
}

void WriteStandardOutput(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (Usable(out)) {
    WriteAll(out, text);
    return;
  }
  // Started from a console window with nothing redirected: a program of the
  // GUI subsystem is given no handle, but may write to that console.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (!Usable(console)) return;
  WriteAll(console, text);
  CloseHandle(console);
}

}  // namespace korvelin
