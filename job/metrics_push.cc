#include "job/metrics_push.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "job/http_exchange.h"

namespace korvelin::job {
namespace {

// The most of a reply that is read: a Pushgateway's answer is a few lines.
constexpr size_t kReplyLimit = 64 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the header `name` (lower case) in `head`, the header lines of
// a reply; none when it has none.
std::optional<std::string> Header(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

std::string Base64Url(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += kDigits[(v >> 6) & 63];
    if (i + 2 < bytes.size()) out += kDigits[v & 63];
  }
  return out;
}

std::string PercentEscaped(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

std::string JobNameProblem(std::string_view name) {
  if (name.empty()) return "the job's name is empty";
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "the job's name holds a control character";
    }
  }
  return "";
}

std::string TPushAddress::Url() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + port + prefix;
}

std::optional<TPushAddress> ParsePushAddress(std::string_view url, std::string& why) {
  const std::string given(url);
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::string name = Lower(url.substr(0, scheme));
    if (name == "https") {
      why =
          "https is not supported: korvelin-job pushes over plain HTTP only (give the "
          "Pushgateway's http:// address, or a local proxy's that adds TLS): " +
          given;
      return std::nullopt;
    }
    if (name != "http") {
      why = "not an http:// address: " + given;
      return std::nullopt;
    }
    url.remove_prefix(scheme + 3);
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    why = "a query or fragment has no place in the Pushgateway's address: " + given;
    return std::nullopt;
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : url.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    why = "a user or password in the address is not supported: " + given;
    return std::nullopt;
  }
  TPushAddress a;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "an IPv6 address without its ']': " + given;
      return std::nullopt;
    }
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      why = "no port after the IPv6 address: " + given;
      return std::nullopt;
    }
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (a.host.empty()) {
    why = "no host in the address: " + given;
    return std::nullopt;
  }
  if (port.empty() && authority.ends_with(':')) port = "?";
  if (!port.empty()) {
    const bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long n =
        digits && port.size() <= 5 ? std::strtol(std::string(port).c_str(), nullptr, 10) : 0;
    if (n < 1 || n > 65535) {
      why = "not a port: '" + std::string(port) + "' in " + given;
      return std::nullopt;
    }
    a.port = std::to_string(n);
  } else {
    a.port = "80";
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  a.prefix = std::string(path);
  return a;
}

std::string GroupPath(std::string_view job_name) {
  if (job_name.find('/') != std::string_view::npos) {
    return "/metrics/job@base64/" + Base64Url(job_name);
  }
  return "/metrics/job/" + PercentEscaped(job_name);
}

std::string PushRequest(const TPushAddress& to, std::string_view job_name, std::string_view text) {
  const std::string host = to.host.find(':') != std::string::npos ? "[" + to.host + "]" : to.host;
  std::string r = "PUT " + to.prefix + GroupPath(job_name) + " HTTP/1.1\r\n";
  r += "Host: " + host + (to.port == "80" ? "" : ":" + to.port) + "\r\n";
  r += "User-Agent: korvelin-job\r\n";
  r += "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n";
  r += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += text;
  return r;
}

bool ReplyWhole(std::string_view reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::optional<std::string> length = Header(reply.substr(0, end + 2), "content-length");
  if (!length) return false;
  return reply.size() - (end + 4) >= std::strtoull(length->c_str(), nullptr, 10);
}

std::string ReplyProblem(std::string_view reply) {
  const size_t line_end = reply.find("\r\n");
  const std::string_view status = reply.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (!status.starts_with("HTTP/") || status.find(' ') == std::string_view::npos) {
    std::string start(reply.substr(0, 60));
    std::replace_if(
        start.begin(), start.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    while (!start.empty() && start.back() == ' ') start.pop_back();
    return reply.empty() ? "the server closed the connection without a reply"
                         : "the reply is not HTTP: " + start;
  }
  std::string_view code = status.substr(status.find(' ') + 1);
  if (code.size() >= 1 && code[0] == '2') return "";
  const size_t body_at = reply.find("\r\n\r\n");
  std::string body(body_at == std::string_view::npos ? "" : reply.substr(body_at + 4));
  body = body.substr(0, body.find('\n'));
  while (!body.empty() && (body.back() == '\r' || body.back() == ' ')) body.pop_back();
  if (body.size() > 300) body = body.substr(0, 300) + "...";
  return "HTTP " + std::string(code) + (body.empty() ? "" : ": " + body);
}

std::string PushMetrics(const TPushAddress& to, std::string_view job_name, std::string_view text) {
  std::string reply;
  const std::string why = HttpExchange(to.host, to.port, PushRequest(to, job_name, text),
                                       kPushTimeoutMilliseconds, kReplyLimit, ReplyWhole, reply);
  if (!why.empty()) return why;
  return ReplyProblem(reply);
}

}  // namespace korvelin::job
