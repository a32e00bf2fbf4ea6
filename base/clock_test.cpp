// Tests of base/clock.h: the fake clock's bookkeeping and stop handling, and the real sleeper
// waking on a stop request.
#include "base/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(FakeClock, StartsWhereToldAndReportsBothClocks) {
  FakeClock clock(5'000, 70);
  EXPECT_EQ(clock.wall_ms(), 5'000);
  EXPECT_EQ(clock.monotonic_ms(), 70);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(FakeClock, SleepAdvancesBothClocksAndRecordsEachRequest) {
  FakeClock clock(1'000, 0);
  EXPECT_TRUE(clock.sleep_for(250));
  EXPECT_TRUE(clock.sleep_for(0));
  EXPECT_TRUE(clock.sleep_for(1'500));
  EXPECT_EQ(clock.wall_ms(), 2'750);
  EXPECT_EQ(clock.monotonic_ms(), 1'750);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{250, 0, 1'500}));
}

TEST(FakeClock, AdvanceMovesTimeWithoutRecordingASleep) {
  FakeClock clock(1'000, 0);
  clock.advance(300);
  EXPECT_EQ(clock.wall_ms(), 1'300);
  EXPECT_EQ(clock.monotonic_ms(), 300);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A caller may sleep "for ever" (the real sleeper caps such waits); the fake's time saturates
// instead of overflowing, so monotonic time still never goes back.
TEST(FakeClock, HugeSleepsAndAdvancesSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  FakeClock clock(1'700'000'000'000, 5);
  EXPECT_TRUE(clock.sleep_for(kMax));
  EXPECT_EQ(clock.wall_ms(), kMax);
  EXPECT_EQ(clock.monotonic_ms(), kMax);
  EXPECT_TRUE(clock.sleep_for(1));
  clock.advance(kMax);
  EXPECT_EQ(clock.wall_ms(), kMax);
  EXPECT_EQ(clock.monotonic_ms(), kMax);
}

TEST(FakeClock, SetWallJumpsWallTimeOnly) {
  FakeClock clock(1'000, 40);
  clock.set_wall_ms(500);  // wall time may go back; monotonic time never does
  EXPECT_EQ(clock.wall_ms(), 500);
  EXPECT_EQ(clock.monotonic_ms(), 40);
}

TEST(FakeClock, SleepWithStopRequestedReturnsFalseWithoutAdvancing) {
  FakeClock clock(1'000, 0);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_for(500, stop.get_token()));
  EXPECT_EQ(clock.wall_ms(), 1'000);
  EXPECT_EQ(clock.monotonic_ms(), 0);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{500}));
}

TEST(FakeClock, ConcurrentSleepsAreAllCounted) {
  FakeClock clock(0, 0);
  constexpr int kThreads = 4;
  constexpr int kSleeps = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&clock] {
        for (int i = 0; i < kSleeps; ++i) clock.sleep_for(1);
      });
    }
  }
  EXPECT_EQ(clock.monotonic_ms(), kThreads * kSleeps);
  EXPECT_EQ(clock.sleeps().size(), static_cast<std::size_t>(kThreads * kSleeps));
}

TEST(RealSleeper, ShortSleepCompletes) { EXPECT_TRUE(RealSleeper().sleep_for(1)); }

TEST(RealSleeper, AlreadyStoppedReturnsFalse) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(RealSleeper().sleep_for(60'000, stop.get_token()));
}

TEST(RealSleeper, StopFromAnotherThreadEndsALongSleep) {
  std::stop_source stop;
  RealSleeper sleeper;
  // A 60 s sleep: if the stop did not wake it, the test's timeout would fail it.
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(sleeper.sleep_for(60'000, stop.get_token()));
}

TEST(RealClock, SingletonsAreShared) {
  EXPECT_EQ(&real_clock(), &real_clock());
  EXPECT_EQ(&real_sleeper(), &real_sleeper());
  const std::int64_t before = real_clock().monotonic_ms();
  EXPECT_GE(real_clock().monotonic_ms(), before);
  EXPECT_GT(real_clock().wall_ms(), 1'600'000'000'000);  // after 2020
}

}  // namespace
}  // namespace base
