#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/program_path.h"

namespace korvelin {
namespace {

constexpr char kCtrlZ = 26;

[[noreturn]] void RaiseFor(int platform_error, const std::string& path) {
  int code = InOutCodeForError(platform_error, path);
  if (code < 0) throw EInOutError::FromPlatformError(platform_error);
  throw EInOutError(code);
}

// Appends [from, to) to `line` without its carriage returns, growing the
// line no further than the source can still deliver.
void AppendWithoutCR(std::string& line, const char* from, const char* to, std::uint64_t more) {
  size_t needed = line.size() + static_cast<size_t>(to - from);
  if (needed > line.capacity()) {
    size_t grown = std::max(needed, line.capacity() * 2);
    if (more > 0) grown = std::min<std::uint64_t>(grown, needed + more);
    line.reserve(grown);
  }
  while (from < to) {
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', to - from));
    const char* stop = cr ? cr : to;
    line.append(from, stop);
    from = cr ? cr + 1 : to;
  }
}

}  // namespace

int InOutCodeForError(int platform_error, const std::string& path) {
  switch (platform_error) {
    case ENOENT: {
      std::string folder = FolderOf(path);
      struct stat st {};
      if (!folder.empty() && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return 3;
      return 2;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case ENOSPC:
      return 101;
    default:
      return -1;
  }
}

size_t TMemorySource::Read(char* buffer, size_t size) {
  size_t n = std::min(size, bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

TReadOnlyFile::TReadOnlyFile(const std::string& path) {
  // Non-blocking open so that a FIFO without a writer cannot stall the run;
  // reads are blocking again afterwards.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) RaiseFor(errno, path);
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    RaiseFor(err, path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    RaiseFor(EISDIR, path);
  }
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
}

TReadOnlyFile::~TReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TReadOnlyFile::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) {
      consumed_ += static_cast<std::uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    RaiseFor(errno, {});
  }
}

std::uint64_t TReadOnlyFile::Remaining() const {
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

void TReadOnlyFile::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) RaiseFor(errno, {});
}

TTextReader::TTextReader(TByteSource& source, size_t buffer_size)
    : source_(source), buffer_(std::max<size_t>(buffer_size, 1)) {}

bool TTextReader::Fill() {
  if (ended_) return false;
  pos_ = 0;
  end_ = source_.Read(buffer_.data(), buffer_.size());
  if (end_ == 0) ended_ = true;
  return end_ > 0;
}

bool TTextReader::Eof() {
  if (pos_ == end_ && !Fill()) return true;
  if (buffer_[pos_] == kCtrlZ) ended_ = true;
  return ended_;
}

void TTextReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == end_) {
      if (!Fill()) return;
    } else if (ended_) {
      return;  // stopped at a Ctrl-Z
    }
    const char* from = buffer_.data() + pos_;
    const char* to = buffer_.data() + end_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', to - from));
    const char* stop = lf ? lf : to;
    const char* ctrl_z = static_cast<const char*>(std::memchr(from, kCtrlZ, stop - from));
    if (ctrl_z) {
      AppendWithoutCR(line, from, ctrl_z, 0);
      pos_ = static_cast<size_t>(ctrl_z - buffer_.data());
      ended_ = true;
      return;
    }
    AppendWithoutCR(line, from, stop, lf ? 0 : source_.Remaining());
    if (lf) {
      pos_ = static_cast<size_t>(lf + 1 - buffer_.data());
      return;
    }
    pos_ = end_;
  }
}

}  // namespace korvelin
