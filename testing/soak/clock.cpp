// The soak run's accelerated clock.
#include "testing/soak/clock.h"

#include <algorithm>

namespace soak {

namespace {
// The application's monotonic time starts here, far from zero, like a machine that has run.
constexpr std::int64_t kMonotonicStartMs = 86'400'000;
}  // namespace

// A scale below one is raised to one, so real() has no zero to divide by.
SoakClock::SoakClock(std::int64_t scale)
    : scale_(std::max<std::int64_t>(scale, 1)),
      start_(std::chrono::steady_clock::now()),
      wall_start_ms_(base::real_clock().wall_ms()) {}

std::int64_t SoakClock::elapsed_ms() const {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start_);
  // The real time is cut to whole milliseconds before it is multiplied, so readings move in steps
  // of scale_: at 50, 3.9 real ms read as 150.
  return real.count() * scale_;
}

std::int64_t SoakClock::wall_ms() const {
  return wall_start_ms_ + elapsed_ms() + wall_jump_ms_.load();
}

std::int64_t SoakClock::monotonic_ms() const {
  return kMonotonicStartMs + elapsed_ms() + mono_jump_ms_.load();
}

bool SoakClock::sleep_for(std::int64_t ms, std::stop_token stop) {
  return base::real_sleeper().sleep_for(real(ms).count(), std::move(stop));
}

std::int64_t SoakClock::world_wall_ms() const { return wall_start_ms_ + elapsed_ms(); }

void SoakClock::jump(std::int64_t ms) {
  wall_jump_ms_ += ms;
  mono_jump_ms_ += ms;
}

// Storing zero undoes several jumps at once, however many were added.
void SoakClock::correct() { wall_jump_ms_ = 0; }

std::chrono::milliseconds SoakClock::real(std::int64_t ms) const {
  if (ms <= 0) return std::chrono::milliseconds(0);
  // Rounded up, so a positive wait doesn't shrink to nothing: at scale 50, 101 ms take 3 real ms
  // and 1 ms takes 1.
  return std::chrono::milliseconds((ms + scale_ - 1) / scale_);
}

}  // namespace soak
