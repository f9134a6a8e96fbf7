#include <windows.h>

#include <iostream>

#include "platform/application.h"
#include "platform/program_path.h"
#include "platform/wide_text.h"

namespace korvelin {
namespace {

// A box can be seen (and closed) only on the interactive window station of
// a user's session. On any other station (a service, a task run with nobody
// logged on) it would wait for no one; so it would in session 0, where
// services run, whose WinSta0 counts as visible too (a service allowed to
// interact with the desktop) but whose desktop no user sees.
bool OnVisibleWindowStation() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) return false;
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// True when the box was shown and closed. A box that cannot be shown (no
// display) fails at once rather than blocking.
bool ShowBox(const std::string& title, const std::string& text, UINT icon) {
  if (!OnVisibleWindowStation()) return false;
  int answer = MessageBoxW(nullptr, WideFromAnsi(text).c_str(), WideFromAnsi(title).c_str(),
                           MB_OK | icon | MB_SETFOREGROUND | MB_TASKMODAL);
  return answer == IDOK;
}

}  // namespace

// Windows has no signal for a pipe whose reader left: the write fails.
void TApplication::InitializePlatform() {}

void TApplication::ShowMessage(const std::string& text) const {
  if (stream_ == nullptr && ShowBox(title_, text, MB_ICONINFORMATION)) return;
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out.clear();  // a message that could not be written does not silence the next
  out << title_ << '\n' << text << '\n';
  out.flush();
}

void TApplication::ShowException(const Exception& e) const {
  // The module's name is a path (UTF-8 here) but is shown as text.
  const std::string module = AnsiFromWide(WidePath(FileNameOf(ProgramPath())));
  const std::string text =
      FailureReportText(e.ClassName(), module, ImageOffset(e.RaiseAddress()), e.Message());
  if (stream_ == nullptr && ShowBox("Application Error", text, MB_ICONERROR)) return;
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out.clear();
  out << "Application Error\n" << text;
  out.flush();
}

std::uint32_t ImageOffset(const void* address) {
  HMODULE module = nullptr;
  if (address == nullptr || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                static_cast<LPCWSTR>(address), &module)) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
  }
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                    reinterpret_cast<std::uintptr_t>(module));
}

}  // namespace korvelin
