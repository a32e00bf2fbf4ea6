// The connection flow on real GTK windows under a private Xvfb display, with the generated
// context and its embedded pages: the notch window appears with the workspace page, and without
// the page's signals the connection ends in the time-out sentence and its undo. The 20-second
// wait runs on a fake clock that a short real pause moves on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/app.h"
#include "src/connection.h"
#include "src/context/context.h"
#include "src/workspace_policy.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"
#include "testing/loopback_server.h"

namespace veldro::connection {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::find_web_view;
using platform::webview::gtk::session::spin_until;

class ConnectionGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wv::AppContext context = context::build();
    auto launch = wv::gtk::make_backend({context.package.identifier, false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    StartOptions options;
    options.services.opener = std::make_shared<platform::FakeOpener>();
    options.secrets = secrets_;
    // The confirmation wait runs on a fake clock: it waits briefly on the gate until the test
    // lets the whole time asked pass at once.
    options.connection_timing.clock = &wait_clock_;
    options.connection_timing.block = [this](std::condition_variable& changed,
                                             std::unique_lock<std::mutex>& lock,
                                             std::chrono::milliseconds at_most) {
      waited_ = true;
      if (expire_.load()) {
        wait_clock_.advance(at_most.count());
        return;
      }
      changed.wait_for(lock, 20ms);
    };
    startup_ = std::make_unique<Startup>(std::move(options));
    auto app = startup_->build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }

  void TearDown() override {
    if (!app_) return;
    for (auto& window : app_->windows()) (void)window.destroy();
    spin_until([] { return false; }, 50ms);
    // Commands the page started may still wait (on the notification server, say): they end here,
    // not on their own after the case, when what they use is already going away.
    app_->shutdown();
  }

  std::optional<std::string> notch_title() {
    auto notch = app_->window("notch");
    if (!notch) return std::nullopt;
    WebKitWebView* view = find_web_view(GTK_WIDGET(notch->native_handle()));
    if (!view || !webkit_web_view_get_title(view)) return std::nullopt;
    return std::string(webkit_web_view_get_title(view));
  }

  // The undo shows the setup panel by a task it posts to the main loop before open_console
  // answers: after the answer, the panel is shown once the loop has run that task.
  bool main_shown() const {
    auto main = app_->window("main");
    return main && main->is_visible().value_or(false);
  }

  base::FakeClock wait_clock_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  fixtures::FakeConsole console_;
  std::atomic<bool> waited_{false};
  std::atomic<bool> expire_{false};
  std::unique_ptr<Startup> startup_;
  std::optional<wv::App> app_;
};

TEST_F(ConnectionGtkTest, TheNotchShowsTheWorkspacePageAndWithoutSignalsTheConnectionIsUndone) {
  Services services;
  services.secrets = secrets_;
  std::optional<wv::Reply> reply;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    reply = open_console(*app_, services,
                         OpenConsoleArgs{console_.address(), "acme-access-0123", {}, {}});
    done = true;
  });

  // While the connection waits: the notch window holds the embedded workspace page.
  EXPECT_TRUE(spin_until([&] { return notch_title() == "VeldroBot · Ruvo" || done.load(); }, 90s));
  EXPECT_EQ(notch_title(), "VeldroBot · Ruvo");
  auto page = app_->webview("notch");
  EXPECT_TRUE(page && workspace_policy::local_document("notch", "notch", page->url().value_or("")));
  EXPECT_TRUE(app_->window("main")->is_visible().value_or(false));
  EXPECT_FALSE(done.load());

  expire_ = true;  // the page never confirms: the 20 seconds pass
  EXPECT_TRUE(spin_until([&] { return done.load(); }, 60s));
  worker.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, wv::Reply(std::unexpected(std::string(kNotConfirmedInTime))));
  EXPECT_TRUE(waited_.load());
  EXPECT_TRUE(spin_until([&] { return !app_->window("notch"); }));
  EXPECT_TRUE(spin_until([&] { return main_shown(); }));
  auto workspace = app_->state<WorkspaceState>();
  std::lock_guard lock(workspace->mutex);
  EXPECT_FALSE(workspace->binding);
}

// A console that refuses the connection: the workspace page's first request finds so and the
// attempt ends then, with the time-out sentence and its undo, though the confirmation wait (on
// the fake clock, which nothing moves here) never runs out.
TEST_F(ConnectionGtkTest, ARefusingConsoleEndsTheAttemptWithoutWaitingOutItsTime) {
  const std::string address = fixtures::refusing_url();

  Services services;
  services.secrets = secrets_;
  std::optional<wv::Reply> reply;
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> took_ms{0};
  std::thread worker([&] {
    reply = open_console(*app_, services, OpenConsoleArgs{address, "acme-access-0123", false, {}});
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    done = true;
  });
  EXPECT_TRUE(spin_until([&] { return done.load(); }, 60s));
  worker.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, wv::Reply(std::unexpected(std::string(kNotConfirmedInTime))));
  EXPECT_FALSE(expire_.load());
  std::printf("open_console with a refusing console answered after %lld ms\n",
              static_cast<long long>(took_ms.load()));
  EXPECT_TRUE(spin_until([&] { return !app_->window("notch"); }));
  EXPECT_TRUE(spin_until([&] { return main_shown(); }));
}

}  // namespace
}  // namespace veldro::connection
