// The relay origin rule and the HTTPS transport against a fake relay on loopback.
#include "src/desktop/relay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing/fake_relay.h"

namespace veldro::relay {
namespace {

using base::json::Value;
using fixtures::FakeRelay;
using fixtures::ScriptedReply;

TEST(RelayOrigin, Cases) {
  struct Case {
    std::string address;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://relay.test", "https://relay.test"},
      {"HTTPS://RELAY.Test", "https://relay.test"},
      {"https://relay.test:443/", "https://relay.test"},
      {"https://relay.test/", "https://relay.test"},
      {"  https://relay.test  ", "https://relay.test"},
      {"https://relay.test:8443", std::nullopt},
      {"http://relay.test", std::nullopt},
      {"https://relay.test/console", std::nullopt},
      {"https://relay.test/?", std::nullopt},
      {"https://relay.test/#", std::nullopt},
      {"https://relay.test?a=1", std::nullopt},
      {"https://user@relay.test", std::nullopt},
      {"https://user:pw@relay.test", std::nullopt},
      {"https://:pw@relay.test", std::nullopt},
      {"relay.test", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin(c.address), c.origin) << c.address;
}

TEST(RelayOrigin, AddressLengthLimit) {
  // "https://" + host + "/" padded with a long label chain to the exact size.
  auto address_of = [](std::size_t size) {
    std::string host;
    while (host.size() + 9 + 1 < size) host += "a.";
    host.resize(size - 9 - 1, 'a');
    host += "b";
    return "https://" + host + "/";
  };
  ASSERT_EQ(address_of(2048).size(), 2048u);
  EXPECT_TRUE(origin(address_of(2048)));
  EXPECT_FALSE(origin(address_of(2049)));
}

TEST(RelayPaths, TimeLimits) {
  using std::chrono::seconds;
  const std::pair<const char*, seconds> limits[] = {
      {"pair", seconds(10)},       {"poll", seconds(30)},
      {"stop", seconds(10)},       {"consent", seconds(10)},
      {"started", seconds(10)},    {"authority", seconds(2)},
      {"completed", seconds(10)},  {"files/pair", seconds(10)},
      {"files/poll", seconds(30)}, {"files/completed", seconds(10)},
  };
  for (const auto& [path, limit] : limits) EXPECT_EQ(path_time_limit(path), limit) << path;
  EXPECT_FALSE(path_time_limit("files"));
  EXPECT_FALSE(path_time_limit("Poll"));
  EXPECT_FALSE(path_time_limit("/poll"));
}

class HttpsTest : public ::testing::Test {
 protected:
  Https https() {
    auto https = Https::create(FakeRelay::kAddress, relay_.routing());
    EXPECT_TRUE(https);
    return std::move(*https);
  }

  Sent post(std::string_view path, const Value& body = Value::object(),
            std::optional<std::string_view> bearer = std::nullopt, std::uint64_t cap = 65'536) {
    return https().post(path, body, bearer, cap);
  }

  FakeRelay relay_;
};

TEST_F(HttpsTest, CreateRefusesWhatTheOriginRuleRefuses) {
  EXPECT_FALSE(Https::create("http://relay.test", relay_.routing()));
  EXPECT_FALSE(Https::create("https://relay.test:8443", relay_.routing()));
  auto https = Https::create("https://RELAY.test:443/", relay_.routing());
  ASSERT_TRUE(https);
  EXPECT_EQ(https->origin(), "https://relay.test");
}

TEST_F(HttpsTest, SendsCompactSortedBodyAndItsHeaders) {
  relay_.reply_json("stop", {{"stopped", true}});
  const Value body = {{"zeta", 1}, {"alpha", {{"b", "x y"}, {"a", nullptr}}}, {"mid", "é"}};
  auto reply = post("stop", body, "dt-token");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Value({{"stopped", true}}));

  const auto requests = relay_.requests("stop");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/hosted/desktop/stop");
  EXPECT_EQ(request.body, R"({"alpha":{"a":null,"b":"x y"},"mid":"é","zeta":1})");
  EXPECT_EQ(request.header("origin"), "https://relay.test");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer dt-token");
  EXPECT_EQ(request.header_count("authorization"), 1u);
  EXPECT_EQ(request.header("host"), "relay.test");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header_count("user-agent"), 0u);
  EXPECT_EQ(request.header_count("expect"), 0u);
}

TEST_F(HttpsTest, NoAuthorizationWithoutBearer) {
  relay_.reply_json("pair", Value::object());
  ASSERT_TRUE(post("pair"));
  const auto requests = relay_.requests("pair");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("authorization"), 0u);
}

