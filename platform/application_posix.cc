#include <dlfcn.h>

#include <iostream>

#include "platform/application.h"
#include "platform/program_path.h"

namespace korvelin {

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

std::uint32_t ImageOffset(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address));
  }
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address) -
                                    reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

}  // namespace korvelin
