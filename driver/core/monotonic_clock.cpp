// The steady and fake monotonic clocks.
#include "driver/core/monotonic_clock.h"

#include <chrono>

namespace qor::core {

// Gives the time as whole seconds plus leftover nanoseconds, taken from the steady clock or from a
// value set under a lock.
MonotonicInstant SteadyMonotonicClock::now() const {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // 2'500'000'000 ns becomes 2 s and 500'000'000 ns; keeping nanos below a second makes the
  // member-wise comparison order instants correctly.
  return {static_cast<std::uint64_t>(nanos / 1'000'000'000),
          static_cast<std::uint32_t>(nanos % 1'000'000'000)};
}

MonotonicInstant FakeMonotonicClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeMonotonicClock::set(MonotonicInstant instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

}  // namespace qor::core
