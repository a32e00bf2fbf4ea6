// The pump's loops against a scripted engine on the fake clock: when cycles run, how long the
// loop waits after idle and failed cycles, the keep-alive's cadence, and every way to the stop.
#include "src/desktop/pump.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <vector>

namespace veldro::desktop::pump {
namespace {

constexpr std::int64_t kWallStart = 1'700'000'000'000;

class ScriptedEngine final : public Engine {
 public:
  explicit ScriptedEngine(base::FakeClock& clock) : clock_(clock) {}

  bool stopped() const override { return stopped_; }
  bool claim() override {
    if (!claim_ok) return false;
    ++claims;
    return true;
  }
  bool release() override { return release_ok; }
  Cycle poll_effect() override {
    polls.push_back(clock_.monotonic_ms());
    if (cycles.empty()) return Cycle::kIdle;
    auto next = std::move(cycles.front());
    cycles.pop_front();
    return next();
  }
  void keepalive() override { keepalives.push_back(clock_.monotonic_ms()); }
  void invalidate() override {
    stopped_ = true;
    ++invalidations;
  }
  bool stop() override {
    ++stops;
    return false;  // the outcome must not matter
  }

  // The cycles to run, in turn; once they run out every cycle is idle.
  std::deque<std::function<Cycle()>> cycles;
  bool claim_ok = true;
  bool release_ok = true;
  bool stopped_ = false;
  int claims = 0;
  int invalidations = 0;
  int stops = 0;
  std::vector<std::int64_t> polls;  // the monotonic time at which each cycle began
  std::vector<std::int64_t> keepalives;

 private:
  base::FakeClock& clock_;
};

class PumpTest : public ::testing::Test {
 protected:
  Context context() {
    Context c;
    c.clock = &clock_;
    c.sleeper = &clock_;
    c.random = [this] { return random_(); };
    c.current = [this] { return current_(); };
    c.finished = [this] { ++finished_; };
    c.cancel = cancel_.get_token();
    return c;
  }
  // The session stays wanted until `count` cycles have begun.
  void wanted_for(std::size_t count) {
    current_ = [this, count] { return engine_.polls.size() < count; };
  }
  std::vector<std::int64_t> gaps() const {
    std::vector<std::int64_t> out;
    for (std::size_t i = 1; i < engine_.polls.size(); ++i) {
      out.push_back(engine_.polls[i] - engine_.polls[i - 1]);
    }
    return out;
  }
  void expect_stopped_once() {
    EXPECT_EQ(engine_.invalidations, 1);
    EXPECT_EQ(engine_.stops, 1);
    EXPECT_EQ(finished_, 1);
  }
  static std::function<Cycle()> after(base::FakeClock& clock, std::int64_t ms, Cycle cycle) {
    return [&clock, ms, cycle] {
      clock.advance(ms);
      return cycle;
    };
  }
  static std::function<Cycle()> at_once(Cycle cycle) {
    return [cycle] { return cycle; };
  }

