// Tests of base/http.h against real loopback HTTP and HTTPS servers.
#include "base/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/url.h"
#include "testing/loopback_server.h"
#include "testing/test_certs.h"

namespace base {
namespace {

using fixtures::CountingListener;
using fixtures::LoopbackServer;
using fixtures::ScriptedReply;

HttpPolicy policy_for(std::vector<std::string> schemes, HttpRouting routing = {}) {
  HttpPolicy policy;
  policy.schemes = std::move(schemes);
  // Roomy limits: a loaded machine running sanitized TLS handshakes in parallel must not turn
  // into a time-out; tests of the limits set their own.
  policy.connect_timeout_ms = 30'000;
  policy.total_timeout_ms = 60'000;
  policy.routing = std::move(routing);
  return policy;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

ScriptedReply reply_with(std::string body) {
  ScriptedReply reply;
  reply.body = std::move(body);
  return reply;
}

const char* name_of(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::kRefusedUrl:
      return "kRefusedUrl";
    case HttpFailure::kNoAnswer:
      return "kNoAnswer";
    case HttpFailure::kReadFailed:
      return "kReadFailed";
    case HttpFailure::kOverCap:
      return "kOverCap";
    case HttpFailure::kTimedOut:
      return "kTimedOut";
    case HttpFailure::kStopped:
      return "kStopped";
    case HttpFailure::kCancelled:
      return "kCancelled";
  }
  return "?";
}

// Expects a failure of the given kind, printing the detail otherwise.
void expect_failure(const std::expected<HttpResponse, HttpError>& result, HttpFailure failure) {
  ASSERT_FALSE(result.has_value()) << "status " << result->status;
  EXPECT_EQ(name_of(result.error().failure), std::string(name_of(failure)))
      << result.error().detail;
}

// TLS starts with a client's first send, not when it is made. Each case runs in a fresh process.
TEST(HttpClientDeathTest, TlsStartsWithTheFirstSendNotWithTheClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpClient client(policy_for({"http"}));
        if (http_testing::tls_started()) std::_Exit(1);
        (void)client.send(get("http://127.0.0.1:1/"));
        std::_Exit(http_testing::tls_started() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, RefusesUrlsOutsideThePolicyWithoutConnecting) {
  LoopbackServer server;
  HttpClient client(policy_for({"https"}));
  const std::string port = std::to_string(server.port());
  using namespace std::string_literals;
  for (const std::string& url : std::vector<std::string>{
           "http://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/", "file:///etc/passwd",
           "gopher://127.0.0.1:" + port + "/", "not a url", "//127.0.0.1:" + port + "/", "",
           "https://127.0.0.1:" + port + "/\0x"s}) {
    SCOPED_TRACE(url);
    expect_failure(client.send(get(url)), HttpFailure::kRefusedUrl);
  }
  EXPECT_EQ(server.connections(), 0u);
}

// Callers check URLs with base::Url; curl must reach the host that parser found, not the one its
// own reading of the same text finds ("\\" ends the authority of an http(s) URL).
TEST(HttpClient, ConnectsToTheHostTheUrlParserFinds) {
  LoopbackServer good;
  good.set_handler([](const fixtures::RecordedRequest&) { return reply_with("good"); });
  CountingListener other;
  HttpRouting routing;
  routing.connect_to = {"good.test:80:127.0.0.1:" + std::to_string(good.port()),
                        "other.test:80:127.0.0.1:" + std::to_string(other.port())};
  HttpClient client(policy_for({"http"}, routing));
  const std::string url = "http://good.test\\@other.test/x?q=a b#fragment";
  ASSERT_EQ(Url::parse(url)->hostname(), "good.test");

  auto result = client.send(get(url));

  EXPECT_EQ(other.connections(), 0u);
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->body, "good");
  ASSERT_EQ(good.requests().size(), 1u);
  EXPECT_EQ(good.requests()[0].target, "/@other.test/x?q=a%20b");
  EXPECT_EQ(good.requests()[0].header("authorization"), std::nullopt);
}

TEST(HttpClient, SchemeCheckIgnoresCase) {
  LoopbackServer server;
  server.script("/x", reply_with("ok"));
  HttpClient client(policy_for({"http"}));
  auto result = client.send(get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/x"));
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->body, "ok");
}

TEST(HttpClient, ReturnsStatusTypeHeadersAndBody) {
  LoopbackServer server;
  ScriptedReply reply;
  reply.status = 201;
  reply.headers = {{"Content-Type", "application/json"}, {"X-Trace", "a"}, {"X-TRACE", "b"}};
  reply.body = R"({"ok":true})";
  server.script("/items", reply);
  HttpClient client(policy_for({"http"}));

  auto result = client.send(get(server.base_url() + "/items?x=1"));

  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->content_type, "application/json");
  EXPECT_EQ(result->body, R"({"ok":true})");
  HttpHeaders expected = {{"content-type", "application/json"},
                          {"x-trace", "a"},
                          {"x-trace", "b"},
                          {"content-length", "11"}};
  EXPECT_EQ(result->headers, expected);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/items?x=1");
}

TEST(HttpClient, SendsMethodAndBodyAsGiven) {
  LoopbackServer server;
  server.set_handler([](const fixtures::RecordedRequest&) { return reply_with("done"); });
  HttpClient client(policy_for({"http"}));
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  const std::string big(300'000, 'b');  // above the size where curl would wait for 100-continue
  for (const Case& c : std::vector<Case>{{"GET", std::nullopt},
                                         {"POST", "{\"a\":1}"},
                                         {"POST", ""},
                                         {"POST", big},
                                         {"PUT", "put-body"},
                                         {"DELETE", std::nullopt},
                                         {"PATCH", "p"}}) {
    HttpRequest request = get(server.base_url() + "/m");
    request.method = c.method;
    request.body = c.body;
    auto result = client.send(request);
    ASSERT_TRUE(result.has_value()) << c.method << ": " << result.error().detail;
    auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, c.method);
    EXPECT_EQ(recorded.body, c.body.value_or(""));
    EXPECT_FALSE(recorded.header("expect").has_value()) << c.method;
  }
}

TEST(HttpClient, HeadIsNotRefusedForALargeDeclaredLength) {
  LoopbackServer server;
  ScriptedReply reply;
  reply.declared_length = 1'000'000;
  server.script("/h", reply);
  HttpPolicy policy = policy_for({"http"});
  policy.reply_cap = 10;
  HttpClient client(policy);
  HttpRequest request = get(server.base_url() + "/h");
  request.method = "HEAD";
  auto result = client.send(request);
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "");
}

