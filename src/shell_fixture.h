// A running application over the in-memory backend for the shell's tests: the test context
// ("main" as the generated context makes it and the 22 command grants), fakes for the opener,
// the global shortcut, the screens and the clock, and helpers to call commands as a page would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "platform/notices.h"
#include "platform/opener.h"
#include "platform/screens.h"
#include "platform/webview/app.h"
#include "platform/webview/headless/headless.h"
#include "src/app.h"

namespace veldro::testing_shell {

using platform::webview::App;
using platform::webview::Reply;
using platform::webview::headless::Headless;
using platform::webview::headless::Op;

// The context of the tests: "main" hidden, unfocused and frameless at 360 x 106, and the grants
// of the generated context.
platform::webview::AppContext test_context(bool with_main = true);

// Bodies of other parts that record what reached them and on which thread.
class RecordingBodies final : public CommandBodies {
 public:
  struct Call {
    std::string command;
    CommandArgs args;
    std::thread::id thread;
  };
  std::vector<Call> calls() const;
  // The reply of every call; none: "done". Set before the application starts.
  std::function<Reply(const std::string& command, const CommandArgs& args)> answer;

  Reply open_console(const App&, const OpenConsoleArgs& a) override {
    return note("open_console", a);
  }
  Reply cancel_connection(const App&) override { return note("cancel_connection", NoArgs{}); }
  Reply access_saved(const App&, const AddressArgs& a) override { return note("access_saved", a); }
  Reply forget_access(const App&, const AddressArgs& a) override {
    return note("forget_access", a);
  }
  Reply link_device(const App&, const LinkDeviceArgs& a) override { return note("link_device", a); }
  Reply desktop_pair_pending(const App&, const WebView&, const PresentationArgs& a) override {
    return note("desktop_pair_pending", a);
  }
  Reply desktop_consent(const App&, const WebView&, const DesktopConsentArgs& a) override {
    return note("desktop_consent", a);
  }
  Reply desktop_permission_status(const App&, const WebView&, const PresentationArgs& a) override {
    return note("desktop_permission_status", a);
  }
  Reply desktop_permissions(const App&, const WebView&, const DesktopPermissionsArgs& a) override {
    return note("desktop_permissions", a);
  }
  Reply desktop_return(const App&, const WebView&, const PresentationArgs& a) override {
    return note("desktop_return", a);
  }
  Reply workspace_handshake(const App&, const WebView&, const HandshakeArgs& a) override {
    return note("workspace_handshake", a);
  }
  Reply workspace_request(const App&, const WebView&, const WorkspaceRequestArgs& a) override {
    return note("workspace_request", a);
  }
  Reply workspace_save(const App&, const WebView&, const WorkspaceSaveArgs& a) override {
    return note("workspace_save", a);
  }
  Reply workspace_share(const App&, const WebView&, const WorkspaceShareArgs& a) override {
    return note("workspace_share", a);
  }
  Reply workspace_notify(const App&, const WebView&, const WorkspaceNotifyArgs& a) override {
    return note("workspace_notify", a);
  }
  Reply workspace_notifications(const App&, const WebView&,
                                const WorkspaceNotificationsArgs& a) override {
    return note("workspace_notifications", a);
  }

 private:
  Reply note(std::string command, CommandArgs args);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adjusts the options before the application is built.
  virtual void configure(StartOptions&) {}
  virtual bool with_main() const { return true; }

  App& app() { return *app_; }
  Headless& backend() { return *headless_; }
  notch::MorphState& morph() { return *app_->state<notch::MorphState>(); }
  desktop::Surface& surface() { return *app_->state<desktop::Surface>(); }
  NotificationState& notices() { return *app_->state<NotificationState>(); }
  const std::filesystem::path& data_home() const { return data_home_; }
  // The application's local data folder (not created).
  std::filesystem::path data_dir() const;

  // Calls `command` from web view `label` as its page would and waits for the reply.
  std::optional<Reply> call(std::string_view label, std::string command,
                            base::json::Value payload = base::json::Value::object());

  // Creates the connected notch's window "notch" (hidden) with its page loaded.
  platform::webview::Window open_notch();
  // Shows the consent view inside "notch" as presentation `presentation`.
  platform::webview::WebView open_consent(std::uint64_t presentation);
  // Whether `label`'s window is shown, per the backend.
  bool shown(std::string_view label) const;

  std::shared_ptr<platform::FakeOpener> opener_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<FakeShortcutService> shortcuts_ = std::make_shared<FakeShortcutService>();
  std::shared_ptr<RecordingBodies> bodies_ = std::make_shared<RecordingBodies>();
  std::shared_ptr<platform::FakeScreens> screens_;
  std::shared_ptr<platform::FakeNoticeCenter> notice_centre_ =
      std::make_shared<platform::FakeNoticeCenter>();
  base::FakeClock clock_;

  std::shared_ptr<Headless> headless_;
  std::unique_ptr<Startup> startup_;
  std::optional<App> app_;
  std::string build_error_;

 private:
  std::filesystem::path data_home_;
  std::optional<std::string> saved_xdg_;
};

}  // namespace veldro::testing_shell