TEST_F(HttpsTest, UnknownPathsMakeNoRequest) {
  relay_.reply_json("poll", Value::object());
  for (const char* path : {"files", "Poll", "poll/", "", "../poll", "files/Pair"}) {
    EXPECT_FALSE(post(path)) << path;
  }
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(HttpsTest, ReplyStatusAndBody) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<Value> value;
  };
  ScriptedReply no_content;
  no_content.status = 204;
  ScriptedReply null_body;
  null_body.body = "null";
  ScriptedReply created = FakeRelay::json({{"a", 1}}, 201);
  ScriptedReply not_found = FakeRelay::json({{"a", 1}}, 404);
  ScriptedReply server_error = FakeRelay::json({{"a", 1}}, 500);
  ScriptedReply not_json;
  not_json.body = "<html>";
  ScriptedReply trailing;
  trailing.body = "{} {}";
  ScriptedReply repeated;
  repeated.body = R"({"accepted":true,"accepted":false})";
  ScriptedReply padded;
  padded.body = " \n[1,2.5,\"x\"]\n ";
  ScriptedReply cut;
  cut.body = R"({"accepted":true})";
  cut.close_mid_body = true;
  const Case cases[] = {
      {"204 empty", no_content, std::nullopt},
      {"null", null_body, Value(nullptr)},
      {"201", created, Value({{"a", 1}})},
      {"404", not_found, std::nullopt},
      {"500", server_error, std::nullopt},
      {"not JSON", not_json, std::nullopt},
      {"two values", trailing, std::nullopt},
      {"repeated member keeps last", repeated, Value({{"accepted", false}})},
      {"white space around an array", padded, Value({1, 2.5, "x"})},
      {"closed mid-body", cut, std::nullopt},
  };
  for (const auto& c : cases) {
    relay_.reply("completed", c.reply);
    auto reply = post("completed");
    ASSERT_EQ(reply.has_value(), c.value.has_value()) << c.name;
    if (reply) {
      EXPECT_EQ(reply->value, *c.value) << c.name;
    }
  }
}

// The relay refusing the bearer token (401 or 403) is told apart from every other failure, which
// a later attempt may get past, and its own word that the device is unknown from any other
// refusal (a gateway's page, an auth service's empty answer, a rate limiter); without a token, a
// refusal says nothing about a pairing.
TEST_F(HttpsTest, ARefusedTokenIsToldApart) {
  const ScriptedReply unknown = FakeRelay::json({{"error", "unknown_device"}}, 401);
  ScriptedReply gateway;
  gateway.status = 403;
  gateway.headers = {{"Content-Type", "text/html"}};
  gateway.body = "<html><body><h1>403 Forbidden</h1></body></html>";
  ScriptedReply empty;
  empty.status = 401;
  ScriptedReply quoted;  // the code as a bare JSON string, not the relay's error object
  quoted.status = 403;
  quoted.body = R"("unknown_device")";
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool token;
    std::optional<Failure> failure;
  };
  const Case cases[] = {
      {"unknown device, 401", unknown, true, Failure::kUnknownDevice},
      {"unknown device, 403", FakeRelay::json({{"error", "unknown_device"}, {"message", "m"}}, 403),
       true, Failure::kUnknownDevice},
      {"a gateway's page", gateway, true, Failure::kRefused},
      {"an empty 401", empty, true, Failure::kRefused},
      {"rate limited", FakeRelay::json({{"error", "rate_limited"}}, 403), true, Failure::kRefused},
      {"another member names it", FakeRelay::json({{"code", "unknown_device"}}, 401), true,
       Failure::kRefused},
      {"a bare string", quoted, true, Failure::kRefused},
      {"unknown device without a token", unknown, false, Failure::kFailed},
      {"403 without a token", FakeRelay::json({{"error", "unknown_device"}}, 403), false,
       Failure::kFailed},
      {"400", FakeRelay::json({{"error", "unknown_device"}}, 400), true, Failure::kFailed},
      {"404", FakeRelay::json({{"error", "unknown_device"}}, 404), true, Failure::kFailed},
      {"500", FakeRelay::json({{"error", "unknown_device"}}, 500), true, Failure::kFailed},
      {"200", FakeRelay::json({{"error", "unknown_device"}}), true, std::nullopt},
  };
  for (const Case& c : cases) {
    relay_.reply("files/poll", c.reply);
    auto sent = post("files/poll", Value::object(),
                     c.token ? std::optional<std::string_view>("dt-token") : std::nullopt);
    EXPECT_EQ(sent ? std::nullopt : std::optional<Failure>(sent.error()), c.failure) << c.name;
  }
}

