#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/log_file.h"

namespace korvelin {
namespace {

// Opens without ever waiting: a named pipe that nobody reads fails at once
// (ENXIO) instead of blocking until a reader comes. Writes to what was opened
// wait as usual, so that each line goes out whole. A pipe is opened for
// writing only: the program must never count as a reader of its own log,
// which would let lines vanish unread, or fill the pipe and wait for ever.
int OpenFile(std::intptr_t& handle, bool& pipe, const std::string& path, int flags) {
  constexpr int kAlways = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  handle = -1;
  pipe = false;
  int fd = ::open(path.c_str(), flags | kAlways, 0666);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    pipe = S_ISFIFO(st.st_mode);
    if (pipe && (flags & O_ACCMODE) == O_RDWR) {
      ::close(fd);
      fd = ::open(path.c_str(), (flags & ~O_ACCMODE) | O_WRONLY | kAlways);
      if (fd < 0) return errno;
    }
    if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {  // blocking again
      int error = errno;
      ::close(fd);
      return error;
    }
  }
  handle = fd;
  return 0;
}

// A reader of a pipe may leave at any moment, also in the middle of a line;
// the write then stops short or fails with EPIPE, and the signal that comes
// with it must not end the program. The signal is held back for this thread
// and taken out again if this write raised it.
ssize_t WriteToPipe(int fd, const iovec* parts, int count) {
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::writev(fd, parts, count);
  const int error = errno;
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

}  // namespace

TLogFile::~TLogFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

int TLogFile::OpenAppend(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, pipe_, path, O_RDWR | O_APPEND);
}

int TLogFile::Create(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, pipe_, path, O_WRONLY | O_CREAT | O_TRUNC);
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
    const int fd = static_cast<int>(handle_);
    ssize_t n =
        pipe_ ? WriteToPipe(fd, parts + first, 3 - first) : ::writev(fd, parts + first, 3 - first);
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
