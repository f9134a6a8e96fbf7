#include "platform/application.h"

#include <dlfcn.h>

#include <cstdio>
#include <iostream>

#include "platform/codepage.h"
#include "platform/format_settings.h"
#include "platform/program_path.h"

namespace korvelin {

void TApplication::Initialize() {
  LoadFormatSettings();
  UseUtf8ForDrivers();
}

void TApplication::ShowMessage(const std::string& text) const {
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out << title_ << '\n' << text << '\n';
  out.flush();
}

void TApplication::ShowException(const Exception& e) const {
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out << "Application Error\n"
      << FailureReportText(e.ClassName(), FileNameOf(ProgramPath()), ImageOffset(e.RaiseAddress()),
                           e.Message());
  out.flush();
}

TApplication& Application() {
  static TApplication application;
  return application;
}

std::string FailureReportText(const std::string& class_name, const std::string& module,
                              std::uint32_t offset, const std::string& message) {
  char position[16];
  std::snprintf(position, sizeof position, "%08X", offset);
  std::string text =
      "Exception " + class_name + " in module " + module + " at " + position + ".\n" + message;
  if (!message.empty() && message.back() != '.') text += '.';
  text += '\n';
  constexpr size_t kMaxLength = 1023;
  if (text.size() > kMaxLength) text.resize(kMaxLength);
  return text;
}

std::uint32_t ImageOffset(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
  }
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                    reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

}  // namespace korvelin
