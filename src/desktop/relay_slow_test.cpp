// The transport's real per-path time limits: a long poll may be held 25 s, an authority refresh
// held 3 s is abandoned. Both run at once on one transport, as the desktop bridge runs them.
#include <gtest/gtest.h>

#include <future>

#include "src/desktop/relay.h"
#include "testing/fake_relay.h"

namespace veldro::relay {
namespace {

using base::json::Value;
using fixtures::FakeRelay;

TEST(RelayTimeLimits, HeldPollSucceedsAndHeldAuthorityFails) {
  FakeRelay relay;
  auto poll = FakeRelay::json({{"stopped", false}});
  poll.delay_before_head = std::chrono::seconds(25);
  relay.reply("poll", poll);
  auto authority = FakeRelay::json(Value::object());
  authority.delay_before_head = std::chrono::seconds(3);
  relay.reply("authority", authority);

  const auto https = Https::create(FakeRelay::kAddress, relay.routing());
  ASSERT_TRUE(https);
  auto held_poll = std::async(std::launch::async, [&] {
    return https->post("poll", Value{{"wait_ms", 20'000}}, "dt-x", 1'114'112);
  });
  auto held_authority = std::async(std::launch::async, [&] {
    return https->post("authority", Value{{"request_id", "x"}}, "dt-x", 65'536);
  });

  EXPECT_FALSE(held_authority.get());
  const auto reply = held_poll.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Value({{"stopped", false}}));
  EXPECT_GE(reply->elapsed_ms, 25'000u);
}

}  // namespace
}  // namespace veldro::relay