// A 304 may state the length of the body it does not send.
TEST(HttpClient, NotModifiedIsNotRefusedForALargeDeclaredLength) {
  LoopbackServer server;
  ScriptedReply reply;
  reply.status = 304;
  reply.declared_length = 1'000'000;
  server.script("/n", reply);
  HttpPolicy policy = policy_for({"http"});
  policy.reply_cap = 10;
  HttpClient client(policy);
  auto result = client.send(get(server.base_url() + "/n"));
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->status, 304);
  EXPECT_EQ(result->body, "");
}

TEST(HttpClient, HeadersInOrderBearerOnlyWhenGivenAndNoUserAgent) {
  LoopbackServer server;
  HttpClient client(policy_for({"http"}));

  HttpRequest plain = get(server.base_url() + "/a");
  plain.headers = {{"X-First", "1"}, {"X-Second", "2"}, {"X-First", "3"}, {"X-Empty", ""}};
  ASSERT_TRUE(client.send(plain).has_value());
  HttpRequest with_bearer = get(server.base_url() + "/b");
  with_bearer.bearer = "tok-123.abc";
  ASSERT_TRUE(client.send(with_bearer).has_value());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_count("authorization"), 0u);
  EXPECT_EQ(requests[0].header_count("user-agent"), 0u);
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& h : requests[0].headers) {
    if (h.first.starts_with("x-")) extra.push_back(h);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"x-first", "1"}, {"x-second", "2"}, {"x-first", "3"}, {"x-empty", ""}};
  EXPECT_EQ(extra, expected);
  EXPECT_EQ(requests[1].header_count("authorization"), 1u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-123.abc");
}

// Sequential sends reuse one pooled handle: nothing of one request may reach the next.
TEST(HttpClient, APooledHandleCarriesNothingIntoTheNextRequest) {
  LoopbackServer server;
  server.set_handler([](const fixtures::RecordedRequest&) { return reply_with("reply"); });
  HttpClient client(policy_for({"http"}));
  HttpRequest first = get(server.base_url() + "/first");
  first.method = "PUT";
  first.bearer = "secret-token";
  first.headers = {{"X-Only-First", "1"}};
  first.body = "first-body";
  HttpRequest head = get(server.base_url() + "/head");
  head.method = "HEAD";
  for (const HttpRequest& request :
       {first, get(server.base_url() + "/plain"), head, get(server.base_url() + "/after-head")}) {
    auto result = client.send(request);
    ASSERT_TRUE(result.has_value()) << request.url << ": " << result.error().detail;
    EXPECT_EQ(result->body, request.method == "HEAD" ? "" : "reply") << request.url;
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, "first-body");
  EXPECT_EQ(requests[0].header_count("authorization"), 1u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].path);
    EXPECT_EQ(requests[i].method, i == 2 ? "HEAD" : "GET");
    EXPECT_EQ(requests[i].header_count("authorization"), 0u);
    EXPECT_EQ(requests[i].header_count("x-only-first"), 0u);
    EXPECT_EQ(requests[i].header_count("content-length"), 0u);
    EXPECT_EQ(requests[i].body, "");
  }
}

