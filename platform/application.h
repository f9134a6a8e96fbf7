// The application object and the two ways the program speaks to a person.
// Runs are unattended, so neither may wait for anyone. On POSIX both the
// simple message and the failure report go to standard error. On Windows
// they are message boxes when the process runs on a visible, interactive
// window station outside session 0, and go to standard error otherwise (a
// scheduled task with nobody logged on, a service, also one allowed to
// interact with the desktop, no display) or when no box can be shown.
// A message or report that cannot be written (standard error closed, or a
// pipe whose reader left) is lost and the program goes on: on POSIX the
// application ignores SIGPIPE from its initialization on.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/errors.h"

namespace korvelin {

class TApplication {
 public:
  // Reads the user's regional settings and character set, and makes a
  // write to a pipe whose reader left fail instead of ending the program.
  // (There is no COM to initialize.)
  void Initialize();
  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }

  // The simple message dialog: the title, then the text, on standard error
  // (or a box with that title).
  void ShowMessage(const std::string& text) const;
  // The report of a failure that ended the run, headed "Application Error".
  void ShowException(const Exception& e) const;

  // Where messages go; standard error (or a box) unless replaced.
  void SetMessageStream(std::ostream* stream) { stream_ = stream; }

 private:
  // What the platform needs at the start of the program.
  void InitializePlatform();

  std::string title_;
  std::ostream* stream_ = nullptr;
};

TApplication& Application();

// The text of the failure report: "Exception <class> in module <module> at
// <offset>.\n<message><.>\n", the offset in eight upper-case hex digits, a
// full stop added when the message is not empty and lacks one. At most 1023
// bytes.
std::string FailureReportText(const std::string& class_name, const std::string& module,
                              std::uint32_t offset, const std::string& message);

// Offset of a code address from the start of the image (module) that holds it.
std::uint32_t ImageOffset(const void* address);

}  // namespace korvelin
