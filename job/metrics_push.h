// The job's name in its metrics, and `run --push`: the last run's metrics,
// the same text that --metrics writes, handed to a Prometheus Pushgateway
// by a PUT to URL/metrics/job/NAME, so that the group of the job's name
// holds exactly the last run's facts (a PUT replaces the whole group).
//
// The parts that decide (the name's rules, the address, the request, the
// verdict on the reply) are pure; PushMetrics alone talks to the network,
// through http_exchange.h. Plain HTTP only: an https:// address is refused
// with a message that says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvelin::job {

// What keeps `name` from naming a job in a metric's label and the
// Pushgateway's grouping key: empty, or holding a control character (a
// line feed would end the metric's line). "" when it may.
std::string JobNameProblem(std::string_view name);

// Where the metrics go: http://HOST[:PORT][/PREFIX] (the scheme may be
// left out; the port is 80 when none is given, as in any http URL).
struct TPushAddress {
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // digits
  std::string prefix;  // "" or "/path", no trailing '/'
  std::string Url() const;
};
// The address in `url`; none, with `why` saying what is wrong, when it is
// not one this client can use (https, a user, a query, no host, a bad port).
std::optional<TPushAddress> ParsePushAddress(std::string_view url, std::string& why);

// The path of the job's group below the prefix: "/metrics/job/NAME", the
// name percent-escaped, or "/metrics/job@base64/..." (URL-safe base64) when
// it holds a '/', which the Pushgateway would otherwise take for a
// separator.
std::string GroupPath(std::string_view job_name);

// The whole HTTP/1.1 request that puts `text` into the job's group.
std::string PushRequest(const TPushAddress& to, std::string_view job_name, std::string_view text);

// Whether `reply` holds a whole HTTP reply: its header and as much body as
// its Content-Length gives (a reply without one is whole when the server
// closes the connection).
bool ReplyWhole(std::string_view reply);
// "" when the reply says the push was taken (a 2xx status); otherwise what
// it says, with the first line of its body (the Pushgateway gives its
// reason there).
std::string ReplyProblem(std::string_view reply);

// How long a push may take, connection and reply, before it is given up.
inline constexpr int kPushTimeoutMilliseconds = 10000;

// Puts `text` into the group of `job_name` at `to`; "" when the Pushgateway
// took it, otherwise why not.
std::string PushMetrics(const TPushAddress& to, std::string_view job_name, std::string_view text);

}  // namespace korvelin::job
