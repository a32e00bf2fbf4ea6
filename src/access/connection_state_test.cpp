// Tests of the connection gate: generations, handshake signals, the bounded wait, the guarded
// runs and the broken lock.
#include "src/access/connection_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace veldro {
namespace {

using namespace std::chrono_literals;
using Flag = ConnectionState::Flag;

// A gate whose waits spend fake time only: each block advances the clock by the time asked.
struct FakeTimeGate {
  // Each block records the milliseconds asked for and moves `clock` by them, without sleeping or
  // releasing the lock. One block for the whole remainder therefore takes `wait` exactly to its
  // deadline. The lambda captures `this` and the gate keeps a pointer to `clock`, so the object
  // must stay where it was built.
  FakeTimeGate()
      : gate(ConnectionState::Timing{
            .clock = &clock,
            .block = [this](std::condition_variable&, std::unique_lock<std::mutex>&,
                            std::chrono::milliseconds at_most) {
              blocks.push_back(at_most.count());
              clock.advance(at_most.count());
            }}) {}

  base::FakeClock clock{0, 0};  // both at zero, so the longest advance cannot overflow
  std::vector<std::int64_t> blocks;
  // Declared last so that it is built after the clock and the vector its timing refers to, and
  // destroyed before them.
  ConnectionState gate;
};

// Breaks the gate's lock the way a failing holder does.
void break_lock(ConnectionState& gate, std::uint64_t generation) {
  // The explicit `int` result sends the work down the optional-returning branch of `run_under`;
  // ThrowingActiveWorkBreaksTheLockToo covers the void branch.
  EXPECT_THROW(gate.with_owned(generation, []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(ConnectionStateTest, BeginStartsActiveAttemptsInOrder) {
  ConnectionState gate;
  // A fresh gate stands at generation 0, which is current but not active, so the first `begin`
  // gives 1.
  EXPECT_TRUE(gate.owns(0));
  EXPECT_FALSE(gate.is_active(0));
  EXPECT_EQ(gate.begin(), 1u);
  EXPECT_EQ(gate.begin(), 2u);
  EXPECT_FALSE(gate.owns(1));
  EXPECT_TRUE(gate.owns(2));
  EXPECT_TRUE(gate.is_active(2));
}

TEST(ConnectionStateTest, CopiesShareOneGate) {
  ConnectionState gate;
  // Copying the handle copies its shared pointer, so an attempt begun through one is seen through
  // the other.
  ConnectionState copy = gate;
  const auto generation = copy.begin();
  EXPECT_TRUE(gate.is_active(generation));
}

TEST(ConnectionStateTest, StaleSignalIsRefusedAndLeavesCurrentFlags) {
  FakeTimeGate f;
  const auto old = f.gate.begin();
  const auto current = f.gate.begin();
  EXPECT_FALSE(f.gate.signal(old, Flag::kConfirmed));
  EXPECT_FALSE(f.gate.signal(old, Flag::kPresented));
  // Neither flag of the current attempt moved: a zero wait times out.
  EXPECT_FALSE(f.gate.wait(current, 0ms));
}

TEST(ConnectionStateTest, SignalNeedsAnActiveAttempt) {
  ConnectionState gate;
  EXPECT_FALSE(gate.signal(0, Flag::kConfirmed));  // nothing begun yet
  const auto generation = gate.begin();
  EXPECT_TRUE(gate.signal(generation, Flag::kConfirmed));
  // The retirement leaves a new generation that is current but inactive, so the refusal below
  // comes from the `active` test and not from a stale number.
  const auto after = gate.retire_current();
  ASSERT_TRUE(after);
  EXPECT_FALSE(gate.signal(*after, Flag::kPresented));
}

TEST(ConnectionStateTest, WaitWithBothFlagsSetAnswersAtOnce) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  ASSERT_TRUE(f.gate.signal(generation, Flag::kPresented));
  ASSERT_TRUE(f.gate.signal(generation, Flag::kConfirmed));
  EXPECT_TRUE(f.gate.wait(generation, 20s));
  // No recorded block means `wait` returned on its first pass, before it looked at the remaining
  // time.
  EXPECT_TRUE(f.blocks.empty());
  // Success does not end the attempt; only the time-out path of `wait` clears `active`.
  EXPECT_TRUE(f.gate.is_active(generation));
  // A zero time-out with both flags set also succeeds.
  EXPECT_TRUE(f.gate.wait(generation, 0ms));
}

TEST(ConnectionStateTest, WaitWithOneFlagRunsToTheDeadline) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  ASSERT_TRUE(f.gate.signal(generation, Flag::kConfirmed));
  EXPECT_FALSE(f.gate.wait(generation, 20s));
  // The first pass finds 20,000 ms remaining and asks for all of it. The clock then stands at the
  // deadline, so the second pass finds 0 and gives up.
  EXPECT_EQ(f.blocks, std::vector<std::int64_t>{20'000});
  EXPECT_EQ(f.clock.monotonic_ms(), 20'000);
}

TEST(ConnectionStateTest, TimeOutKeepsOwnershipButNotActivity) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  EXPECT_FALSE(f.gate.wait(generation, 20s));
  EXPECT_TRUE(f.gate.owns(generation));
  EXPECT_FALSE(f.gate.is_active(generation));
  EXPECT_FALSE(f.gate.signal(generation, Flag::kConfirmed));
  EXPECT_FALSE(f.gate.cancel_owned(generation));
  // Owned work still runs after a time-out while active work is dropped, because only `active` was
  // cleared.
  EXPECT_EQ(f.gate.with_owned(generation, [] { return 7; }), 7);
  EXPECT_FALSE(f.gate.with_active(generation, [] { return 7; }));
  // `wait` never moves the generation.
  EXPECT_EQ(f.gate.begin(), generation + 1);
}

TEST(ConnectionStateTest, ZeroTimeOutWithoutBothFlagsDeactivates) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  ASSERT_TRUE(f.gate.signal(generation, Flag::kPresented));
  EXPECT_FALSE(f.gate.wait(generation, 0ms));
  // The remaining time is 0 on the first pass, so the attempt is deactivated without a single
  // block.
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_FALSE(f.gate.is_active(generation));
  EXPECT_TRUE(f.gate.owns(generation));
}

TEST(ConnectionStateTest, HugeOrNegativeTimeOutsAreBounded) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  EXPECT_FALSE(f.gate.wait(generation, std::chrono::milliseconds::max()));
  // The clock starts at 0, so the deadline is the int64 maximum and one block asks for all of it.
  // The one-hour slices belong to the default block, which this gate replaces.
  EXPECT_EQ(f.blocks, std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()});
  const auto next = f.gate.begin();
  EXPECT_FALSE(f.gate.wait(next, -5ms));
  // The clock now stands at the int64 maximum. The -5 ms becomes 0, the deadline equals the
  // present time, and no second block is made.
  EXPECT_EQ(f.blocks.size(), 1u);
}

TEST(ConnectionStateTest, WaitForStaleOrInactiveGenerationAnswersFalseAtOnce) {
  FakeTimeGate f;
  const auto old = f.gate.begin();
  f.gate.begin();
  EXPECT_FALSE(f.gate.wait(old, 20s));
  ASSERT_TRUE(f.gate.retire_current());
  // The two `begin` calls gave 1 and 2 and the retirement moved on to 3, which is `old + 2`.
  EXPECT_FALSE(f.gate.wait(old + 2, 20s));  // current but never begun
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_EQ(f.clock.monotonic_ms(), 0);
}

TEST(ConnectionStateTest, WaitSeesFlagsArrivingWhileItBlocks) {
  base::FakeClock clock;
  // The block is built before the gate and the generation exist, so it captures these variables by
  // reference; both must be filled in before `wait` runs.
  ConnectionState* gate_ptr = nullptr;
  std::uint64_t generation = 0;
  int blocks = 0;
  ConnectionState gate(ConnectionState::Timing{
      .clock = &clock,
      .block = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds) {
        // The page answers while the wait is blocked: release the lock as a real wait would.
        ++blocks;
        // `signal` takes this same mutex, which is not recursive, so it has to be free during the
        // call.
        lock.unlock();
        // One flag arrives per block. After the first, `wait` finds only `kConfirmed` set and
        // blocks again; after the second it finds both and returns true. The fake clock does not
        // move here, so the deadline plays no part.
        gate_ptr->signal(generation, blocks == 1 ? Flag::kConfirmed : Flag::kPresented);
        lock.lock();
        (void)cv;
      }});
  gate_ptr = &gate;
  generation = gate.begin();
  EXPECT_TRUE(gate.wait(generation, 20s));
  EXPECT_EQ(blocks, 2);
  EXPECT_TRUE(gate.is_active(generation));
}

