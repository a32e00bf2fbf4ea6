// The application's time in a soak run: the real time run a fixed number of times faster, so the
// flows' waits (link polls, back-offs, consent and lease windows) pass in a fraction of a second,
// with a jump of the local clock on top that the peers do not share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "base/clock.h"

namespace soak {

class SoakClock final : public base::Clock, public base::Sleeper {
 public:
  explicit SoakClock(std::int64_t scale);

  // The local clock: the world's time plus the jump.
  std::int64_t wall_ms() const override;
  std::int64_t monotonic_ms() const override;
  // Sleeps the real share of `ms`.
  bool sleep_for(std::int64_t ms, std::stop_token stop = {}) override;

  // The time the peers keep.
  std::int64_t world_wall_ms() const;
  // The local clock jumps forward by `ms`, wall and monotonic alike.
  void jump(std::int64_t ms);
  // The wall clock is set right again; the monotonic clock keeps its jump, as it never goes back.
  void correct();

  // The real time that `ms` of the application's time takes.
  std::chrono::milliseconds real(std::int64_t ms) const;
  std::int64_t scale() const { return scale_; }

 private:
  std::int64_t elapsed_ms() const;

  std::int64_t scale_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t wall_start_ms_;
  std::atomic<std::int64_t> wall_jump_ms_{0};
  std::atomic<std::int64_t> mono_jump_ms_{0};
};

}  // namespace soak
