// One plain HTTP/1.1 exchange over a TCP connection (tcp_connection.h: BSD
// sockets on POSIX, Winsock on Windows): what `run --push` needs to
// hand its metrics to a Prometheus Pushgateway, and no more. No TLS, no
// proxy, no redirect, no keep-alive: the caller writes the whole request
// (with "Connection: close") and reads the reply it gets back.
//
// A caller may rely on this: the host is looked up by the system's resolver
// (a name, an IPv4 or a bracket-free IPv6 literal), each address it gives
// is tried in turn, the whole exchange (look-up aside) ends within the
// timeout however the server behaves, the reply is never longer than the
// limit, and every socket is closed before the call returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvelin::job {

// Told the reply so far; true once it holds all that is wanted (the
// exchange then ends without waiting for the server to close).
using TReplyComplete = std::function<bool(std::string_view reply)>;

// Connects to `host`:`port`, sends `request` and reads the reply into
// `reply` until the server closes the connection, `complete` says it is
// whole, or `limit` bytes have come. Returns "" when a reply was read (whole
// or cut at the limit), otherwise why not ("cannot connect to
// 127.0.0.1:9091: Connection refused", "no reply within 10 seconds").
std::string HttpExchange(const std::string& host, const std::string& port, std::string_view request,
                         int timeout_milliseconds, size_t limit, const TReplyComplete& complete,
                         std::string& reply);

}  // namespace korvelin::job
