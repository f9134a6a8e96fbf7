#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/program_path.h"

namespace korvelin {

std::string DefaultLogName() {
  return ChangeFileExt(ProgramPath(), ".LOG");
}

TLogger::TTextFile::~TTextFile() {
  if (fd >= 0) ::close(fd);
}

TLogger::TLogger(TComponent* owner) : TComponent(owner), clock_(Now) {
  // "?" can never be the trimmed name, so the empty name below always counts
  // as a change and selects the default.
  FFileName = "?";
  TLogger::SetFileName("");
}

TLogger::~TLogger() = default;

void TLogger::SetFileName(std::string_view name) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  if (name == FFileName) return;
  FFileName = name;
  if (FFileName.empty()) FFileName = DefaultLogName();
}

void TLogger::SetLabel(std::string_view text) {
  FLabel = text;
}

void TLogger::AddPrefix(std::string_view text) {
  FPrefix += text;
  FPrefix += ' ';
}

void TLogger::Open() {
  FFile.error = 0;
  FFile.name = FFileName;
  if (FFile.fd >= 0) {
    ::close(FFile.fd);
    FFile.fd = -1;
  }
  if (!FOverWrite) {
    FFile.fd = ::open(FFile.name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (FFile.fd < 0) FFile.error = errno;
  }
  if (FOverWrite || FFile.fd < 0) {
    FFile.error = 0;
    FFile.fd =
        ::open(FFile.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (FFile.fd < 0) FFile.error = errno;
    Notify(FOnLogCreate);
    if (FFile.error != 0) Notify(FOnLogError);
  }
  FFile.error = 0;
}

void TLogger::Close() {
  int fd = FFile.fd;
  FFile.fd = -1;
  if (fd < 0 || ::close(fd) != 0) Notify(FOnLogError);
}

void TLogger::Log(std::string_view text) {
  if (!FActive) return;
  Open();

  if (FMaxLength > 0) {
    FLine.assign(text.substr(0, FMaxLength));
    FLine.resize(FMaxLength, ' ');
  } else {
    FLine.assign(text);
  }

  if (FStampDate != ltNone) {
    std::string date = FormatShortDate(Settings(), clock_());
    FLine = FStampDate == ltBefore ? "[" + date + "] " + FLine : FLine + " [" + date + "]";
  }
  if (FStampTime != ltNone) {
    std::string time = FormatLongTime(Settings(), clock_());
    FLine = FStampTime == ltBefore ? "(" + FLabel + ") [" + time + "] " + FLine
                                   : FLine + " [" + time + "]";
  }

  FFile.error = 0;
  out_.assign(FPrefix);
  out_ += FLine;
  out_ += "\r\n";
  if (FFile.fd < 0) {
    FFile.error = EBADF;
  } else {
    const char* p = out_.data();
    size_t left = out_.size();
    while (left > 0) {
      ssize_t n = ::write(FFile.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FFile.error = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (FFile.error != 0) Notify(FOnLogError);
  Notify(FOnLogging);
  Close();
}

}  // namespace korvelin
