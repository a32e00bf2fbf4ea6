// The notch spring: fixed stiffness and damping ratio 0.86, bounded values, a snap at rest.
#include "src/notch/spring.h"

#include <algorithm>
#include <cmath>

namespace veldro::notch {

Spring::Spring(double value, double min, double max) : min_(min), max_(max) {
  // A non-finite start falls back to min, because NaN would pass through std::clamp and spread
  // into the later steps.
  value_ = target_ = clamp(std::isfinite(value) ? value : min);
}

double Spring::clamp(double x) const { return std::clamp(x, min_, max_); }

void Spring::jump(double x) {
  if (std::isfinite(x)) {
    value_ = target_ = clamp(x);
  } else {
    value_ = target_;
  }
  velocity_ = 0;
}

void Spring::retarget(double x) {
  if (std::isfinite(x)) target_ = clamp(x);
}

void Spring::step(double dt) {
  if (!std::isfinite(dt) || dt <= 0) return;
  if (value_ == target_ && velocity_ == 0) return;
  const double h = std::min(dt, kSpringLongestStep);
  // For a dt of 0.016 the quotient is 3.84, so n is 4 and s is 0.004.
  const int n = std::clamp(static_cast<int>(std::ceil(h / kSpringSubstep)), 1, kSpringMaxSubsteps);
  const double s = h / n;
  for (int i = 0; i < n; ++i) {
    const double acceleration = (target_ - value_) * kSpringStiffness - velocity_ * kSpringDamping;
    // The new velocity, not the old one, moves the value below; this order is what makes the
    // integration semi-implicit.
    velocity_ += s * acceleration;
    const double x = value_ + s * velocity_;
    value_ = clamp(x);
    if (value_ != x) velocity_ = 0;
  }
  // Both limits must hold, so a value crossing its target at speed is not stopped there.
  if (std::abs(target_ - value_) <= kSpringRestDistance &&
      std::abs(velocity_) <= kSpringRestSpeed) {
    value_ = clamp(target_);
    velocity_ = 0;
  }
}

}  // namespace veldro::notch
