#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/log_file.h"

namespace korvelin {
namespace {

// Write access only: the program is never a reader of its own log, so a log
// it may write but not read is appended to, and a named pipe is never held
// open by the program as a reader, which would fill it and wait for ever
// once the real reader left. Opening never waits: a named pipe that nobody
// reads fails at once (ENXIO) instead of blocking until a reader comes. The
// descriptor stays non-blocking, which changes nothing for a regular file;
// a pipe or terminal that is full says so (EAGAIN) and is then waited for.
constexpr int kAlways = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Where SIGPIPE is ignored, a pipe whose reader left can only fail the write
// (EPIPE); where it is not, the write must hold the signal back.
bool PipeSignalIgnored() {
  struct sigaction current {};
  return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

int OpenFile(std::intptr_t& handle, bool& pipe, std::int8_t& check_type, const std::string& path,
             int flags) {
  handle = -1;
  pipe = false;
  if (check_type < 0) check_type = PipeSignalIgnored() ? 0 : 1;
  const int fd = ::open(path.c_str(), flags | kAlways, 0666);
  if (fd < 0) return errno;
  if (check_type != 0) {
    struct stat st {};
    pipe = ::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode);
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
    const timespec immediately{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &immediately) < 0 && errno == EINTR) {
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
  return OpenFile(handle_, pipe_, check_type_, path, O_APPEND);
}

int TLogFile::CreateMissing(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, pipe_, check_type_, path, O_APPEND | O_CREAT);
}

int TLogFile::Create(const std::string& path) {
  if (handle_ != -1) Close();
  return OpenFile(handle_, pipe_, check_type_, path, O_CREAT | O_TRUNC);
}

bool TLogFile::IsMissing(int error) {
  return error == ENOENT;
}

int TLogFile::Write(std::string_view a, std::string_view b, std::string_view c) {
  if (handle_ == -1) return EBADF;
  // One system call for the whole line, so that a line is never split by an
  // interruption. A short line (nearly every line) is gathered into one
  // buffer first: the kernel writes one part faster than it gathers three,
  // by more than the copy costs. A long one goes out from where it lies.
  char gathered[512];
  iovec parts[3];
  int count = 3;
  if (a.size() + b.size() + c.size() <= sizeof gathered) {
    char* end = gathered;
    for (std::string_view part : {a, b, c}) {
      if (!part.empty()) std::memcpy(end, part.data(), part.size());
      end += part.size();
    }
    parts[0] = {gathered, static_cast<size_t>(end - gathered)};
    count = 1;
  } else {
    parts[0] = {const_cast<char*>(a.data()), a.size()};
    parts[1] = {const_cast<char*>(b.data()), b.size()};
    parts[2] = {const_cast<char*>(c.data()), c.size()};
  }
  const int fd = static_cast<int>(handle_);
  // Where the open did not look, a write that stops short or finds the file
  // full shows a pipe (or a terminal): whether the signal is ignored is then
  // read again, and from now on the writes wait for the reader, so that the
  // line goes out whole; a reader that leaves fails the write.
  bool found_pipe = pipe_;
  auto found = [&] {
    if (!found_pipe) pipe_ = !PipeSignalIgnored();
    found_pipe = true;
  };
  bool waits = false;  // the descriptor is blocking again
  int first = 0;
  while (first < count) {
    ssize_t n = pipe_        ? WriteToPipe(fd, parts + first, count - first)
                : count == 1 ? ::write(fd, parts[0].iov_base, parts[0].iov_len)
                             : ::writev(fd, parts + first, count - first);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waits) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
      waits = true;
      found();
      continue;
    }
    if (n <= 0) return n < 0 ? errno : EIO;
    // A partial write: go on from where it stopped.
    size_t done = static_cast<size_t>(n);
    while (first < count && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < count) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
      found();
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
