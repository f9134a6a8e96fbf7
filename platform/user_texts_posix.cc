#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/user_texts.h"

namespace korvelin {

std::string PathText(const std::string& path) {
  return path;
}

std::string SystemErrorText(int platform_error) {
  char buffer[256];
  // The GNU strerror_r gives a pointer, which need not be the buffer.
  const char* text = strerror_r(platform_error, buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '.' || message.back() == '\n')) message.pop_back();
  return message;
}

std::string JobSetupHint() {
  return "Set up a job as a folder holding the two files and a link named korvelin to the "
         "program, and start that link by its path (see man korvelin)";
}

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStandardError(std::string_view text) {
  // A closed pipe gives EPIPE, not the signal: the application ignores
  // SIGPIPE from its initialization on.
  WriteAll(STDERR_FILENO, text);
}

void WriteStandardOutput(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
}

}  // namespace korvelin