// curl reads a zero limit as "no limit": a budget already spent must end the send, not lift it.
TEST(HttpClient, ATimeLimitOfZeroOrLessIsATimeOutWithoutSending) {
  LoopbackServer server;
  ScriptedReply stalled = reply_with("late");
  stalled.delay_before_head = std::chrono::seconds(3);
  server.script("/stall", stalled);
  for (std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    HttpPolicy policy = policy_for({"http"});
    policy.total_timeout_ms = limit;
    HttpClient client(policy);
    HttpRequest by_policy = get(server.base_url() + "/stall");
    HttpRequest by_request = by_policy;
    by_request.total_timeout_ms = limit;
    HttpClient roomy(policy_for({"http"}));
    expect_failure(client.send(by_policy), HttpFailure::kTimedOut);
    expect_failure(roomy.send(by_request), HttpFailure::kTimedOut);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, RefusesHeadersThatWouldInjectLines) {
  LoopbackServer server;
  HttpClient client(policy_for({"http"}));
  HttpRequest bad_value = get(server.base_url() + "/");
  bad_value.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  HttpRequest bad_name = get(server.base_url() + "/");
  bad_name.headers = {{"X A:", "1"}};
  HttpRequest bad_bearer = get(server.base_url() + "/");
  bad_bearer.bearer = "secret-token\nX-Injected: 1";
  HttpRequest bad_method = get(server.base_url() + "/");
  bad_method.method = "GET /other HTTP/1.1\r\n";
  for (const auto* request : {&bad_value, &bad_name, &bad_bearer, &bad_method}) {
    auto result = client.send(*request);
    expect_failure(result, HttpFailure::kRefusedUrl);
    EXPECT_EQ(result.error().detail.find("secret-token"), std::string::npos);
  }
  EXPECT_EQ(server.connections(), 0u);
}

// The cap is inclusive and holds both for a declared length and for a chunked body.
TEST(HttpClient, ReplyCapIsInclusive) {
  LoopbackServer server;
  HttpPolicy policy = policy_for({"http"});
  policy.reply_cap = 100;
  HttpClient client(policy);
  struct Case {
    bool chunked;
    std::size_t size;
    bool passes;
  };
  for (const Case& c : std::vector<Case>{
           {false, 100, true}, {false, 101, false}, {true, 100, true}, {true, 101, false}}) {
    SCOPED_TRACE((c.chunked ? "chunked " : "declared ") + std::to_string(c.size));
    ScriptedReply reply = reply_with(std::string(c.size, 'z'));
    reply.chunked = c.chunked;
    server.script("/cap", reply);
    auto result = client.send(get(server.base_url() + "/cap"));
    if (c.passes) {
      ASSERT_TRUE(result.has_value()) << result.error().detail;
      EXPECT_EQ(result->body.size(), c.size);
    } else {
      expect_failure(result, HttpFailure::kOverCap);
    }
  }
}

TEST(HttpClient, RequestCapOverridesThePolicy) {
  LoopbackServer server;
  server.script("/cap", reply_with(std::string(50, 'z')));
  HttpClient client(policy_for({"http"}));
  HttpRequest request = get(server.base_url() + "/cap");
  request.reply_cap = 49;
  expect_failure(client.send(request), HttpFailure::kOverCap);
}

// The declared length alone refuses the reply: the server promises a gigabyte, sends three bytes
// and keeps the connection open, so a client that started reading would wait for the time-out.
TEST(HttpClient, DeclaredLengthOverCapIsRefusedBeforeReading) {
  LoopbackServer server;
  ScriptedReply reply = reply_with("abc");
  reply.declared_length = std::uint64_t{1} << 30;
  server.script("/huge", reply);
  HttpPolicy policy = policy_for({"http"});
  policy.reply_cap = 1024;
  policy.total_timeout_ms = 5'000;
  HttpClient client(policy);

  auto result = client.send(get(server.base_url() + "/huge"));

  expect_failure(result, HttpFailure::kOverCap);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, BrokenBodiesAreReadFailures) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  ScriptedReply lying = reply_with(std::string(50, 'x'));
  lying.declared_length = 100;
  lying.headers = {{"Connection", "close"}};
  ScriptedReply closed = reply_with(std::string(100, 'x'));
  closed.close_mid_body = true;
  ScriptedReply closed_chunked = closed;
  closed_chunked.chunked = true;
  for (auto tls : {LoopbackServer::Tls::kOff, LoopbackServer::Tls::kOn}) {
    LoopbackServer server(tls, {"api.test"});
    HttpClient client(tls == LoopbackServer::Tls::kOn
                          ? policy_for({"https"}, server.routing("api.test"))
                          : policy_for({"http"}));
    const std::string base =
        tls == LoopbackServer::Tls::kOn ? std::string("https://api.test") : server.base_url();
    for (const Case& c : {Case{"lying length", lying}, Case{"closed mid-body", closed},
                          Case{"closed mid-chunk", closed_chunked}}) {
      SCOPED_TRACE(std::string(c.name) + (tls == LoopbackServer::Tls::kOn ? " (TLS)" : ""));
      server.script("/broken", c.reply);
      expect_failure(client.send(get(base + "/broken")), HttpFailure::kReadFailed);
    }
  }
}

TEST(HttpReceiver, JudgesTheHeadBeforeAnyOfTheBody) {
  LoopbackServer server;
  ScriptedReply partial = reply_with(std::string(4096, 'x'));
  partial.status = 206;
  server.script("/partial", partial);
  HttpClient client(policy_for({"http"}));
  long seen_status = 0;
  std::optional<std::string> seen_length;
  bool body_seen = false;
  HttpReceiver receiver;
  receiver.on_head = [&](long status, const HttpHeaders& headers) {
    seen_status = status;
    for (const auto& [name, value] : headers) {
      if (name == "content-length") seen_length = value;
    }
    return status == 200;
  };
  receiver.on_body = [&](std::string_view) {
    body_seen = true;
    return true;
  };

  expect_failure(client.send(get(server.base_url() + "/partial"), receiver), HttpFailure::kStopped);
  EXPECT_EQ(seen_status, 206);
  EXPECT_EQ(seen_length, "4096");
  EXPECT_FALSE(body_seen);
}

