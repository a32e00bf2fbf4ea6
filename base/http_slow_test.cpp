// Time-out tests of base/http.h: they need real seconds against a loopback server that stalls.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
