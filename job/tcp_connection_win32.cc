// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <memory>

#include "job/tcp_connection.h"
#include "platform/user_texts.h"

namespace korvelin::job {
namespace {

// Winsock, started once for the process and left to its end.
bool WinsockStarted() {
  // A function-local static runs WSAStartup once, even with several threads, and keeps its result
  // for every later call, so a failed start is not retried.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Waits until `s` can be written (`write`) or read; false at the deadline.
// A failed connect shows in the exception set.
bool Ready(SOCKET s, bool write, TDeadline deadline) {
  const int left = MillisecondsLeft(deadline);
  // Turns the milliseconds left into select's seconds and microseconds: 2500 ms gives 2 s and
  // 500000 µs.
  timeval tv{left / 1000, (left % 1000) * 1000};
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // Winsock ignores the first argument. The socket goes into the write or the read set, and always
  // into the exception set, so a refused connect wakes select instead of waiting for the deadline.
  return select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv) > 0;
}

}  // namespace

TTcpConnection::~TTcpConnection() {
  if (socket_ != -1) closesocket(static_cast<SOCKET>(socket_));
}

std::string TTcpConnection::Connect(const std::string& host, const std::string& port,
                                    TDeadline deadline) {
  if (!WinsockStarted()) return "Winsock cannot be started";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    return "look-up: " + SystemErrorText(WSAGetLastError());
  }
  const std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> addresses(found, freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      why = SystemErrorText(WSAGetLastError());
      continue;
    }
    u_long nonblocking = 1;
    // Non-blocking, so connect returns WSAEWOULDBLOCK at once and the wait goes through Ready,
    // bounded by the deadline.
    ioctlsocket(s, FIONBIO, &nonblocking);
    int error =
        connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 ? 0 : WSAGetLastError();
    bool timed_out = false;
    if (error == WSAEWOULDBLOCK) {
      timed_out = !Ready(s, true, deadline);
      int len = sizeof error;
      // After select, SO_ERROR holds the connect's outcome: 0 on success, otherwise the error,
      // which replaces WSAEWOULDBLOCK in `error`.
      if (!timed_out) getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
    }
    if (!timed_out && error == 0) {
      socket_ = static_cast<std::intptr_t>(s);
      return "";
    }
    closesocket(s);
    // Only the last address's failure survives the loop; an empty list leaves "no address".
    why = timed_out ? kTimedOut : SystemErrorText(error);
  }
  return why;
}

std::string TTcpConnection::Send(std::string_view bytes, TDeadline deadline) {
  const SOCKET s = static_cast<SOCKET>(socket_);
  while (!bytes.empty()) {
    const int n =
        send(s, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
      return SystemErrorText(WSAGetLastError());
    } else if (!Ready(s, true, deadline)) {
      return kTimedOut;
    }
  }
  return "";
}

std::string TTcpConnection::Receive(char* buffer, size_t size, TDeadline deadline, size_t& got) {
  const SOCKET s = static_cast<SOCKET>(socket_);
  for (;;) {
    // The same cap applies to recv; a return of 0 is the peer's close, seen by the caller as `got`
    // 0.
    const int n = recv(s, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return "";
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return SystemErrorText(WSAGetLastError());
    if (!Ready(s, false, deadline)) return kTimedOut;
  }
}

}  // namespace korvelin::job
