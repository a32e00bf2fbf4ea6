// Tests of platform/screens.h: the one conversion between native and screen coordinates, the
// screen a window is on, the fake's change notices and the GDK screens without a display.
#include "platform/screens.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// A primary 1512 x 982 monitor at native (0, 0) and a 1920 x 1080 one to its right whose top
// is 200 native points lower.
constexpr ScreenRect kPrimaryNative{0, 0, 1512, 982};

TEST(ScreenCoordinates, ConvertsNativeRectanglesAgainstThePrimaryMonitor) {
  struct Case {
    ScreenRect native;
    ScreenRect screen;
  };
  const Case cases[] = {
      {{0, 0, 1512, 982}, {0, 0, 1512, 982}},               // the primary itself
      {{623, 0, 266, 40}, {623, 942, 266, 40}},             // a window at the primary's top
      {{1512, 200, 1920, 1080}, {1512, -298, 1920, 1080}},  // the second monitor, lower
      {{0, 942, 100, 40}, {0, 0, 100, 40}},                 // a window at the primary's bottom
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_from_native(c.native, kPrimaryNative), c.screen);
    EXPECT_EQ(native_from_screen(c.screen, kPrimaryNative), c.native);
  }
}

TEST(ScreenCoordinates, PrimaryAwayFromTheNativeOriginStillStartsAtZero) {
  const ScreenRect primary{1920, 100, 1512, 982};
  EXPECT_EQ(screen_from_native(primary, primary), (ScreenRect{0, 0, 1512, 982}));
  EXPECT_EQ(screen_from_native({0, 0, 1920, 1080}, primary), (ScreenRect{-1920, 2, 1920, 1080}));
}

TEST(ScreenContaining, PicksTheScreenWithTheLargestOverlap) {
  std::vector<Screen> screens(2);
  screens[0].name = "primary";
  screens[0].frame = {0, 0, 1512, 982};
  screens[1].name = "right";
  screens[1].frame = {1512, -298, 1920, 1080};
  EXPECT_EQ(screen_containing(screens, {600, 900, 200, 40})->name, "primary");
  EXPECT_EQ(screen_containing(screens, {1450, 700, 200, 40})->name, "right");
  EXPECT_EQ(screen_containing(screens, {1400, 700, 200, 40})->name, "primary");
  EXPECT_FALSE(screen_containing(screens, {-500, 0, 100, 100}).has_value());
  EXPECT_FALSE(screen_containing({}, {0, 0, 10, 10}).has_value());
}

TEST(FakeScreens, ConvertsAgainstItsPrimaryAndNotifiesLiveWatchers) {
  Screen primary;
  primary.frame = {0, 0, 1512, 982};
  FakeScreens screens({primary}, 100, 50);
  EXPECT_EQ(screens.to_native({623, 942, 266, 40}), (ScreenRect{723, 50, 266, 40}));
  EXPECT_EQ(screens.from_native({723, 50, 266, 40}), (ScreenRect{623, 942, 266, 40}));

  int calls = 0;
  auto watch = screens.watch([&] { ++calls; });
  Screen other = primary;
  other.frame.width = 1920;
  screens.set_screens({other});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(screens.screens().front().frame.width, 1920);
  watch.reset();
  screens.notify();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(screens.watcher_count(), 0u);
}

// Without a display (a test program has none; see screens_gtk_test.cpp for one) the list is
// empty, and coordinates still convert.
TEST(GdkScreens, WithoutADisplayListNothingAndRoundTripCoordinates) {
  auto screens = make_gdk_screens();
  EXPECT_TRUE(screens->screens().empty());
  const ScreenRect r{10, 20, 300, 40};
  EXPECT_EQ(screens->to_native(screens->from_native(r)), r);
  EXPECT_NE(screens->watch([] {}), nullptr);
}

}  // namespace
}  // namespace platform
