// Desktop test of the notch on real GTK windows and GDK monitors under a private Xvfb display,
// where no camera cutout exists: the setup panel is placed at the top centre of the screen, at
// once and through the spring on its own thread with the real clock.
#include "platform/webview/gtk/gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/webview/app.h"
#include "platform/webview/gtk/test_loop.h"
#include "src/access/connection_state.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"

namespace veldro::notch {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::spin_until;

class NotchGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto launch = wv::gtk::make_backend({"test.veldro.notch", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    wv::WindowSettings main;
    main.label = kMainLabel;
    main.title = "VeldroBot";
    main.inner_size = {256, 32};
    main.resizable = false;
    main.transparent = true;
    main.decorations = false;
    main.focus = false;
    main.webview.url = "about:blank";
    main.webview.transparent = true;
    wv::AppContext context;
    context.package.identifier = "test.veldro.notch";
    context.windows.push_back(main);
    state_ = std::make_shared<MorphState>();
    wv::Builder builder;
    builder.manage(state_).manage(std::make_shared<ConnectionState>());
    auto app = builder.build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }

  void TearDown() override {
    if (!app_) return;
    for (auto& window : app_->windows()) (void)window.destroy();
    spin_until([] { return false; }, 50ms);
  }

  bool placed_at(const wv::Window& window, wv::PhysicalPosition position, wv::PhysicalSize size) {
    return spin_until([&] {
      return window.outer_position().value_or(wv::PhysicalPosition{-1, -1}) == position &&
             window.inner_size().value_or(wv::PhysicalSize{}) == size;
    });
  }

  std::shared_ptr<MorphState> state_;
  std::optional<wv::App> app_;
};

TEST_F(NotchGtkTest, TheSetupPanelSitsAtTheTopCentreOfTheScreen) {
  auto main = app_->window(kMainLabel);
  ASSERT_TRUE(main);
  ASSERT_TRUE(configure_overlay(*main));
  auto reading = state_->display.get();
  ASSERT_TRUE(reading.has_value());
  EXPECT_FALSE(reading->cutout.has_value());  // no camera housing on a desktop display
  EXPECT_EQ(reading->frame.x, 0);
  EXPECT_EQ(reading->frame.y, 0);
  const double width = reading->frame.width;
  const auto x = [&](double w) { return static_cast<int>((width - w) / 2); };

  ASSERT_TRUE(resize(*main, true, true));
  EXPECT_TRUE(placed_at(*main, {x(656), 0}, {656, 274}))
      << main->outer_position()->x << "," << main->outer_position()->y << " "
      << main->inner_size()->width << "x" << main->inner_size()->height;

  // Collapsing through the spring: frames from the animation thread land on the main loop.
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(spin_until([&] { return main->is_visible().value_or(false); }));
  ASSERT_TRUE(resize_setup(*main, false, true));
  // Sizes are whole pixels here, so the window can look done a frame before the springs rest.
  EXPECT_TRUE(spin_until([&] {
    auto springs = state_->springs.get();
    return springs && springs->width.at_rest() && springs->height.at_rest();
  }));
  EXPECT_TRUE(placed_at(*main, {x(256), 0}, {256, 32}))
      << main->outer_position()->x << "," << main->outer_position()->y << " "
      << main->inner_size()->width << "x" << main->inner_size()->height;
  EXPECT_EQ(state_->springs.get()->width.value(), 256);
}

// Two monitors cannot be made under Xvfb (it has one RandR output, and GDK skips monitors
// without one), so the notch's own watch is driven by the signal GTK raises when a window's
// scale changes, as it does when the window arrives on a monitor of another scale.
TEST_F(NotchGtkTest, AScaleChangeOfTheNotchWindowRefreshesItsReading) {
  auto gate = app_->state<ConnectionState>();
  ASSERT_TRUE(build_notch(
      *app_, "", [](const wv::WebView&, std::string_view) { return true; }, gate->begin()));
  auto notch = app_->window(kNotchLabel);
  ASSERT_TRUE(notch);
  ASSERT_TRUE(spin_until([&] { return state_->display.get().has_value(); }));
  const DisplayInfo real = *state_->display.get();
  const DisplayInfo stale{{0, 0, 100, 100}, std::nullopt};
  state_->display.set(stale);

  g_object_notify(G_OBJECT(notch->native_handle()), "scale-factor");
  EXPECT_TRUE(spin_until([&] { return state_->display.get() == real; }));
}

}  // namespace
}  // namespace veldro::notch