TEST(HttpReceiver, TakesTheBodyInPiecesWithinTheCap) {
  LoopbackServer server;
  const std::string body(300'000, 'b');
  server.script("/file", reply_with(body));
  ScriptedReply endless;
  endless.chunked = true;
  endless.more = [] { return std::optional<std::string>(std::string(16'384, 'e')); };
  server.script("/endless", endless);
  HttpPolicy policy = policy_for({"http"});
  policy.reply_cap = body.size();
  HttpClient client(policy);
  std::string received;
  std::size_t pieces = 0;
  HttpReceiver receiver;
  receiver.on_body = [&](std::string_view piece) {
    received += piece;
    ++pieces;
    return true;
  };

  auto whole = client.send(get(server.base_url() + "/file"), receiver);
  ASSERT_TRUE(whole) << whole.error().detail;
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_EQ(received, body);
  EXPECT_GT(pieces, 1u);

  received.clear();
  expect_failure(client.send(get(server.base_url() + "/endless"), receiver), HttpFailure::kOverCap);
  EXPECT_LE(received.size(), body.size());

  // A receiver may also end the body itself.
  receiver.on_body = [&](std::string_view) { return false; };
  expect_failure(client.send(get(server.base_url() + "/file"), receiver), HttpFailure::kStopped);
}

TEST(HttpReceiver, KeepGoingEndsAStalledExchange) {
  LoopbackServer server;
  ScriptedReply stalled = reply_with(std::string(1000, 's'));
  stalled.delay_mid_body = std::chrono::seconds(20);
  server.script("/stalled", stalled);
  HttpClient client(policy_for({"http"}));
  std::atomic<bool> half_seen{false};
  HttpReceiver receiver;
  receiver.on_body = [&](std::string_view) {
    half_seen = true;
    return true;
  };
  // Ends the exchange on the second check after part of the body came: the check is asked again
  // while nothing arrives.
  int checks_after = 0;
  receiver.keep_going = [&] { return !half_seen.load() || ++checks_after < 2; };

  expect_failure(client.send(get(server.base_url() + "/stalled"), receiver), HttpFailure::kStopped);
  EXPECT_TRUE(half_seen);
  EXPECT_EQ(checks_after, 2);
}

TEST(HttpClient, NoReplyHeadIsNoAnswer) {
  CountingListener closes_at_once;
  HttpClient client(policy_for({"http"}));
  expect_failure(client.send(get(closes_at_once.url() + "/")), HttpFailure::kNoAnswer);
  EXPECT_EQ(closes_at_once.connections(), 1u);

  std::string refused_url;
  {
    LoopbackServer gone;
    refused_url = gone.base_url() + "/";
  }
  expect_failure(client.send(get(refused_url)), HttpFailure::kNoAnswer);
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
  CountingListener target;
  LoopbackServer server;
  for (int status : {301, 302, 303, 307, 308}) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = {{"Location", target.url() + "/next"}};
    server.script("/moved", reply);
    HttpClient client(policy_for({"http"}));
    auto result = client.send(get(server.base_url() + "/moved"));
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(result->status, status);
  }
  EXPECT_EQ(target.connections(), 0u);
}

// Sets the proxy variables for one test and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy_url) {
    for (const char* name : kNames) {
      const char* old = getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (std::string_view(name).find("no_proxy") != std::string_view::npos ||
          std::string_view(name).find("NO_PROXY") != std::string_view::npos) {
        unsetenv(name);
      } else {
        setenv(name, proxy_url.c_str(), 1);
      }
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                           "all_proxy",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, IgnoresEnvironmentProxies) {
  CountingListener proxy;
  LoopbackServer plain;
  LoopbackServer secure(LoopbackServer::Tls::kOn, {"api.test"});
  plain.script("/p", reply_with("plain"));
  secure.script("/s", reply_with("secure"));
  ProxyEnvironment environment(proxy.url());

  HttpClient plain_client(policy_for({"http"}, {{plain.connect_to("web.test", 80)}, ""}));
  auto plain_result = plain_client.send(get("http://web.test/p"));
  HttpClient secure_client(policy_for({"https"}, secure.routing("api.test")));
  auto secure_result = secure_client.send(get("https://api.test/s"));

  ASSERT_TRUE(plain_result.has_value()) << plain_result.error().detail;
  EXPECT_EQ(plain_result->body, "plain");
  ASSERT_TRUE(secure_result.has_value()) << secure_result.error().detail;
  EXPECT_EQ(secure_result->body, "secure");
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(HttpClient, HttpsThroughConnectToWithTheTestCa) {
  LoopbackServer server(LoopbackServer::Tls::kOn, {"api.test"});
  server.script("/v1/ping", reply_with("pong"));
  HttpClient client(policy_for({"https"}, server.routing("api.test")));

  auto result = client.send(get("https://api.test/v1/ping"));

  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->body, "pong");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), "api.test");
}

TEST(HttpClient, UntrustedCertificatesGetNoAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    LoopbackServer::Cert cert;
    bool trust_test_ca;
  };
  for (const Case& c :
       {Case{"self-signed", {"api.test"}, LoopbackServer::Cert::kSelfSigned, true},
        Case{"wrong host", {"other.test"}, LoopbackServer::Cert::kIssuedByCa, true},
        Case{"expired", {"api.test"}, LoopbackServer::Cert::kExpired, true},
        Case{"CA not trusted", {"api.test"}, LoopbackServer::Cert::kIssuedByCa, false}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(LoopbackServer::Tls::kOn, c.names, c.cert);
    HttpRouting routing = server.routing("api.test");
    if (!c.trust_test_ca) routing.extra_ca_file.clear();
    HttpClient client(policy_for({"https"}, routing));
    expect_failure(client.send(get("https://api.test/")), HttpFailure::kNoAnswer);
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(HttpClient, UnreadableExtraCaFailsEverySend) {
  LoopbackServer server(LoopbackServer::Tls::kOn, {"api.test"});
  HttpRouting routing = server.routing("api.test");
  routing.extra_ca_file = "/nonexistent/ca.pem";
  HttpClient client(policy_for({"https"}, routing));
  expect_failure(client.send(get("https://api.test/")), HttpFailure::kNoAnswer);
  EXPECT_EQ(server.connections(), 0u);
}

// The extra CA adds to the system roots: the bundle holds every root of the default CA file.
TEST(HttpClient, ExtraCaKeepsTheSystemRoots) {
  fixtures::TempDir dir;
  fixtures::TestCa ca;
  auto extra_path = dir.write("extra.pem", ca.cert_pem());
  auto bundle = http_detail::trust_bundle(extra_path.string());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  EXPECT_TRUE(bundle->ends_with(ca.cert_pem()));
  std::ifstream system_file("/etc/ssl/certs/ca-certificates.crt");
  if (!system_file) GTEST_SKIP() << "no system CA file here";
  std::stringstream system;
  system << system_file.rdbuf();
  ASSERT_FALSE(system.str().empty());
  EXPECT_TRUE(bundle->starts_with(system.str()));
}

// Roots before the last one in the bundle count too (the system roots come first in it): with
// two CAs in the extra file, servers under either are trusted.
TEST(HttpClient, EveryRootInTheBundleIsTrusted) {
  LoopbackServer first(LoopbackServer::Tls::kOn, {"first.test"});
  LoopbackServer second(LoopbackServer::Tls::kOn, {"second.test"});
  fixtures::TempDir dir;
  HttpRouting routing;
  routing.connect_to = {first.connect_to("first.test"), second.connect_to("second.test")};
  routing.extra_ca_file = dir.write("both.pem", first.ca_pem() + second.ca_pem()).string();
  HttpClient client(policy_for({"https"}, routing));
  for (const char* url : {"https://first.test/", "https://second.test/"}) {
    auto result = client.send(get(url));
    ASSERT_TRUE(result.has_value()) << url << ": " << result.error().detail;
    EXPECT_EQ(result->status, 404);
  }
}

TEST(HttpClient, ReusesConnectionsAcrossSends) {
  LoopbackServer server;
  server.script("/r", reply_with("again"));
  HttpClient client(policy_for({"http"}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(server.base_url() + "/r")).has_value());
  EXPECT_EQ(server.connections(), 1u);
}

// A reused connection that dies before any reply: a request with a body (a completion, a new
// task) may have been taken already, so it is never sent a second time behind the caller's back;
// one without a body is sent again on a fresh connection. Over TLS, a body larger than the send
// buffer leaves the first write before all of it is out: it went out all the same.
TEST(HttpClient, AReusedConnectionThatDiesResendsOnlyRequestsWithoutABody) {
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    std::size_t arrivals;  // at the second path
    bool answered;
    LoopbackServer::Tls tls = LoopbackServer::Tls::kOff;
    int send_buffer = 0;  // the client's, in bytes; 0: the system's
  };
  const Case cases[] = {
      {"POST", "POST", R"({"request_id":"dx-1"})", 1, false},
      {"PUT", "PUT", "put-body", 1, false},
      {"GET", "GET", std::nullopt, 2, true},
      {"POST over TLS in pieces", "POST", std::string(60'000, 'b'), 1, false,
       LoopbackServer::Tls::kOn, 2048},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.tls, {"api.test"});
    ScriptedReply reset;
    reset.reset = true;
    server.script("/first", reply_with("fine"));
    server.script_sequence("/second", {reset, reply_with("again")});
    const bool tls = c.tls == LoopbackServer::Tls::kOn;
    HttpClient client(tls ? policy_for({"https"}, server.routing("api.test"))
                          : policy_for({"http"}));
    const std::string base = tls ? std::string("https://api.test") : server.base_url();
    http_testing::shrink_send_buffers(c.send_buffer);
    ASSERT_TRUE(client.send(get(base + "/first")).has_value()) << c.name;
    HttpRequest request = get(base + "/second");
    request.method = c.method;
    request.body = c.body;
    auto result = client.send(request);
    http_testing::shrink_send_buffers(0);
    std::size_t arrivals = 0;
    for (const auto& recorded : server.requests()) arrivals += recorded.path == "/second";
    EXPECT_EQ(arrivals, c.arrivals) << c.name;
    if (c.answered) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().detail;
      EXPECT_EQ(result->body, "again");
    } else {
      expect_failure(result, HttpFailure::kNoAnswer);
    }
  }
}

// A raw HTTP/1.1 server that answers every request on a kept-alive connection and, when told,
// ends the connections that are idle after their answer, with a FIN or with a reset, as gateways
// drop idle connections. It counts the requests that reached it whole.
class IdleClosingServer {
 public:
  enum class Close { kFin, kReset };

  IdleClosingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        serving_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~IdleClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    (void)!::write(wake_[1], "x", 1);
    for (auto& thread : serving_) thread.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) ::close(fd);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Ends every connection that has answered and waits for its next request; returns once they
  // are ended.
  void close_idle(Close how) {
    std::unique_lock lock(mutex_);
    close_ = how;
    (void)!::write(wake_[1], "x", 1);
    changed_.wait(lock, [&] { return idle_ == 0; });
    close_.reset();
    char drained;
    (void)!::read(wake_[0], &drained, 1);
  }

 private:
  // Waits for the next request's first bytes; false when the connection ended instead (it is
  // then closed).
  bool await_request(int fd) {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
      std::lock_guard lock(mutex_);
      if (ending_) {
        ::close(fd);
        return false;
      }
      if (close_) {
        if (*close_ == Close::kReset) {
          const linger abortive{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(fd);
        --idle_;
        changed_.notify_all();
        return false;
      }
    }
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    const auto receive = [&] {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      return n > 0;
    };
    for (;;) {
      // One request: its head, then as much body as its length says.
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!receive()) return (void)::close(fd);
      }
      std::string head = buffer.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (const auto at = head.find("content-length:"); at != std::string::npos) {
        length = std::stoul(head.substr(at + 15));
      }
      while (buffer.size() < head_end + 4 + length) {
        if (!receive()) return (void)::close(fd);
      }
      buffer.erase(0, head_end + 4 + length);
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      {
        std::lock_guard lock(mutex_);
        ++requests_;
        ++idle_;
      }
      const bool sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
      if (sent && !await_request(fd)) return;
      std::lock_guard lock(mutex_);
      --idle_;
      changed_.notify_all();
      if (!sent) break;
    }
    ::close(fd);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Close> close_;  // guarded by mutex_: how idle connections are to end now
  bool ending_ = false;         // guarded by mutex_
  int idle_ = 0;                // guarded by mutex_: answered, waiting for the next request
  std::size_t requests_ = 0;    // guarded by mutex_
  std::vector<std::thread> serving_;
};

