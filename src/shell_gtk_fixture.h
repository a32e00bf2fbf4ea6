// The real application over the GTK backend for the desktop tests of the embedded pages: the
// generated context, command bodies that record (and may answer) what reaches them, and every
// window closed after the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "src/app.h"
#include "src/context/context.h"
#include "src/shell_fixture.h"

namespace veldro::testing_shell {

class GtkAppTest : public ::testing::Test {
 protected:
  // Builds the application; `bodies_` may be given its answers first.
  void start(const std::string& application_id) {
    auto launch = platform::webview::gtk::make_backend({application_id, false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    StartOptions options;
    options.services.bodies = bodies_;
    options.notices = notices_;
    startup_ = std::make_unique<Startup>(std::move(options));
    auto app = startup_->build(context::build(), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }

  void TearDown() override {
    if (!app_) return;
    for (auto& window : app_->windows()) (void)window.destroy();
    platform::webview::gtk::session::spin_for(std::chrono::milliseconds(50));
  }

  std::shared_ptr<RecordingBodies> bodies_ = std::make_shared<RecordingBodies>();
  // The system's notice centre; none: the desktop's notification server.
  std::shared_ptr<platform::NoticeCenter> notices_;
  std::unique_ptr<Startup> startup_;
  std::optional<platform::webview::App> app_;
};

}  // namespace veldro::testing_shell
