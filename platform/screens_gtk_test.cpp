// The GDK screens of a real display: a private Xvfb one (see test_session.h).
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "platform/screens.h"

namespace platform {
namespace {

TEST(GdkScreens, ReadAnOpenDisplayAsScreensWithoutACameraHousing) {
  ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "the session's display did not open";
  auto screens = make_gdk_screens();
  const auto list = screens->screens();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().frame.x, 0);
  EXPECT_EQ(list.front().frame.y, 0);
  // The session's screen is 1280 x 800.
  EXPECT_EQ(list.front().frame.width, 1280);
  EXPECT_EQ(list.front().frame.height, 800);
  EXPECT_FALSE(list.front().auxiliary_top_left.has_value());
  EXPECT_FALSE(list.front().auxiliary_top_right.has_value());
  EXPECT_EQ(list.front().safe_area_top, 0);
  // The primary's native top-left corner is its screen top-left corner.
  const ScreenRect top_strip{0, list.front().frame.height - 40, 200, 40};
  const ScreenRect native = screens->to_native(top_strip);
  GdkRectangle primary{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  gdk_monitor_get_geometry(monitor, &primary);
  EXPECT_EQ(native.x, primary.x);
  EXPECT_EQ(native.y, primary.y);
  const ScreenRect r{10, 20, 300, 40};
  EXPECT_EQ(screens->to_native(screens->from_native(r)), r);
}

}  // namespace
}  // namespace platform
