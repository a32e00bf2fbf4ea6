// A clock whose monotonic time moves forward by a fixed step every time it is read, for loops that
// wait on real sockets but check their deadlines on an injected clock: each time-out the loop sees
// costs one step, so a two-minute deadline passes after a few short real waits.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace fixtures {

class TickingClock final : public base::Clock {
 public:
  explicit TickingClock(std::int64_t step_ms) : step_ms_(step_ms) {}
  std::int64_t wall_ms() const override { return 1'700'000'000'000 + now_.load(); }
  std::int64_t monotonic_ms() const override {
    if (held_.load()) return now_.load();
    return now_.fetch_add(step_ms_) + step_ms_;
  }
  std::int64_t reads() const { return now_.load() / step_ms_; }

  // While held, time stands still however often it is read: a test holds it until a peer thread
  // has done its part, so a slow machine cannot let the deadline pass first.
  void hold() { held_.store(true); }
  void release() { held_.store(false); }
  // Time that passes at once, as when a peer thread takes that long over its part.
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::int64_t step_ms_;
  std::atomic<bool> held_{false};
  mutable std::atomic<std::int64_t> now_{0};
};

}  // namespace fixtures