// A kept-alive connection that the server ended while it was idle (a gateway's idle time-out):
// nothing of the next request reaches the server on it, so the request goes on a fresh
// connection, with a body as without one, and reaches the server once.
TEST(HttpClient, AConnectionEndedWhileIdleTakesTheNextRequestOnAFreshOne) {
  struct Case {
    IdleClosingServer::Close close;
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {IdleClosingServer::Close::kFin, "GET", std::nullopt},
      {IdleClosingServer::Close::kFin, "POST", R"({"request_id":"dx-1"})"},
      {IdleClosingServer::Close::kReset, "GET", std::nullopt},
      {IdleClosingServer::Close::kReset, "POST", R"({"request_id":"dx-1"})"},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.method) +
        (c.close == IdleClosingServer::Close::kFin ? " after a FIN" : " after a reset");
    IdleClosingServer server;
    HttpClient client(policy_for({"http"}));
    ASSERT_TRUE(client.send(get(server.url())).has_value()) << name;
    // On loopback the FIN or reset has reached the client's socket when the close returns.
    server.close_idle(c.close);
    HttpRequest request = get(server.url());
    request.method = c.method;
    request.body = c.body;
    auto result = client.send(request);
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().detail;
    EXPECT_EQ(result->body, "ok") << name;
    EXPECT_EQ(server.requests(), 2u) << name;
  }
}

