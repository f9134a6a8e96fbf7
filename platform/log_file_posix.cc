#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.h"

namespace korvelin {
namespace {

int OpenFile(std::intptr_t& handle, const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
  handle = fd;
  return fd < 0 ? errno : 0;
}

}  // namespace

TLogFile::~TLogFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

int TLogFile::OpenAppend(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, path, O_RDWR | O_APPEND);
}

int TLogFile::Create(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, path, O_WRONLY | O_CREAT | O_TRUNC);
}

int TLogFile::Write(std::string_view a, std::string_view b, std::string_view c) {
  if (handle_ == -1) return EBADF;
  // One system call for the whole line, so that a line is never split by an
  // interruption and nothing is copied for it.
  iovec parts[3] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()},
                    {const_cast<char*>(c.data()), c.size()}};
  int first = 0;
  while (first < 3) {
    ssize_t n = ::writev(static_cast<int>(handle_), parts + first, 3 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    // A partial write: go on from where it stopped.
    size_t done = static_cast<size_t>(n);
    while (first < 3 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 3) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return 0;
}

int TLogFile::Close() {
  int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (fd < 0) return EBADF;
  return ::close(fd) != 0 ? errno : 0;
}

}  // namespace korvelin