  base::FakeClock clock_{kWallStart, 0};
  ScriptedEngine engine_{clock_};
  std::mt19937_64 seeded_{20261214};
  std::function<std::uint64_t()> random_ = [this] { return seeded_(); };
  std::function<bool()> current_ = [] { return true; };
  std::stop_source cancel_;
  int finished_ = 0;
  const std::uint64_t far_ = kWallStart + 86'400'000;
};

TEST_F(PumpTest, PauseSleepsInWholeSlicesWhileTheSessionIsWanted) {
  pause(context(), 1'000);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::int64_t>{250, 250, 250, 250}));
  // A slice is never shortened: 300 ms take two.
  pause(context(), 300);
  EXPECT_EQ(clock_.monotonic_ms(), 1'500);
  pause(context(), 0);
  EXPECT_EQ(clock_.monotonic_ms(), 1'500);
}

TEST_F(PumpTest, PauseEndsAtTheNextSliceOnceTheSessionIsWithdrawn) {
  current_ = [this] { return clock_.monotonic_ms() < 600; };
  pause(context(), 30'000);
  EXPECT_EQ(clock_.monotonic_ms(), 750);
}

TEST_F(PumpTest, QuickIdleCyclesRunOncePerSecond) {
  wanted_for(5);
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(gaps(), (std::vector<std::int64_t>{1'000, 1'000, 1'000, 1'000}));
  expect_stopped_once();
}

TEST_F(PumpTest, CyclesThatTookTimeOrDidWorkFollowAtOnce) {
  engine_.cycles = {after(clock_, 20'000, Cycle::kIdle),  // a long poll held to its end
                    after(clock_, 1'000, Cycle::kIdle),   // exactly one second: not quick
                    after(clock_, 999, Cycle::kIdle),     // quick: the pause follows
                    after(clock_, 10, Cycle::kDone), at_once(Cycle::kDone)};
  wanted_for(6);
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(gaps(), (std::vector<std::int64_t>{20'000, 1'000, 1'999, 10, 0}));
}

TEST_F(PumpTest, FailuresBackOffWithinTheirRangesAndASuccessResetsTheCount) {
  // Nine failures, a success, one more failure.
  for (int i = 0; i < 9; ++i) engine_.cycles.push_back(at_once(Cycle::kFailed));
  engine_.cycles.push_back(at_once(Cycle::kDone));
  engine_.cycles.push_back(at_once(Cycle::kFailed));
  wanted_for(12);
  poll_loop(context(), engine_, far_);

  struct Range {
    std::int64_t low, high;
  };
  // Waits are whole slices of 250 ms, so every range's ends are multiples of the slice.
  const std::vector<Range> ranges = {
      {250, 500},       {500, 1'000},    {1'000, 2'000},   {2'000, 4'000},
      {4'000, 8'000},   {8'000, 16'000}, {15'000, 30'000}, {15'000, 30'000},
      {15'000, 30'000}, {0, 0},  // after the success, at once
      {250, 500},
  };
  const auto waited = gaps();
  ASSERT_EQ(waited.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_GE(waited[i], ranges[i].low) << "gap " << i;
    EXPECT_LE(waited[i], ranges[i].high) << "gap " << i;
  }
}

TEST_F(PumpTest, TheBackOffDrawsTheSecondHalfOfTheStep) {
  const std::vector<std::int64_t> halves = {250, 500, 1'000, 2'000, 4'000, 8'000, 15'000, 15'000};
  // The lowest draw waits half the step; a draw equal to the half (the largest remainder) waits
  // the whole step, its upper end included.
  for (bool highest : {false, true}) {
    SCOPED_TRACE(highest);
    ScriptedEngine engine(clock_);
    for (int i = 0; i < 8; ++i) engine.cycles.push_back(at_once(Cycle::kFailed));
    current_ = [&engine] { return engine.polls.size() < 9; };
    std::size_t draws = 0;
    random_ = [&] { return highest ? static_cast<std::uint64_t>(halves.at(draws++)) : 0; };
    poll_loop(context(), engine, far_);
    std::vector<std::int64_t> waited;
    for (std::size_t i = 1; i < engine.polls.size(); ++i) {
      waited.push_back(engine.polls[i] - engine.polls[i - 1]);
    }
    std::vector<std::int64_t> expected = halves;
    if (highest) {
      for (auto& wait : expected) wait *= 2;
    }
    EXPECT_EQ(waited, expected);
  }
}

TEST_F(PumpTest, ABusyOrBrokenFlagCountsAsAFailedCycle) {
  engine_.claim_ok = false;
  current_ = [this] { return clock_.monotonic_ms() < 1'000; };
  poll_loop(context(), engine_, far_);
  EXPECT_TRUE(engine_.polls.empty());
  // Two back-offs: 250 to 500 ms, then 500 to 1000 ms.
  EXPECT_GE(clock_.monotonic_ms(), 750);
  expect_stopped_once();

  ScriptedEngine released(clock_);
  released.release_ok = false;
  released.cycles = {at_once(Cycle::kDone), at_once(Cycle::kDone)};
  current_ = [&released] { return released.polls.size() < 2; };
  random_ = [] { return 0; };
  poll_loop(context(), released, far_);
  ASSERT_EQ(released.polls.size(), 2u);
  EXPECT_EQ(released.polls[1] - released.polls[0], 250);
}

TEST_F(PumpTest, AnExpiredConsentStopsBeforeAnyCycle) {
  poll_loop(context(), engine_, kWallStart);
  EXPECT_TRUE(engine_.polls.empty());
  expect_stopped_once();
}

TEST_F(PumpTest, TheSessionStopsOnceTheWallClockReachesTheConsentsEnd) {
  engine_.cycles = {after(clock_, 20'000, Cycle::kIdle), after(clock_, 20'000, Cycle::kIdle)};
  poll_loop(context(), engine_, kWallStart + 40'000);
  EXPECT_EQ(engine_.polls.size(), 2u);
  expect_stopped_once();
}

TEST_F(PumpTest, TheSessionStopsAtItsLocalEndWhateverTheConsentsTimesSay) {
  poll_loop(context(), engine_, far_, 3'500);
  EXPECT_EQ(engine_.polls, (std::vector<std::int64_t>{0, 1'000, 2'000, 3'000}));
  expect_stopped_once();
}

TEST_F(PumpTest, AWallClockBeforeTheEpochStops) {
  clock_.set_wall_ms(-1);
  poll_loop(context(), engine_, far_);
  EXPECT_TRUE(engine_.polls.empty());
  expect_stopped_once();
}

TEST_F(PumpTest, AStoppedEngineEndsTheLoopWithoutWaiting) {
  engine_.cycles = {[this] {
    engine_.stopped_ = true;
    return Cycle::kFailed;
  }};
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(engine_.polls.size(), 1u);
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(finished_, 1);
}

TEST_F(PumpTest, WithdrawalDuringAPauseEndsTheLoopWithinASlice) {
  current_ = [this] { return clock_.monotonic_ms() < 600; };
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(engine_.polls, std::vector<std::int64_t>{0});
  EXPECT_EQ(clock_.monotonic_ms(), 750);
  expect_stopped_once();
}

TEST_F(PumpTest, ShutdownEndsTheLoopThroughTheStop) {
  engine_.cycles = {[this] {
    cancel_.request_stop();
    return Cycle::kIdle;
  }};
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(engine_.polls.size(), 1u);
  expect_stopped_once();
}

TEST_F(PumpTest, TheKeepaliveRunsEverySecondUntilTheSessionEnds) {
  current_ = [this] { return engine_.keepalives.size() < 3; };
  keepalive_loop(context(), engine_);
  EXPECT_EQ(engine_.keepalives, (std::vector<std::int64_t>{1'000, 2'000, 3'000}));

  ScriptedEngine stopped(clock_);
  stopped.stopped_ = true;
  current_ = [] { return true; };
  keepalive_loop(context(), stopped);
  EXPECT_TRUE(stopped.keepalives.empty());
  // The keep-alive reports nothing: ending the session is the poll loop's.
  EXPECT_EQ(finished_, 0);
  EXPECT_EQ(stopped.stops, 0);
}

}  // namespace
}  // namespace veldro::desktop::pump
