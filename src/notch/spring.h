// One animated quantity of the notch's size: a damped spring stepped by semi-implicit Euler.
#pragma once

namespace veldro::notch {

inline constexpr double kSpringStiffness = 584.0002604194887;   // (2π / 0.26)²
inline constexpr double kSpringDamping = 41.5656874167265;      // 2 × 0.86 × √stiffness
inline constexpr double kSpringSubstep = 0.004166666666666667;  // at most 1/240 s
inline constexpr double kSpringLongestStep = 0.05;              // longer gaps are cut to this
inline constexpr int kSpringMaxSubsteps = 12;
inline constexpr double kSpringRestDistance = 0.75;
inline constexpr double kSpringRestSpeed = 15;

class Spring {
 public:
  // Value and target both start at `value` clamped to [min, max]; needs min <= max.
  Spring(double value, double min, double max);

  double value() const { return value_; }
  double target() const { return target_; }
  double velocity() const { return velocity_; }
  double min() const { return min_; }
  double max() const { return max_; }
  bool at_rest() const { return value_ == target_ && velocity_ == 0; }

  // Moves value and target to `x` at once (a non-finite x keeps the target) and stops.
  void jump(double x);
  // Aims at `x` keeping the present value and velocity; a non-finite x changes nothing.
  void retarget(double x);
  // Advances by `dt` seconds (cut to 0.05 s, in substeps of at most 1/240 s).
  void step(double dt);

 private:
  double clamp(double x) const;

  double value_;
  double target_;
  double velocity_ = 0;
  double min_;
  double max_;
};

}  // namespace veldro::notch
