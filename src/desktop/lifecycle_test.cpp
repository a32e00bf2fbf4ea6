// The lifecycle runtime with a scripted host and scripted refreshes: when the host is started,
// called and stopped, and which results are given back.
#include "src/desktop/lifecycle.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "src/desktop/fake_host.h"
#include "src/desktop/test_scope.h"

namespace veldro::desktop::lifecycle {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;
constexpr std::uint64_t kNow = kStart + 60'000;

Authority authority() { return test_authority(kNow); }

Refreshed fresh() { return {authority(), kNow}; }
Refreshed denied() {
  Authority a = authority();
  a.permitted = false;
  return {a, a.valid_until_ms};
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : runtime_(make(authority::Mode::kStandard)) {}

  std::unique_ptr<Runtime> make(authority::Mode mode) {
    auto lease = Lease::create(authority().scope, "dl-0123456789abcdef0123456789abcdef", mode,
                               kStart, kStart + 3'600'000, true);
    EXPECT_TRUE(lease);
    return std::make_unique<Runtime>(host_, std::move(*lease));
  }

  // Refreshes that give the queued answers in order, then fresh ones; counts every call.
  Refresh refresh() {
    return [this] {
      ++refreshes_;
      if (queued_.empty()) return fresh();
      Refreshed next = queued_.front();
      queued_.pop_front();
      return next;
    };
  }

  bool start() { return runtime_->start(authority(), kNow, refresh()); }
  std::optional<std::string> execute(std::string_view id, std::string_view arguments = "{}") {
    return runtime_->execute(id, Action::kClick, arguments, authority(), kNow, refresh());
  }

  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::unique_ptr<Runtime> runtime_;
  std::deque<Refreshed> queued_;
  int refreshes_ = 0;
};

TEST_F(RuntimeTest, StartsOnceInTheLeasesMode) {
  runtime_ = make(authority::Mode::kUnrestricted);
  EXPECT_TRUE(start());
  EXPECT_FALSE(start()) << "already started";
  EXPECT_EQ(host_->modes, std::vector{authority::Mode::kUnrestricted});
  EXPECT_EQ(host_->stops, 0);
}

TEST_F(RuntimeTest, StartNeedsACurrentLease) {
  Authority stale = authority();
  EXPECT_FALSE(runtime_->start(stale, stale.valid_until_ms, refresh()));
  EXPECT_TRUE(host_->modes.empty());
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(RuntimeTest, OneStartAtATime) {
  bool inner = true;
  host_->during_start = [&] { inner = start(); };
  EXPECT_TRUE(start());
  EXPECT_FALSE(inner);
  EXPECT_EQ(host_->modes.size(), 1u);
}

TEST_F(RuntimeTest, AHostStartedAsTheLeaseLapsedIsStoppedAgain) {
  queued_ = {denied()};
  EXPECT_FALSE(start());
  EXPECT_EQ(host_->stops, 1);
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(RuntimeTest, ARefusedStartStopsTheHostAndMayBeRetried) {
  host_->start_ok = false;
  EXPECT_FALSE(start());
  EXPECT_EQ(host_->stops, 1);
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  host_->start_ok = true;
  EXPECT_TRUE(start());
}

TEST_F(RuntimeTest, ExecuteGivesTheResultWithFreshAuthoritiesAroundTheCall) {
  ASSERT_TRUE(start());
  refreshes_ = 0;
  EXPECT_EQ(execute("dx-1", R"({"x":1})"), host_->result);
  EXPECT_EQ(refreshes_, 2);
  ASSERT_EQ(host_->calls.size(), 1u);
  EXPECT_EQ(host_->calls[0], (std::pair<std::string, std::string>{"click", R"({"x":1})"}));
  EXPECT_EQ(execute("dx-1"), std::nullopt) << "a request id runs once";
  EXPECT_EQ(host_->calls.size(), 1u);
}

TEST_F(RuntimeTest, ExecuteBeforeAnyStartRunsNothing) {
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(RuntimeTest, ArgumentAndResultSizeLimits) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(execute("dx-1", std::string(kMaxArgumentsBytes, ' ')));
  EXPECT_EQ(execute("dx-2", std::string(kMaxArgumentsBytes + 1, ' ')), std::nullopt);
  EXPECT_EQ(host_->calls.size(), 1u) << "oversized arguments never reach the host";

  host_->result = std::string(kMaxResultBytes, 'r');
  EXPECT_EQ(execute("dx-3")->size(), kMaxResultBytes);
  host_->result = std::string(kMaxResultBytes + 1, 'r');
  EXPECT_EQ(execute("dx-4"), std::nullopt);
}

TEST_F(RuntimeTest, ADeniedRefreshBeforeTheCallSkipsTheHostAndClosesTheTicket) {
  ASSERT_TRUE(start());
  queued_ = {denied()};
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_TRUE(execute("dx-2")) << "the ticket was closed";
}

TEST_F(RuntimeTest, ADeniedRefreshAfterTheCallDropsTheResult) {
  ASSERT_TRUE(start());
  queued_ = {fresh(), denied()};
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  EXPECT_EQ(host_->calls.size(), 1u);
}

TEST_F(RuntimeTest, ARefusedCallGivesNothing) {
  ASSERT_TRUE(start());
  host_->result.reset();
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  EXPECT_EQ(host_->calls.size(), 1u);
}

TEST_F(RuntimeTest, InvalidationDuringACallDropsItsResultAndEndsTheRuntime) {
  ASSERT_TRUE(start());
  host_->during_call = [&] { runtime_->invalidate(); };
  EXPECT_EQ(execute("dx-1"), std::nullopt);
  host_->during_call = nullptr;
  EXPECT_EQ(execute("dx-2"), std::nullopt);
  EXPECT_EQ(host_->calls.size(), 1u) << "no call after the invalidation";
  EXPECT_FALSE(start()) << "the lease is revoked for good";
  EXPECT_EQ(host_->stops, 0) << "invalidation leaves the host to stop";
}

TEST_F(RuntimeTest, StopStopsTheHostEvenIfNeverStarted) {
  EXPECT_TRUE(runtime_->stop());
  EXPECT_EQ(host_->stops, 1);
  EXPECT_FALSE(start());
  host_->stop_ok = false;
  EXPECT_FALSE(runtime_->stop()) << "the host's outcome";
  EXPECT_EQ(host_->stops, 2);
}

}  // namespace
}  // namespace veldro::desktop::lifecycle
