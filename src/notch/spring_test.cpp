// Tests of the notch spring: constants, substeps, bounds, the rest rule and retargeting.
#include "src/notch/spring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace veldro::notch {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The same integration written out plainly, to compare against.
struct Reference {
  // It leaves out the early returns, the cut of dt and the snap at rest, so it matches
  // Spring::step only for motion still far from rest.
  double value, target, velocity, min, max;
  void substeps(int n, double s) {
    for (int i = 0; i < n; ++i) {
      velocity += s * ((target - value) * kSpringStiffness - velocity * kSpringDamping);
      const double x = value + s * velocity;
      value = std::clamp(x, min, max);
      if (value != x) velocity = 0;
    }
  }
};

// Recomputes the literals from a period of 0.26 s and a ratio of 0.86, so editing one of the
// constants alone fails here.
TEST(Spring, ConstantsAreTheDampedSpringOfRatio086) {
  const double stiffness = std::pow(2 * std::numbers::pi / 0.26, 2);
  EXPECT_NEAR(kSpringStiffness, stiffness, 1e-9);
  EXPECT_NEAR(kSpringDamping, 2 * 0.86 * std::sqrt(kSpringStiffness), 1e-9);
  EXPECT_DOUBLE_EQ(kSpringSubstep, 1.0 / 240);
}

TEST(Spring, StepsInSubstepsOfAtMostOne240th) {
  struct Case {
    double dt;
    int n;  // substeps taken
  };
  // 0.016 s holds 3.84 substeps and 0.01 s holds 2.4, so they round up to 4 and 3; 0.05 s is the
  // longest step and takes the full 12.
  const Case cases[] = {{0.016, 4}, {0.001, 1}, {1.0 / 240, 1}, {0.01, 3}, {0.05, 12}};
  for (const auto& c : cases) {
    Spring spring(100, 1, 800);
    spring.retarget(600);
    spring.step(c.dt);
    Reference ref{100, 600, 0, 1, 800};
    ref.substeps(c.n, c.dt / c.n);
    EXPECT_DOUBLE_EQ(spring.value(), ref.value) << c.dt;
    EXPECT_DOUBLE_EQ(spring.velocity(), ref.velocity) << c.dt;
  }
}

TEST(Spring, ALongGapIsSteppedAsFiveHundredths) {
  Spring late(100, 1, 800);
  late.retarget(600);
  late.step(1.0);
  Spring capped(100, 1, 800);
  capped.retarget(600);
  capped.step(0.05);
  EXPECT_EQ(late.value(), capped.value());
  EXPECT_EQ(late.velocity(), capped.velocity());
  // A full second would have brought the value close to 600, so one still below 400 shows that the
  // surplus time was dropped.
  EXPECT_LT(late.value(), 400);  // far from the end: no jump
}

TEST(Spring, IgnoresUselessSteps) {
  // Infinity is refused like NaN instead of being cut to 0.05 s, so the spring stays at 100
  // although it has a target to move to.
  for (double dt : {0.0, -0.016, kNaN, kInf}) {
    Spring spring(100, 1, 800);
    spring.retarget(600);
    spring.step(dt);
    EXPECT_EQ(spring.value(), 100) << dt;
    EXPECT_EQ(spring.velocity(), 0) << dt;
  }
  Spring resting(300, 1, 800);
  resting.step(0.016);
  EXPECT_TRUE(resting.at_rest());
  EXPECT_EQ(resting.value(), 300);
}

TEST(Spring, ClampAtABoundZeroesTheVelocity) {
  // A spring aimed at its upper bound overshoots and is held at the bound with no speed.
  Spring spring(1, 1, 620);
  spring.retarget(620);
  bool clamped = false;
  // 200 steps of 16 ms allow 3.2 s; the limit keeps a spring that never rests from hanging the
  // test.
  for (int i = 0; i < 200 && !spring.at_rest(); ++i) {
    spring.step(0.016);
    EXPECT_GE(spring.value(), 1);
    EXPECT_LE(spring.value(), 620);
    if (spring.value() == 620) {
      EXPECT_EQ(spring.velocity(), 0);
      clamped = true;
    }
  }
  EXPECT_TRUE(clamped);
  EXPECT_TRUE(spring.at_rest());
}

TEST(Spring, SnapsToTheTargetWhenCloseAndSlow) {
  struct Case {
    double value, target;
    bool snaps;
  };
  // One substep from rest moves by s² × stiffness × distance, far below the speed limit.
  const Case cases[] = {
      {100, 100.75, true}, {100.5, 100, true}, {100, 100.76, false}, {100, 90, false}};
  for (const auto& c : cases) {
    Spring spring(c.value, 1, 800);
    spring.retarget(c.target);
    spring.step(0.001);
    if (c.snaps) {
      EXPECT_EQ(spring.value(), c.target);
      EXPECT_EQ(spring.velocity(), 0);
      EXPECT_TRUE(spring.at_rest());
    } else {
      EXPECT_NE(spring.value(), c.target);
    }
  }
}

TEST(Spring, RetargetKeepsValueAndVelocity) {
  Spring spring(100, 1, 800);
  spring.retarget(600);
  spring.step(0.05);
  spring.step(0.05);
  const double value = spring.value();
  const double velocity = spring.velocity();
  // Above the rest speed of 15, so the retargeting below acts on a spring truly in motion.
  ASSERT_GT(velocity, 15);
  spring.retarget(200);
  EXPECT_EQ(spring.value(), value);
  EXPECT_EQ(spring.velocity(), velocity);
  EXPECT_EQ(spring.target(), 200);
  spring.retarget(kNaN);
  EXPECT_EQ(spring.target(), 200);
  spring.retarget(5000);
  EXPECT_EQ(spring.target(), 800);
  spring.retarget(-5);
  EXPECT_EQ(spring.target(), 1);
}

TEST(Spring, JumpSetsValueAndTargetAndStops) {
  Spring spring(100, 1, 800);
  spring.retarget(600);
  spring.step(0.05);
  spring.jump(256);
  EXPECT_EQ(spring.value(), 256);
  EXPECT_EQ(spring.target(), 256);
  EXPECT_EQ(spring.velocity(), 0);
  spring.jump(9000);
  EXPECT_EQ(spring.value(), 800);
  spring.retarget(300);
  // The value is on its way from 800 to 300 here, so the jump below must take the target and not
  // the present value.
  spring.step(0.05);
  spring.jump(kNaN);  // a non-finite jump lands on the target
  EXPECT_EQ(spring.value(), 300);
  EXPECT_EQ(spring.velocity(), 0);
}

TEST(Spring, SettlesOnItsTargetWithinTheBounds) {
  Spring spring(96, 1, 800);
  spring.retarget(656);
  int frames = 0;
  while (!spring.at_rest() && frames < 1000) {
    spring.step(0.016);
    ++frames;
  }
  EXPECT_TRUE(spring.at_rest());
  EXPECT_EQ(spring.value(), 656);
  // 60 frames of 16 ms are 0.96 s.
  EXPECT_LT(frames, 60);
}

}  // namespace
}  // namespace veldro::notch
