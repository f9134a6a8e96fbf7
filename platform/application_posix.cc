#include <dlfcn.h>

#include <csignal>
#include <iostream>

#include "platform/application.h"
#include "platform/program_path.h"

namespace korvelin {

// A closed standard error, or a log that is a pipe whose reader left, must
// cost the message or the line, never the run: without the signal such a
// write fails with EPIPE, and the program goes on to its usual end.
void TApplication::InitializePlatform() {
  std::signal(SIGPIPE, SIG_IGN);
}

void TApplication::ShowMessage(const std::string& text) const {
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out.clear();  // a message that could not be written does not silence the next
  out << title_ << '\n' << text << '\n';
  out.flush();
}

void TApplication::ShowException(const Exception& e) const {
  std::ostream& out = stream_ ? *stream_ : std::cerr;
  out.clear();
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