// The waiter blocks on the real condition variable with a bound far beyond the test's own
// time-out, so only a notification can end it in time.
class WakeTest : public ::testing::TestWithParam<int> {};

TEST_P(WakeTest, NewerAttemptCancelOrRetireWakesAWaiter) {
  std::promise<void> blocked;
  bool announced = false;
  ConnectionState gate(ConnectionState::Timing{
      .clock = nullptr,
      .block = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds at_most) {
        // The waiter may block more than once, and setting a promise twice throws, so only the
        // first block announces itself. A plain bool is enough because just the waiter's thread
        // uses it.
        if (!announced) {
          announced = true;
          // The waiter still holds the mutex here. The main thread may go on at once, but its
          // event cannot take the lock until `wait_for` releases it, so the notification cannot
          // come too early and be lost.
          blocked.set_value();
        }
        cv.wait_for(lock, at_most);
      }});
  const auto generation = gate.begin();
  auto waiter = std::async(std::launch::async, [&] { return gate.wait(generation, 1h); });
  // Without this the event could run before the waiter's first check, and the test would pass
  // without any wake-up.
  blocked.get_future().wait();
  switch (GetParam()) {
    case 0:
      gate.begin();
      break;
    case 1:
      ASSERT_TRUE(gate.cancel_owned(generation));
      break;
    case 2:
      ASSERT_TRUE(gate.retire_current());
      break;
    case 3:
      ASSERT_TRUE(gate.give_up(generation));
      break;
  }
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

