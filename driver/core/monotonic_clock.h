// A monotonic instant to the nanosecond and the clock that gives it, injected where expiry is
// decided so that tests set the time exactly.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>

namespace qor::core {

struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000
  auto operator<=>(const MonotonicInstant&) const = default;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
};

// The system's steady clock.
class SteadyMonotonicClock final : public MonotonicClock {
 public:
  MonotonicInstant now() const override;
};

// A clock that stands still until told to move. Thread-safe.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  explicit FakeMonotonicClock(MonotonicInstant start = {}) : now_(start) {}
  MonotonicInstant now() const override;
  void set(MonotonicInstant instant);

 private:
  mutable std::mutex mutex_;
  MonotonicInstant now_;
};

}  // namespace qor::core
