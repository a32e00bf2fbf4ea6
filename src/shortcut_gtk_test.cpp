// Desktop test of the global shortcut as start-up registers it over the GTK backend, under a
// private Xvfb display: a real grab of Alt+Space, a real key press reaching the shell's reaction,
// and another program that holds the combination first.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "src/app.h"
#include "src/notch/morph_state.h"
#include "src/shortcut.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::spin_until;
using wv::gtk::session::OtherClient;
using wv::gtk::session::press_keys;

class ShortcutDesktopTest : public ::testing::Test {
 protected:
  void start() {
    auto launch = wv::gtk::make_backend({"test.veldro.shortcut", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    StartOptions options;
    options.shortcuts = service_;
    startup_ = std::make_unique<Startup>(std::move(options));
    wv::AppContext context;  // no "main": setup registers the shortcut and ends there
    context.package.identifier = "test.veldro.shortcut";
    auto app = startup_->build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }

  std::optional<std::string> recorded() {
    auto registry = app_->state<ShortcutRegistry>();
    std::lock_guard lock(registry->mutex);
    if (!registry->hotkey) return std::nullopt;
    return wv::hotkey_text(*registry->hotkey);
  }

  std::shared_ptr<AppShortcutService> service_ = std::make_shared<AppShortcutService>();
  std::unique_ptr<Startup> startup_;
  std::optional<wv::App> app_;
};

TEST_F(ShortcutDesktopTest, StartUpGrabsAltSpaceAndItsPressesReachTheShell) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(recorded(), "Alt+Space");
  OtherClient other;
  ASSERT_TRUE(other.connected());
  EXPECT_FALSE(other.grab("space")) << "Alt+Space is not grabbed on the X server";

  // In place of the shell's reaction, which needs a connected notch: the events as it gets them.
  std::mutex mutex;
  std::vector<std::pair<std::string, ShortcutState>> events;
  service_->set_handler([&](std::string_view accelerator, ShortcutState state) {
    std::lock_guard lock(mutex);
    events.emplace_back(accelerator, state);
  });
  ASSERT_TRUE(press_keys({"alt+space"}));
  ASSERT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(mutex);
        return !events.empty();
      },
      20s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(
      events,
      (std::vector<std::pair<std::string, ShortcutState>>{{"Alt+Space", ShortcutState::kPressed}}));
}

TEST_F(ShortcutDesktopTest, AKeyPressBringsTheConnectedNotchForward) {
  ASSERT_NO_FATAL_FAILURE(start());
  wv::WindowSettings settings;
  settings.label = "notch";
  settings.visible = false;
  settings.focus = false;
  settings.webview.label = "notch";
  settings.webview.url = "about:blank";
  auto notch = app_->create_window(settings);
  ASSERT_TRUE(notch) << notch.error().text();
  auto morph = app_->state<notch::MorphState>();
  morph->layout.set(notch::Layout{notch::LayoutKind::kPeek});
  morph->connected_notch.store(true);
  ASSERT_FALSE(notch->is_visible().value_or(true));

  ASSERT_TRUE(press_keys({"alt+space"}));
  EXPECT_TRUE(spin_until([&] { return notch->is_visible().value_or(false); }, 20s));
  ASSERT_TRUE(notch->destroy());
}

TEST_F(ShortcutDesktopTest, WithAltSpaceHeldByAnotherProgramStartUpGoesOnWithoutIt) {
  OtherClient other;
  ASSERT_TRUE(other.grab("space"));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(recorded(), std::nullopt);
  EXPECT_FALSE(app_->shortcut_registered(*wv::parse_hotkey("Alt+Space")));
}

}  // namespace
}  // namespace veldro
