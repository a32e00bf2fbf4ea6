// The connection gate's operations, all under one mutex and one condition variable.
#include "src/access/connection_state.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "src/access/saved_access.h"

namespace veldro {

// Keeps one current connection attempt as a generation number plus flags, all read and changed
// under one mutex. `begin` opens an attempt, `signal` sets its two handshake flags, and `wait`
// sleeps on the condition variable until both are set, the attempt ends or time runs out.
// Operations that take a generation compare it with the stored one first, so a caller holding an
// old number changes nothing. Replacing, cancelling, retiring, giving up or timing out calls
// `AccessKeeper::attempts_changed` after the mutex is released.
struct ConnectionState::Shared {
  explicit Shared(Timing t) : timing(std::move(t)) {}

  Timing timing;
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by `mutex`.
  std::uint64_t generation = 0;
  bool active = false;
  bool confirmed = false;
  bool presented = false;
  bool broken = false;
};

namespace {

// Sliced so that a bound near the duration's limit cannot overflow the clock arithmetic of the
// library's timed wait; the caller loops until its own deadline anyway.
constexpr std::chrono::milliseconds kLongestBlock = std::chrono::hours(1);

void block_on_condition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds at_most) {
  // There is no predicate here: notified, spurious and expired wakes look alike, and `wait` checks
  // its state and deadline again after each.
  cv.wait_for(lock, std::min(at_most, kLongestBlock));
}

}  // namespace

ConnectionState::ConnectionState() : ConnectionState(Timing{}) {}

ConnectionState::ConnectionState(Timing timing) {
  // The clock and the block fall back separately, so a caller may replace just one of them.
  if (timing.clock == nullptr) timing.clock = &base::real_clock();
  if (!timing.block) timing.block = block_on_condition;
  shared_ = std::make_shared<Shared>(std::move(timing));
}

std::uint64_t ConnectionState::begin() {
  Shared& s = *shared_;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    generation = ++s.generation;
    s.active = true;
    s.confirmed = false;
    s.presented = false;
    // Waiters of the replaced attempt wake, find another generation and return false instead of
    // sleeping on to their deadline.
    s.changed.notify_all();
  }
  // The attempt this one replaces has ended: a write to keep its access is noted at once.
  AccessKeeper::attempts_changed();
  return generation;
}

bool ConnectionState::signal(std::uint64_t generation, Flag flag) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.broken || generation != s.generation || !s.active) return false;
  (flag == Flag::kConfirmed ? s.confirmed : s.presented) = true;
  s.changed.notify_all();
  return true;
}

bool ConnectionState::wait(std::uint64_t generation, std::chrono::milliseconds timeout) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.broken) return false;
  const base::Clock& clock = *s.timing.clock;
  const std::int64_t start = clock.monotonic_ms();
  // A negative timeout counts as 0. The test below subtracts instead of adding, so a huge span
  // cannot overflow: with start 1000 and the largest span, the deadline becomes the int64 maximum.
  const std::int64_t span = std::max<std::int64_t>(timeout.count(), 0);
  const std::int64_t deadline = span > std::numeric_limits<std::int64_t>::max() - start
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : start + span;
  while (true) {
    if (generation != s.generation || !s.active) return false;
    // Flags are looked at before the time, so a zero timeout still succeeds when both are already
    // set.
    if (s.confirmed && s.presented) return true;
    const std::int64_t remaining = std::max<std::int64_t>(deadline - clock.monotonic_ms(), 0);
    if (remaining == 0) {
      s.active = false;
      // Released by hand because the call below must run without the mutex; the other operations
      // get this from their inner scope.
      lock.unlock();
      AccessKeeper::attempts_changed();
      return false;
    }
    s.timing.block(s.changed, lock, std::chrono::milliseconds(remaining));
    // Breaking the lock leaves generation and flags alone, so without this test a waiter whose
    // flags are both set would answer true.
    if (s.broken) return false;
  }
}

bool ConnectionState::give_up(std::uint64_t generation) {
  Shared& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    // Only `confirmed` protects an attempt from being given up; `presented` alone does not.
    if (s.broken || generation != s.generation || !s.active || s.confirmed) return false;
    s.active = false;
    s.changed.notify_all();
  }
  AccessKeeper::attempts_changed();
  return true;
}

bool ConnectionState::owns(std::uint64_t generation) const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  return !s.broken && generation == s.generation;
}

bool ConnectionState::is_active(std::uint64_t generation) const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  return !s.broken && generation == s.generation && s.active;
}

bool ConnectionState::held_now() const {
  std::unique_lock lock(shared_->mutex, std::try_to_lock);
  return !lock.owns_lock();
}

std::optional<std::uint64_t> ConnectionState::cancel_owned(std::uint64_t generation) {
  Shared& s = *shared_;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.broken || generation != s.generation || !s.active) return std::nullopt;
    // Moving the number, and not just clearing `active`, makes the cancelled generation stale for
    // `owns` and `with_owned` too.
    next = ++s.generation;
    s.active = false;
    s.changed.notify_all();
  }
  AccessKeeper::attempts_changed();
  return next;
}

std::optional<std::uint64_t> ConnectionState::retire_current() {
  Shared& s = *shared_;
  std::uint64_t next = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.broken) return std::nullopt;
    // No active attempt is needed: on a fresh gate this moves 0 to 1.
    next = ++s.generation;
    s.active = false;
    s.changed.notify_all();
  }
  AccessKeeper::attempts_changed();
  return next;
}

// The templates in the header pass a plain function and a pointer to a callable on their own
// stack. That pointer stays valid because the call finishes, or throws, before this returns.
bool ConnectionState::run_locked_impl(std::uint64_t generation, bool need_active,
                                      void (*call)(void*), void* context) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.broken || generation != s.generation || (need_active && !s.active)) return false;
  try {
    call(context);
  } catch (...) {
    // Whatever the work left half-done is behind this lock: nobody may trust it again.
    s.broken = true;
    s.changed.notify_all();
    throw;
  }
  return true;
}

}  // namespace veldro
