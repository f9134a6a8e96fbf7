/*
 * Implements TTcpConnection over POSIX sockets. Each socket is non-blocking from creation, so
 * connect, send and recv return at once and poll, through Ready, does all the waiting, bounded by
 * the deadline. Connect tries each resolved address in turn and keeps the first that connects. The
 * object owns the descriptor and closes it in its destructor.
 */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "job/tcp_connection.h"
#include "platform/user_texts.h"

namespace korvelin::job {
namespace {

// Waits until `fd` is ready for `events`; false at the deadline.
bool Ready(int fd, short events, TDeadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, MillisecondsLeft(deadline));
    // A poll interrupted by a signal is retried with the time then left; any other failure, or 0
    // at the timeout, gives false.
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

}  // namespace

TTcpConnection::~TTcpConnection() {
  if (socket_ >= 0) close(static_cast<int>(socket_));
}

std::string TTcpConnection::Connect(const std::string& host, const std::string& port,
                                    TDeadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::string("look-up: ") + gai_strerror(rc);
  }
  // Frees the address list on every return below.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = SystemErrorText(errno);
      continue;
    }
    int error = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    bool timed_out = false;
    if (error == EINPROGRESS || error == EINTR) {
      timed_out = !Ready(fd, POLLOUT, deadline);
      socklen_t len = sizeof error;
      // Writable only means the connect has finished; SO_ERROR then gives its outcome, 0 on
      // success, replacing EINPROGRESS in `error`.
      if (!timed_out) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    if (!timed_out && error == 0) {
      socket_ = fd;
      return "";
    }
    close(fd);
    // Only the last address's failure survives the loop; an empty list leaves "no address".
    why = timed_out ? kTimedOut : SystemErrorText(error);
  }
  return why;
}

std::string TTcpConnection::Send(std::string_view bytes, TDeadline deadline) {
  const int fd = static_cast<int>(socket_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return SystemErrorText(errno);
    } else if (!Ready(fd, POLLOUT, deadline)) {
      return kTimedOut;
    }
  }
  return "";
}

std::string TTcpConnection::Receive(char* buffer, size_t size, TDeadline deadline, size_t& got) {
  const int fd = static_cast<int>(socket_);
  for (;;) {
    // A return of 0 is the peer's close, which reaches the caller as `got` 0 with no error.
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return "";
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return SystemErrorText(errno);
    if (!Ready(fd, POLLIN, deadline)) return kTimedOut;
  }
}

}  // namespace korvelin::job
