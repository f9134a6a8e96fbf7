#include "job/metrics_push.h"

#include <gtest/gtest.h>

#include <string>

namespace korvelin::job {
namespace {

TEST(MetricsPush, ReadsTheAddressesAnHttpClientCanUse) {
  struct {
    const char* url;
    const char* host;  // nullptr: refused, `port` then a part of the reason
    const char* port;
    const char* prefix;
  } const cases[] = {
      {"http://127.0.0.1:9091", "127.0.0.1", "9091", ""},
      {"127.0.0.1:9091/", "127.0.0.1", "9091", ""},
      {"HTTP://gateway.monitoring/push/", "gateway.monitoring", "80", "/push"},
      {"http://[::1]:9091/a/b", "::1", "9091", "/a/b"},
      {"https://gateway:9091", nullptr, "https is not supported", ""},
      {"ftp://gateway", nullptr, "not an http:// address", ""},
      {"http://user:secret@gateway:9091", nullptr, "a user or password", ""},
      {"http://gateway:9091/?x=1", nullptr, "a query", ""},
      {"http://:9091", nullptr, "no host", ""},
      {"http://gateway:", nullptr, "not a port", ""},
      {"http://gateway:70000", nullptr, "not a port", ""},
      {"http://gateway:9x", nullptr, "not a port", ""},
      {"http://[::1/", nullptr, "without its ']'", ""},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<TPushAddress> a = ParsePushAddress(c.url, why);
    if (c.host == nullptr) {
      EXPECT_FALSE(a) << c.url;
      EXPECT_NE(why.find(c.port), std::string::npos) << c.url << ": " << why;
      continue;
    }
    ASSERT_TRUE(a) << c.url << ": " << why;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->prefix, c.prefix) << c.url;
  }
  std::string why;
  EXPECT_EQ(ParsePushAddress("[::1]:9091/p", why)->Url(), "http://[::1]:9091/p");
}

TEST(MetricsPush, TheJobsGroupIsNamedSoThatTheGatewayReadsTheNameBack) {
  EXPECT_EQ(GroupPath("nightly-load_2.b~"), "/metrics/job/nightly-load_2.b~");
  EXPECT_EQ(GroupPath("nightly \"jobs\"%"), "/metrics/job/nightly%20%22jobs%22%25");
  EXPECT_EQ(GroupPath("Zürich"), "/metrics/job/Z%C3%BCrich");
  // A '/' would be a separator however it is escaped: base64 (RFC 4648,
  // URL-safe alphabet, no padding).
  EXPECT_EQ(GroupPath("team/nightly"), "/metrics/job@base64/dGVhbS9uaWdodGx5");
  EXPECT_EQ(GroupPath("/var/tmp"), "/metrics/job@base64/L3Zhci90bXA");
  EXPECT_EQ(GroupPath("a/?>"), "/metrics/job@base64/YS8_Pg");

  EXPECT_EQ(JobNameProblem("nightly"), "");
  EXPECT_EQ(JobNameProblem("Zürich / nightly"), "");
  EXPECT_NE(JobNameProblem(""), "");
  EXPECT_NE(JobNameProblem("two\nlines"), "");
}

TEST(MetricsPush, TheRequestIsOnePutOfTheText) {
  std::string why;
  const TPushAddress to = *ParsePushAddress("http://gw:9091/prefix", why);
  EXPECT_EQ(PushRequest(to, "a b", "m 1\n"),
            "PUT /prefix/metrics/job/a%20b HTTP/1.1\r\nHost: gw:9091\r\n"
            "User-Agent: korvelin-job\r\n"
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nm 1\n");
  EXPECT_NE(PushRequest(*ParsePushAddress("gw", why), "a", "").find("\r\nHost: gw\r\n"),
            std::string::npos);
}

TEST(MetricsPush, TellsATakenPushFromARefusedOne) {
  const std::string body = "pushed metrics are invalid: no good\nsecond line\n";
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_FALSE(ReplyWhole(refused.substr(0, 60)));
  EXPECT_FALSE(ReplyWhole(refused.substr(0, refused.size() - 2)));
  EXPECT_TRUE(ReplyWhole(refused));
  EXPECT_FALSE(ReplyWhole("HTTP/1.1 200 OK\r\nDate: x\r\n\r\n"));  // to the close
  EXPECT_EQ(ReplyProblem(refused), "HTTP 400 Bad Request: pushed metrics are invalid: no good");
  EXPECT_EQ(ReplyProblem("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "");
  EXPECT_EQ(ReplyProblem("HTTP/1.0 202 Accepted\r\n\r\n"), "");
  EXPECT_EQ(ReplyProblem("HTTP/1.1 404 Not Found\r\n\r\n"), "HTTP 404 Not Found");
  EXPECT_EQ(ReplyProblem(""), "the server closed the connection without a reply");
  EXPECT_EQ(ReplyProblem("SSH-2.0-OpenSSH_9.2\r\n"), "the reply is not HTTP: SSH-2.0-OpenSSH_9.2");
}

}  // namespace
}  // namespace korvelin::job
