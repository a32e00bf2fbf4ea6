// Time-out tests of base/http.h: they need real seconds against a loopback server that stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/http.h"
#include "testing/loopback_server.h"

namespace base {
namespace {

using fixtures::LoopbackServer;
using fixtures::ScriptedReply;

TEST(HttpClientSlow, TotalTimeOutEndsAStall) {
  struct Case {
    const char* name;
    bool before_head;
    bool per_request;  // the request, not the policy, sets the 1 s limit
  };
  for (const Case& c : {Case{"before the head", true, false}, Case{"mid-body", false, true}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ScriptedReply reply;
    reply.body = std::string(100, 'x');
    (c.before_head ? reply.delay_before_head : reply.delay_mid_body) = std::chrono::seconds(2);
    server.script("/slow", reply);
    HttpPolicy policy;
    policy.schemes = {"http"};
    policy.total_timeout_ms = c.per_request ? 10'000 : 1'000;
    HttpClient client(policy);
    HttpRequest request;
    request.url = server.base_url() + "/slow";
    if (c.per_request) request.total_timeout_ms = 1'000;

    auto result = client.send(request);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().failure, HttpFailure::kTimedOut) << result.error().detail;
  }
}

// The whole-system tests' cap on time limits ends a peer that stalls or trickles within about the
// cap, but not a reply that keeps coming for longer than the cap: on a busy machine a large reply
// takes that long, and its exchange is no stalled one.
TEST(HttpClientSlow, ACapEndsAStallOrATrickleButNotAReplyThatKeepsComing) {
  struct Case {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds every;
    int pieces;
    bool stall;
    bool ends;  // the reply arrives whole
  };
  // Cut off, in pieces, the reply has not gone at 200 ms a piece (nor at 2 ms a byte); at 20 ms a
  // piece it takes about two and a half seconds.
  const Case cases[] = {
      {"stalled before the head", 1, std::chrono::milliseconds(0), 1, true, false},
      {"trickling a byte every 2 ms", 1, std::chrono::milliseconds(2), 100'000, false, false},
      {"coming 32 KiB every 20 ms", 32 * 1024, std::chrono::milliseconds(20), 125, false, true},
  };
  struct Uncap {
    ~Uncap() { http_testing::cap_time_limits(0); }
  } uncap;
  http_testing::cap_time_limits(1'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ScriptedReply reply;
    if (c.stall) reply.delay_before_head = std::chrono::seconds(10);
    reply.declared_length = c.piece * static_cast<std::size_t>(c.pieces);
    auto left = std::make_shared<int>(c.pieces);
    reply.more = [left, piece = c.piece]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      --*left;
      return std::string(piece, 'x');
    };
    reply.more_every = c.every;
    server.script("/reply", reply);
    HttpPolicy policy;
    policy.schemes = {"http"};
    policy.total_timeout_ms = 30'000;
    policy.reply_cap = 8 * 1024 * 1024;
    HttpClient client(policy);
    HttpRequest request;
    request.url = server.base_url() + "/reply";

    const auto start = std::chrono::steady_clock::now();
    auto result = client.send(request);
    const auto took = std::chrono::steady_clock::now() - start;

    if (c.ends) {
      ASSERT_TRUE(result.has_value()) << result.error().detail << " after "
                                      << std::chrono::duration<double>(took).count() << " s";
      EXPECT_EQ(result->body.size(), c.piece * static_cast<std::size_t>(c.pieces));
      EXPECT_GT(took, std::chrono::seconds(2));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().failure, HttpFailure::kTimedOut) << result.error().detail;
      // Well before the exchange's own 30 s (the trickle would take 200 s).
      EXPECT_LT(took, std::chrono::seconds(10));
    }
  }
}

}  // namespace
}  // namespace base
