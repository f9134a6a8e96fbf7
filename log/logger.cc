#include "log/logger.h"

#include <fcntl.h>
#include <sys/uio.h>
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

  // Do not keep the room of a huge line once it has been written.
  if (FLine.capacity() > (1u << 20) && FLine.capacity() > 2 * text.size()) {
    std::string().swap(FLine);
  }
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
  if (FFile.fd < 0) {
    FFile.error = EBADF;
  } else {
    // One system call for the whole line, so that a line is never split by
    // an interruption and nothing is copied for it.
    static const char kLineEnd[2] = {'\r', '\n'};
    iovec parts[3] = {{const_cast<char*>(FPrefix.data()), FPrefix.size()},
                      {FLine.data(), FLine.size()},
                      {const_cast<char*>(kLineEnd), 2}};
    int first = 0;
    while (first < 3) {
      ssize_t n = ::writev(FFile.fd, parts + first, 3 - first);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FFile.error = n < 0 ? errno : EIO;
        break;
      }
      // A partial write: go on from where it stopped.
      size_t done = static_cast<size_t>(n);
      while (first < 3 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
      if (first < 3) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
  }
  if (FFile.error != 0) Notify(FOnLogError);
  Notify(FOnLogging);
  Close();
}

}  // namespace korvelin