// Names are looked up by parameter value, so the table's order must follow the `switch` above, and
// a value added to the suite needs an entry here.
std::string event_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"Begin", "CancelOwned", "RetireCurrent", "GiveUp"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Events, WakeTest, ::testing::Values(0, 1, 2, 3), event_name);

// Giving up on an unreachable console ends the current, active attempt as a time-out would (it
// stays current, no longer active); it touches neither a stale nor a confirmed attempt.
TEST(ConnectionStateTest, GiveUpEndsOnlyTheCurrentUnconfirmedAttempt) {
  ConnectionState gate;
  const auto stale = gate.begin();
  const auto current = gate.begin();
  EXPECT_FALSE(gate.give_up(stale));
  EXPECT_TRUE(gate.is_active(current));
  EXPECT_TRUE(gate.give_up(current));
  EXPECT_TRUE(gate.owns(current));
  EXPECT_FALSE(gate.is_active(current));
  EXPECT_FALSE(gate.give_up(current));  // no longer active

  const auto confirmed = gate.begin();
  ASSERT_TRUE(gate.signal(confirmed, Flag::kConfirmed));
  EXPECT_FALSE(gate.give_up(confirmed));
  EXPECT_TRUE(gate.is_active(confirmed));

  const auto presented = gate.begin();
  ASSERT_TRUE(gate.signal(presented, Flag::kPresented));
  EXPECT_TRUE(gate.give_up(presented));  // the access was never confirmed
  // The generations so far are 1 to 4, so this `begin` makes 5, which is `presented + 1`. That
  // attempt is current, active and unconfirmed, which leaves the broken lock as the only ground
  // for the refusal below.
  break_lock(gate, gate.begin());
  EXPECT_FALSE(gate.give_up(presented + 1));
}

