// One action of a desktop session over the real relay transport, with a scripted driver host: a
// result of exactly the 16 MiB limit reaches the relay whole, one byte more is reported as a
// failed action with nothing of it sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "src/desktop/consumer.h"
#include "src/desktop/fake_host.h"
#include "src/desktop/relay_client.h"
#include "testing/fake_relay.h"

namespace veldro::desktop {
namespace {

using base::json::Value;
using fixtures::FakeRelay;

constexpr std::string_view kOfferId = "dx-00000000000000000000000000000001";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
    relay_.reply_json("poll",
                      Value{{"request", identity_.offer(kOfferId, "get_window_state", "{}", now)},
                            {"stopped", false}});
    relay_.reply_json("started", identity_.started(now));
    relay_.reply_json("authority", identity_.fresh(now));
    relay_.reply_json("completed", Value{{"accepted", true}});
    auto https = relay::Https::create(FakeRelay::kAddress, relay_.routing());
    ASSERT_TRUE(https);
    auto client = relay::Client::resume(std::make_shared<const relay::Https>(std::move(*https)),
                                        FakeRelay::kAddress, *wire::Pair::read(identity_.pair()));
    ASSERT_TRUE(client);
    auto consent = wire::Consent::read(identity_.consent(now - 1'000, now + 3'600'000));
    ASSERT_TRUE(consent);
    consumer_ = std::make_shared<Consumer>(
        std::move(*consent), std::make_shared<const relay::Client>(std::move(*client)),
        [this](const Scope&, authority::Mode, std::uint64_t) {
          return std::expected<std::shared_ptr<DriverHost>, Refused>(host_);
        },
        authority::Mode::kStandard);
  }

  // The completion the relay received for a result of `size` bytes.
  Value completed_for(std::size_t size) {
    // A JSON text of exactly `size` bytes.
    host_->result = "\"" + std::string(size - 2, 'r') + "\"";
    EXPECT_EQ(consumer_->poll_effect(), consumer::kAccepted);
    const auto sent = relay_.requests("completed");
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return Value();
    auto body = base::json::parse(sent[0].body);
    return body ? *body : Value();
  }

  FakeRelay relay_;
  fixtures::RelayIdentity identity_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<Consumer> consumer_;
};

TEST_F(SessionTest, AResultAtTheLimitReachesTheRelayWhole) {
  const Value body = completed_for(relay::kMaxResultBytes);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["raw_json"].get<std::string>().size(), relay::kMaxResultBytes);
}

TEST_F(SessionTest, AResultOneByteOverIsAFailedAction) {
  const Value body = completed_for(relay::kMaxResultBytes + 1);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["raw_json"], "");
}

}  // namespace
}  // namespace veldro::desktop
