// A TCP connection with a deadline, one file per platform (BSD sockets,
// Winsock), for http_exchange.cc: a connect to every address the system's
// resolver gives for a host until one answers, and sends and receives that
// never wait past the deadline. The socket is closed with the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvelin::job {

using TDeadline = std::chrono::steady_clock::time_point;

// The reason a call gives when the deadline came first.
inline constexpr const char* kTimedOut = "timed out";

class TTcpConnection {
 public:
  TTcpConnection() = default;
  ~TTcpConnection();
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Each returns "" when done, otherwise the reason (the system's message,
  // or kTimedOut). Connect: a look-up that fails says "look-up: " first.
  std::string Connect(const std::string& host, const std::string& port, TDeadline deadline);
  std::string Send(std::string_view bytes, TDeadline deadline);
  // Reads what has come, at most `size` bytes, into `buffer`; `got` 0 once
  // the peer has closed the connection.
  std::string Receive(char* buffer, size_t size, TDeadline deadline, size_t& got);

 private:
  std::intptr_t socket_ = -1;  // a file descriptor, or a Winsock SOCKET
};

// Milliseconds to `deadline`, 0 when it has passed.
int MillisecondsLeft(TDeadline deadline);

}  // namespace korvelin::job