TEST(ConnectionStateTest, SignalsWakeAWaiterThatThenSucceeds) {
  ConnectionState gate;
  const auto generation = gate.begin();
  // The signals may come before or after the waiter blocks. Flags set early are found on its first
  // pass, and later ones notify it, so both orders must succeed.
  auto waiter = std::async(std::launch::async, [&] { return gate.wait(generation, 1h); });
  ASSERT_TRUE(gate.signal(generation, Flag::kConfirmed));
  ASSERT_TRUE(gate.signal(generation, Flag::kPresented));
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(ConnectionStateTest, BeginResetsTheFlags) {
  FakeTimeGate f;
  const auto first = f.gate.begin();
  ASSERT_TRUE(f.gate.signal(first, Flag::kConfirmed));
  ASSERT_TRUE(f.gate.signal(first, Flag::kPresented));
  const auto second = f.gate.begin();
  // Had the flags of the first attempt survived, this zero wait would answer true.
  EXPECT_FALSE(f.gate.wait(second, 0ms));
}

TEST(ConnectionStateTest, CancelOwnedEndsOnlyTheCurrentActiveAttempt) {
  ConnectionState gate;
  const auto old = gate.begin();
  const auto current = gate.begin();
  EXPECT_FALSE(gate.cancel_owned(old));
  EXPECT_TRUE(gate.is_active(current));
  // The returned number is the generation after the cancelled one: 2 becomes 3. That one is owned
  // but inactive, so cancelling it as well finds nothing to end.
  EXPECT_EQ(gate.cancel_owned(current), current + 1);
  EXPECT_TRUE(gate.owns(current + 1));
  EXPECT_FALSE(gate.is_active(current + 1));
  EXPECT_FALSE(gate.cancel_owned(current + 1));  // nothing active to cancel
}

TEST(ConnectionStateTest, RetireCurrentMovesOnEvenWithoutAConnection) {
  ConnectionState gate;
  // Each call moves the number, 0 to 1 and then to 2, though no attempt was begun. The `begin`
  // further down gives 3 and the last retirement 4.
  EXPECT_EQ(gate.retire_current(), 1u);
  EXPECT_EQ(gate.retire_current(), 2u);
  EXPECT_FALSE(gate.is_active(2));
  const auto generation = gate.begin();
  EXPECT_EQ(gate.retire_current(), generation + 1);
}

TEST(ConnectionStateTest, GuardedRunsSkipStaleWork) {
  ConnectionState gate;
  const auto old = gate.begin();
  const auto current = gate.begin();
  int runs = 0;
  EXPECT_FALSE(gate.with_owned(old, [&] { ++runs; }));
  EXPECT_FALSE(gate.with_active(old, [&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(gate.with_owned(current, [&] { ++runs; }));
  // Work that returns a value gives an optional, here holding the count 2, where the void work
  // above gives a plain bool.
  EXPECT_EQ(gate.with_active(current, [&] { return ++runs; }), 2);
}

TEST(ConnectionStateTest, GuardedWorkHoldsTheLock) {
  ConnectionState gate;
  const auto generation = gate.begin();
  // Declared outside the work because a future from `std::async` joins its thread when destroyed.
  // Inside, that join would wait for a `begin` that is itself waiting for the lock this thread
  // holds.
  std::future<std::uint64_t> newer;
  std::atomic<bool> work_done = false;
  gate.with_active(generation, [&] {
    newer = std::async(std::launch::async, [&] {
      const auto next = gate.begin();
      EXPECT_TRUE(work_done.load());  // begin could not pass while the work ran
      return next;
    });
    std::this_thread::sleep_for(20ms);  // give the other thread a chance to try
    // Set as the last act under the lock, so a `begin` that got through any earlier would read
    // false and fail the check above.
    work_done = true;
  });
  EXPECT_EQ(newer.get(), generation + 1);
}

TEST(ConnectionStateTest, BrokenLockAnswersAsStaleButStillBegins) {
  FakeTimeGate f;
  const auto generation = f.gate.begin();
  // Both flags are set before the break so that only the broken state can make `wait` answer false
  // below.
  ASSERT_TRUE(f.gate.signal(generation, Flag::kConfirmed));
  ASSERT_TRUE(f.gate.signal(generation, Flag::kPresented));
  break_lock(f.gate, generation);

  EXPECT_FALSE(f.gate.owns(generation));
  EXPECT_FALSE(f.gate.is_active(generation));
  EXPECT_FALSE(f.gate.signal(generation, Flag::kConfirmed));
  EXPECT_FALSE(f.gate.wait(generation, 20s));
  EXPECT_FALSE(f.gate.with_owned(generation, [] {}));
  EXPECT_FALSE(f.gate.with_active(generation, [] {}));
  EXPECT_FALSE(f.gate.cancel_owned(generation));
  EXPECT_FALSE(f.gate.retire_current());

  const auto next = f.gate.begin();
  // The refused cancel and retirement left the number alone, so the new one is exactly one higher.
  EXPECT_EQ(next, generation + 1);
  EXPECT_FALSE(f.gate.owns(next));
  EXPECT_FALSE(f.gate.is_active(next));
}

TEST(ConnectionStateTest, ThrowingActiveWorkBreaksTheLockToo) {
  ConnectionState gate;
  const auto generation = gate.begin();
  // A different exception type from `break_lock`, on the void branch: whatever the work throws
  // breaks the gate and reaches the caller with its type unchanged.
  EXPECT_THROW(gate.with_active(generation, [] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_FALSE(gate.owns(generation));
}

TEST(ConnectionStateTest, BreakingTheLockEndsARunningWait) {
  std::promise<void> blocked;
  std::atomic<bool> announced = false;
  ConnectionState watched(ConnectionState::Timing{
      .clock = nullptr,
      .block = [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::chrono::milliseconds at_most) {
        // The exchange makes the announcement happen once, however often the waiter blocks.
        if (!announced.exchange(true)) blocked.set_value();
        cv.wait_for(lock, at_most);
      }});
  const auto watched_generation = watched.begin();
  auto waiter =
      std::async(std::launch::async, [&] { return watched.wait(watched_generation, 1h); });
  blocked.get_future().wait();
  // Neither the generation nor the flags change here. The waiter leaves because breaking the lock
  // notifies it and `wait` tests the broken state after each block.
  break_lock(watched, watched_generation);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

}  // namespace
}  // namespace veldro