TEST(HttpClient, ConcurrentSendsOnOneClient) {
  for (auto tls : {LoopbackServer::Tls::kOff, LoopbackServer::Tls::kOn}) {
    LoopbackServer server(tls, {"api.test"});
    server.set_handler(
        [](const fixtures::RecordedRequest& request) { return reply_with(request.query); });
    HttpClient client(tls == LoopbackServer::Tls::kOn
                          ? policy_for({"https"}, server.routing("api.test"))
                          : policy_for({"http"}));
    const std::string base =
        tls == LoopbackServer::Tls::kOn ? std::string("https://api.test") : server.base_url();
    constexpr int kThreads = 8;
    constexpr int kEach = 15;
    std::vector<int> good(kThreads, 0);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            std::string query = std::to_string(t) + "-" + std::to_string(i);
            auto result = client.send(get(base + "/echo?" + query));
            if (result && result->body == query) ++good[t];
          }
        });
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
    EXPECT_EQ(server.requests().size(), std::size_t{kThreads * kEach});
    EXPECT_LE(server.connections(), std::size_t{kThreads});
  }
}

// Waits (bounded) for a condition that other threads bring about.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each set of trusted roots is parsed once per process, however many clients and connections
// use it; a CA file that now holds another CA is a new set, and clients made before keep theirs.
TEST(HttpClient, TrustedRootsAreParsedOncePerProcess) {
  LoopbackServer first(LoopbackServer::Tls::kOn, {"api.test"});
  LoopbackServer second(LoopbackServer::Tls::kOn, {"api.test"});
  first.set_handler([](const fixtures::RecordedRequest&) { return reply_with("first"); });
  second.set_handler([](const fixtures::RecordedRequest&) { return reply_with("second"); });
  fixtures::TempDir dir;
  const std::string ca_file = dir.write("ca.pem", first.ca_pem()).string();
  HttpRouting routing;
  routing.connect_to = {first.connect_to("api.test")};
  routing.extra_ca_file = ca_file;
  // The system roots, parsed at the process's first use of an extra CA, are not counted here.
  LoopbackServer elsewhere(LoopbackServer::Tls::kOn, {"warm.test"});
  HttpClient warm(policy_for({"https"}, elsewhere.routing("warm.test")));
  const std::uint64_t before = http_detail::trust_parses();

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<HttpClient>(policy_for({"https"}, routing)));
  std::atomic<int> good = 0;
  {
    // Concurrent sends: every client opens several connections.
    std::vector<std::jthread> threads;
    for (auto& client : clients) {
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
          auto result = client->send(get("https://api.test/"));
          if (result && result->body == "first") ++good;
        });
      }
    }
  }
  EXPECT_EQ(good.load(), 12);
  EXPECT_GT(first.connections(), 3u);
  EXPECT_EQ(http_detail::trust_parses() - before, 1u);

  // The same file name, another CA (the second server's): trusted by a new client only.
  dir.write("ca.pem", second.ca_pem());
  routing.connect_to = {second.connect_to("api.test")};
  HttpClient after(policy_for({"https"}, routing));
  auto result = after.send(get("https://api.test/"));
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(result->body, "second");
  EXPECT_EQ(http_detail::trust_parses() - before, 2u);
  // The first CA's text under another name: its roots are still in use, so not parsed again.
  HttpRouting old_trust = routing;
  old_trust.extra_ca_file = dir.write("first.pem", first.ca_pem()).string();
  HttpClient same_as_first(policy_for({"https"}, old_trust));
  expect_failure(same_as_first.send(get("https://api.test/")), HttpFailure::kNoAnswer);
  EXPECT_EQ(http_detail::trust_parses() - before, 2u);  // the first CA's roots, still in use
}

