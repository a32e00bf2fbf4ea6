// The pump's loops against a scripted engine on the fake clock: when cycles run, how long the
// loop waits after idle and failed cycles, the keep-alive's cadence, and every way to the stop.
#include "src/desktop/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "src/desktop/bridge_fixture.h"
#include "src/desktop/test_helper_pin.h"
#include "testing/fake_qor_driver_trace.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"

namespace veldro::desktop::pump {
namespace {

constexpr std::int64_t kWallStart = 1'700'000'000'000;

class ScriptedEngine final : public Engine {
 public:
  explicit ScriptedEngine(base::FakeClock& clock) : clock_(clock) {}

  bool stopped() const override { return stopped_ || clock_.monotonic_ms() >= stopped_from; }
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
  std::int64_t stopped_from = std::numeric_limits<std::int64_t>::max();  // on the clock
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

TEST_F(PumpTest, AStopDuringAPauseEndsTheLoopWithinASlice) {
  engine_.stopped_from = 600;  // stopped from outside while the loop pauses after an idle cycle
  poll_loop(context(), engine_, far_);
  EXPECT_EQ(engine_.polls, std::vector<std::int64_t>{0});
  EXPECT_EQ(clock_.monotonic_ms(), 750);
  EXPECT_EQ(finished_, 1);

  // The same during a back-off.
  ScriptedEngine failing(clock_);
  failing.cycles = {at_once(Cycle::kFailed)};
  random_ = [] { return 250; };  // a back-off of 500 ms
  failing.stopped_from = clock_.monotonic_ms() + 100;
  const std::int64_t begun = clock_.monotonic_ms();
  poll_loop(context(), failing, far_);
  EXPECT_EQ(clock_.monotonic_ms() - begun, 250);
  EXPECT_EQ(finished_, 2);
}

// The session's local end stops it as a stop does, whatever the poll loop is doing meanwhile.
TEST_F(PumpTest, TheLocalEndStopsTheSessionOnTime) {
  end_when_due(context(), engine_, 3'500);
  EXPECT_EQ(clock_.monotonic_ms(), 3'500);
  EXPECT_EQ(engine_.invalidations, 1);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_EQ(finished_, 0);  // reporting the end is the poll loop's

  // Already past: at once.
  ScriptedEngine late(clock_);
  end_when_due(context(), late, 3'500);
  EXPECT_EQ(clock_.monotonic_ms(), 3'500);
  EXPECT_EQ(late.stops, 1);

  // Never before the end: a millisecond past a slice waits for the next one.
  ScriptedEngine later(clock_);
  end_when_due(context(), later, 3'501);
  EXPECT_EQ(clock_.monotonic_ms(), 3'750);
  EXPECT_EQ(later.stops, 1);
}

TEST_F(PumpTest, TheLocalEndOfASessionThatEndedFirstDoesNothing) {
  enum class First { kWithdrawn, kStopped, kShutDown };
  const std::pair<const char*, First> cases[] = {{"withdrawn", First::kWithdrawn},
                                                 {"stopped", First::kStopped},
                                                 {"shut down", First::kShutDown}};
  for (const auto& [name, first] : cases) {
    ScriptedEngine engine(clock_);
    const std::int64_t begun = clock_.monotonic_ms();
    current_ = [this, first, begun] {
      return first != First::kWithdrawn || clock_.monotonic_ms() < begun + 1'000;
    };
    if (first == First::kStopped) engine.stopped_from = begun + 1'000;
    cancel_ = std::stop_source();
    if (first == First::kShutDown) cancel_.request_stop();
    end_when_due(context(), engine, begun + 60'000);
    EXPECT_LE(clock_.monotonic_ms() - begun, 1'000) << name;
    EXPECT_EQ(engine.invalidations, 0) << name;
    EXPECT_EQ(engine.stops, 0) << name;
  }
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

// ---- the local end, with the stand-in helper

// Time that stands still until the test moves it: a loop's slice takes a millisecond of real time
// and leaves the clock where it was, so only the test says when the session's end has come.
class StillTime final : public base::Clock, public base::Sleeper {
 public:
  explicit StillTime(std::int64_t wall_ms) : wall_(wall_ms) {}
  std::int64_t wall_ms() const override { return wall_; }
  std::int64_t monotonic_ms() const override { return now_.load(); }
  bool sleep_for(std::int64_t, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !stop.stop_requested();
  }
  void set(std::int64_t ms) { now_.store(ms); }

 private:
  const std::int64_t wall_;
  std::atomic<std::int64_t> now_{0};
};

constexpr std::uint64_t kRelayNow = 1'700'000'060'000;
// How long the embedded host gives its helper to end before it kills it.
constexpr std::int64_t kHelperGraceMs = 2'000;

class PumpHelperTest : public testing_desktop::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    namespace fs = std::filesystem;
    const fs::path helper = dir_.path() / "resources" / "desktop" / "qor-driver";
    fs::create_directories(helper.parent_path());
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper);
    fs::permissions(helper, fs::perms(0755));
    services_.clock = &time_;
    services_.sleeper = &time_;
    services_.resources = [folder = dir_.path() / "resources"] {
      return std::optional<fs::path>(folder);
    };
    services_.trust = pinned_trust(helper);
    // The held call's own reply deadline reads the same time: it never ends the call here.
    services_.timing.driver.service.clock = &time_;
  }
  void TearDown() override {
    BridgeTest::TearDown();
    EXPECT_TRUE(fixtures::no_children_left());
  }

  bool traced(std::string_view kind, std::string_view line) const {
    const auto lines = fixtures::fake_driver_trace(dir_.path() / "fake_qor_driver.trace", kind);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  fixtures::TempDir dir_;
  fixtures::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  StillTime time_{static_cast<std::int64_t>(kRelayNow)};
  Services services_;
};

// A consent of six seconds whose end comes while the helper holds a click: the end does what a
// stop does. The call is cut off, the helper ended and nothing posted for the click, without the
// clock moving past the end (the call's own deadline never comes).
TEST_F(PumpHelperTest, TheLocalEndEndsTheHelperThatHoldsAnAction) {
  constexpr std::int64_t kEnd = 6'000;
  dir_.write("fake_qor_driver.scenario.json",
             R"({"replies":[{"method":"trusted_session_call","name":"click","hold":"never"}]})");
  const std::string id = "dx-" + std::string(31, '0') + "1";
  transport_->script(
      "poll",
      base::json::Value{{"request", identity_.offer(id, "click", R"({"x":1,"y":2})", kRelayNow)},
                        {"stopped", false}});
  transport_->script("started", identity_.started(kRelayNow));
  transport_->script_always("authority", identity_.fresh(kRelayNow));
  transport_->script_always("stop", base::json::Value{{"stopped", true}});
  (void)state_->inner.with([](local_state::Inner& inner) { inner.approved = true; });
  auto consent = wire::Consent::read(identity_.consent(kRelayNow - 60'000, kRelayNow + 3'600'000));
  ASSERT_TRUE(consent);

  ASSERT_FALSE(start(*app_, services_, 0, client(), *consent, authority::Mode::kStandard, kEnd));
  ASSERT_TRUE(pump_until([&] { return traced("event", "hold"); }));
  time_.set(kEnd);
  EXPECT_TRUE(pump_until([&] { return fixtures::no_children_left(); }))
      << "the helper outlived the session's end";
  EXPECT_TRUE(traced("event", "stdin closed"));
  EXPECT_LE(time_.monotonic_ms(), kEnd + kHelperGraceMs + 1'000);
  EXPECT_TRUE(pump_until([&] {
    return state_->inner.with([](local_state::Inner& inner) { return !inner.consumer; })
        .value_or(false);
  }));
  EXPECT_TRUE(transport_->requests("completed").empty());
  EXPECT_FALSE(transport_->requests("stop").empty());
}

}  // namespace
}  // namespace veldro::desktop::pump