TEST_F(HttpsTest, ReplyCapIsInclusiveForDeclaredAndChunkedBodies) {
  constexpr std::uint64_t kCap = 4'096;
  // A JSON string exactly `size` bytes long.
  auto body_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; };
  for (bool chunked : {false, true}) {
    for (std::uint64_t size : {kCap, kCap + 1}) {
      ScriptedReply reply;
      reply.body = body_of(size);
      reply.chunked = chunked;
      relay_.reply("poll", reply);
      EXPECT_EQ(post("poll", Value::object(), std::nullopt, kCap).has_value(), size == kCap)
          << (chunked ? "chunked " : "declared ") << size;
    }
  }
  // A declared length over the cap is refused before the body is read, even when it lies.
  ScriptedReply liar;
  liar.body = "{}";
  liar.declared_length = kCap + 1;
  relay_.reply("poll", liar);
  EXPECT_FALSE(post("poll", Value::object(), std::nullopt, kCap));
}

TEST_F(HttpsTest, RedirectIsNotFollowed) {
  // Both targets are https: a redirect to http would fail on the scheme rule alone, and so
  // could not show that redirects are not followed.
  fixtures::CountingListener target;
  relay_.reply_json("stop", {{"stopped", true}});
  const std::string locations[] = {
      "https://127.0.0.1:" + std::to_string(target.port()) + "/hosted/desktop/poll",
      "https://relay.test/hosted/desktop/stop",  // would answer 200 if followed
  };
  for (const auto& location : locations) {
    ScriptedReply moved;
    moved.status = 301;
    moved.headers = {{"Location", location}};
    moved.body = "{}";
    relay_.reply("poll", moved);
    EXPECT_FALSE(post("poll")) << location;
  }
  EXPECT_EQ(target.connections(), 0u);
  EXPECT_TRUE(relay_.requests("stop").empty());
}

TEST_F(HttpsTest, EnvironmentProxyIsIgnored) {
  fixtures::CountingListener proxy;
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, proxy.url().c_str(), 1);
  relay_.reply_json("poll", {{"stopped", false}});
  const bool replied = post("poll").has_value();
  for (const char* name : names) unsetenv(name);
  EXPECT_TRUE(replied);
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST(HttpsCertificates, UntrustedOrWrongHostIsRefused) {
  struct Case {
    const char* name;
    fixtures::LoopbackServer::Cert cert;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"self-signed", fixtures::LoopbackServer::Cert::kSelfSigned, {"relay.test"}},
      {"wrong host", fixtures::LoopbackServer::Cert::kIssuedByCa, {"other.test"}},
  };
  for (const auto& c : cases) {
    FakeRelay relay(c.cert, c.hosts);
    relay.reply_json("poll", {{"stopped", false}});
    auto https = Https::create(FakeRelay::kAddress, relay.routing());
    ASSERT_TRUE(https);
    EXPECT_FALSE(https->post("poll", Value::object(), std::nullopt, 65'536)) << c.name;
    EXPECT_TRUE(relay.requests().empty()) << c.name;
  }
}

TEST_F(HttpsTest, RequestBodyLimitIsInclusive) {
  relay_.reply_json("completed", {{"accepted", true}});
  // {"raw_json":"xxx…"}: 15 bytes of envelope.
  auto body_of = [](std::size_t size) { return Value{{"raw_json", std::string(size - 15, 'x')}}; };
  ASSERT_EQ(base::json::write(body_of(kMaxRequestBytes)).size(), kMaxRequestBytes);
  EXPECT_FALSE(post("completed", body_of(kMaxRequestBytes + 1)));
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_TRUE(post("completed", body_of(kMaxRequestBytes)));
  ASSERT_EQ(relay_.requests().size(), 1u);
  EXPECT_EQ(relay_.requests()[0].body.size(), kMaxRequestBytes);
}

TEST_F(HttpsTest, InvalidUtf8BodyMakesNoRequest) {
  relay_.reply_json("completed", {{"accepted", true}});
  EXPECT_FALSE(post("completed", Value{{"raw_json", "\xff"}}));
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(HttpsTest, ElapsedCoversTheExchange) {
  ScriptedReply slow = FakeRelay::json({{"stopped", false}});
  slow.delay_before_head = std::chrono::milliseconds(150);
  relay_.reply("poll", slow);
  auto reply = post("poll");
  ASSERT_TRUE(reply);
  EXPECT_GE(reply->elapsed_ms, 150u);
}

TEST_F(HttpsTest, FailedExchangeLeavesTransportUsable) {
  auto transport = https();
  relay_.reply_sequence(
      "stop", {FakeRelay::json({{"stopped", true}}, 503), FakeRelay::json({{"stopped", true}})});
  EXPECT_FALSE(transport.post("stop", Value::object(), std::nullopt, 65'536));
  EXPECT_TRUE(transport.post("stop", Value::object(), std::nullopt, 65'536));
}

}  // namespace
}  // namespace veldro::relay