// A server that holds each reply until the test lets them all go, counting those it holds.
class HeldReplies {
 public:
  ScriptedReply reply() {
    ScriptedReply held = reply_with("done");
    held.before_head = [this] {
      std::unique_lock lock(mutex_);
      ++held_;
      released_.wait(lock, [this] { return open_; });
    };
    return held;
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int held_ = 0;
  bool open_ = false;
};

// A client runs at most kConnectionsPerHost exchanges with one origin at once, as browsers do:
// the others wait for a connection to come free and then reuse it; another origin is not held up.
TEST(HttpClient, AtMostSixExchangesWithOneOriginAtOnce) {
  for (auto tls : {LoopbackServer::Tls::kOff, LoopbackServer::Tls::kOn}) {
    SCOPED_TRACE(tls == LoopbackServer::Tls::kOn ? "https" : "http");
    LoopbackServer server(tls, {"api.test"});
    LoopbackServer other(tls, {"other.test"});
    HeldReplies held;
    server.script("/held", held.reply());
    fixtures::TempDir dir;
    HttpRouting routing;
    if (tls == LoopbackServer::Tls::kOn) {
      routing.connect_to = {server.connect_to("api.test"), other.connect_to("other.test")};
      routing.extra_ca_file = dir.write("cas.pem", server.ca_pem() + other.ca_pem()).string();
    }
    HttpClient client(policy_for({"http", "https"}, routing));
    const bool secure = tls == LoopbackServer::Tls::kOn;
    const std::string base = secure ? "https://api.test" : server.base_url();
    const std::string other_base = secure ? "https://other.test" : other.base_url();

    constexpr int kSends = kConnectionsPerHost + 3;
    std::atomic<int> good = 0;
    std::vector<std::jthread> threads;
    auto send_held = [&] {
      threads.emplace_back([&] {
        auto result = client.send(get(base + "/held"));
        if (result && result->body == "done") ++good;
      });
    };
    // One exchange in flight and one already ended count as one: the ended one's connection
    // is free again.
    send_held();
    ASSERT_TRUE(eventually([&] { return held.held() == 1; }));
    ASSERT_TRUE(client.send(get(base + "/")).has_value());
    for (int i = 1; i < kSends; ++i) send_held();
    ASSERT_TRUE(eventually([&] { return held.held() >= kConnectionsPerHost; }));
    EXPECT_FALSE(eventually([&] { return held.held() > kConnectionsPerHost; },
                            std::chrono::milliseconds(300)));
    auto elsewhere = client.send(get(other_base + "/"));
    ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().detail;
    EXPECT_EQ(elsewhere->status, 404);

    held.release();
    threads.clear();
    EXPECT_EQ(good.load(), kSends);
    EXPECT_EQ(server.connections(), std::size_t{kConnectionsPerHost});
  }
}

// A send waiting for a connection ends like an exchange would: at once on a stop, when its
// receiver gives up, or when its time limit passes, and nothing of it is sent.
TEST(HttpClient, AWaitForAConnectionEndsWithTheExchangesOwnLimits) {
  struct Case {
    const char* name;
    HttpFailure failure;
  };
  for (const Case& c :
       {Case{"stop", HttpFailure::kCancelled}, Case{"receiver gives up", HttpFailure::kStopped},
        Case{"time limit", HttpFailure::kTimedOut}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    HeldReplies held;
    server.script("/held", held.reply());
    HttpClient client(policy_for({"http"}));
    std::vector<std::jthread> holders;
    for (int i = 0; i < kConnectionsPerHost; ++i) {
      holders.emplace_back([&] { (void)client.send(get(server.base_url() + "/held")); });
    }
    ASSERT_TRUE(eventually([&] { return held.held() == kConnectionsPerHost; }));

    HttpRequest request = get(server.base_url() + "/waiting");
    std::stop_source stop;
    HttpReceiver receiver;
    receiver.keep_going = [&] { return std::string_view(c.name) != "receiver gives up"; };
    if (std::string_view(c.name) == "time limit") request.total_timeout_ms = 100;
    std::expected<HttpResponse, HttpError> result = std::unexpected(HttpError{});
    std::thread waiting([&] { result = client.send(request, receiver, stop.get_token()); });
    if (std::string_view(c.name) == "stop") {
      // Once the send is surely waiting: nothing of it reaches the server meanwhile.
      EXPECT_FALSE(eventually([&] { return server.requests().size() > kConnectionsPerHost; },
                              std::chrono::milliseconds(200)));
      stop.request_stop();
    }
    waiting.join();
    expect_failure(result, c.failure);

    held.release();
    holders.clear();
    for (const auto& recorded : server.requests()) EXPECT_NE(recorded.path, "/waiting");
  }
}

// A stop asked from another thread ends an exchange the server holds at once; the client's
// pooled handle serves the next send, over a new connection.
TEST(HttpClient, AStopAbandonsAHeldExchangeAtOnce) {
  for (auto tls : {LoopbackServer::Tls::kOff, LoopbackServer::Tls::kOn}) {
    LoopbackServer server(tls, {"api.test"});
    ScriptedReply held = reply_with("late");
    held.delay_before_head = std::chrono::seconds(30);
    server.script("/held", held);
    server.script("/now", reply_with("now"));
    HttpClient client(tls == LoopbackServer::Tls::kOn
                          ? policy_for({"https"}, server.routing("api.test"))
                          : policy_for({"http"}));
    const std::string base =
        tls == LoopbackServer::Tls::kOn ? std::string("https://api.test") : server.base_url();

    std::stop_source stop;
    std::expected<HttpResponse, HttpError> result = std::unexpected(HttpError{});
    std::chrono::steady_clock::time_point returned;
    std::thread caller([&] {
      result = client.send(get(base + "/held"), stop.get_token());
      returned = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    caller.join();
    expect_failure(result, HttpFailure::kCancelled);
    EXPECT_LT(returned - asked, std::chrono::milliseconds(250));
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));

    auto next = client.send(get(base + "/now"));
    ASSERT_TRUE(next.has_value()) << next.error().detail;
    EXPECT_EQ(next->body, "now");
    EXPECT_EQ(server.connections(), 2u);
  }
}

TEST(HttpClient, AStopAskedBeforeSendingSendsNothing) {
  LoopbackServer server;
  server.script("/r", reply_with("x"));
  HttpClient client(policy_for({"http"}));
  std::stop_source stop;
  stop.request_stop();
  expect_failure(client.send(get(server.base_url() + "/r"), stop.get_token()),
                 HttpFailure::kCancelled);
  EXPECT_EQ(server.connections(), 0u);
}

// The server stops at once even while the client still holds a keep-alive connection to it.
TEST(LoopbackServer, StopsWithOpenKeepAliveConnections) {
  HttpClient client(policy_for({"http"}));
  for (auto tls : {LoopbackServer::Tls::kOff, LoopbackServer::Tls::kOn}) {
    LoopbackServer server(tls, {"api.test"});
    HttpClient tls_client(policy_for({"https"}, server.routing("api.test")));
    auto result = tls == LoopbackServer::Tls::kOn ? tls_client.send(get("https://api.test/"))
                                                  : client.send(get(server.base_url() + "/"));
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(result->status, 404);
  }
}

// The backlog a listener of this process on `port` was given (the kernel reports it for
// listening sockets); -1 when there is none.
int listen_backlog(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) {
      continue;
    }
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) return -1;
    return static_cast<int>(info.tcpi_sacked);
  }
  return -1;
}

// A burst of connects (a cold start's requests all at once) must not overflow the accept queue:
// dropped SYNs cost the client seconds of retries.
TEST(LoopbackServer, ListensWithTheLargestBacklog) {
  int system_cap = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_cap;
  const int expected = std::min(SOMAXCONN, system_cap);
  ASSERT_GT(expected, 64);
  LoopbackServer plain;
  LoopbackServer tls(LoopbackServer::Tls::kOn, {"api.test"});
  CountingListener counting;
  for (auto [name, port] : {std::pair{"plain", plain.port()}, std::pair{"tls", tls.port()},
                            std::pair{"counting", counting.port()}}) {
    EXPECT_EQ(listen_backlog(port), expected) << name;
  }
}

TEST(LoopbackServer, SequenceRepeatsItsLastReply) {
  LoopbackServer server;
  server.script_sequence("/s", {reply_with("one"), reply_with("two")});
  HttpClient client(policy_for({"http"}));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) bodies.push_back(client.send(get(server.base_url() + "/s"))->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "two"}));
}

}  // namespace
}  // namespace base
