/*
 * Runs one request-and-reply exchange over a TCP connection under a single deadline fixed at the
 * start, so connect, send and every receive share whatever time remains. Each failure comes back
 * as a readable message; success returns "" with the reply filled in.
 */
#include "job/http_exchange.h"

#include <algorithm>

#include "job/tcp_connection.h"

namespace korvelin::job {

int MillisecondsLeft(TDeadline deadline) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
  // A deadline already passed gives 0, never a negative wait.
  return ms > 0 ? static_cast<int>(ms) : 0;
}

std::string HttpExchange(const std::string& host, const std::string& port, std::string_view request,
                         int timeout_milliseconds, size_t limit, const TReplyComplete& complete,
                         std::string& reply) {
  reply.clear();
  // An IPv6 literal is bracketed for messages: host "::1", port "9091" give "[::1]:9091".
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  // Rounds up to whole seconds: 1500 ms reads "2 seconds".
  const std::string within =
      " within " + std::to_string((timeout_milliseconds + 999) / 1000) + " seconds";
  const TDeadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
  TTcpConnection connection;
  if (std::string why = connection.Connect(host, port, deadline); !why.empty()) {
    // Drops the nine-byte "look-up: " prefix.
    if (why.starts_with("look-up: ")) return "cannot look up " + host + ": " + why.substr(9);
    return "cannot connect to " + where + ": " + (why == kTimedOut ? "no answer" + within : why);
  }
  if (std::string why = connection.Send(request, deadline); !why.empty()) {
    return "the request to " + where +
           (why == kTimedOut ? " was not taken" + within : " could not be sent: " + why);
  }
  char buffer[4096];
  while (reply.size() < limit && !(complete && complete(reply))) {
    size_t got = 0;
    // Each read is capped at what the limit leaves, so the reply never outgrows it.
    const size_t room = std::min(sizeof buffer, limit - reply.size());
    if (std::string why = connection.Receive(buffer, room, deadline, got); !why.empty()) {
      return why == kTimedOut ? "no reply from " + where + within
                              : "the reply from " + where + " could not be read: " + why;
    }
    // Zero bytes means the server closed.
    if (got == 0) break;
    reply.append(buffer, got);
  }
  return "";
}

}  // namespace korvelin::job
