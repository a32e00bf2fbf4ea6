// Desktop test of the built workspace page in a real WebKitGTK notch window under a private Xvfb
// display: with the connection's properties injected, it hand-shakes over the framework's command
// bridge, reads the console's JSON replies, and each of its window-bridge navigations reaches the
// notch's navigation guard, none lost to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/origin.h"
#include "src/app.h"
#include "src/connection.h"
#include "src/context/context.h"
#include "src/notch/window.h"
#include "src/shell_gtk_fixture.h"
#include "src/workspace_bridge.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::spin_for;
using platform::webview::gtk::session::spin_until;

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
constexpr const char* kWorker = "wk-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kWindowRoutes = "https://console.example.com/__veldro-window__/";

// The properties the connection injects before the page's own scripts, built as it builds them.
std::string init_script() {
  return connection::script_head(kNonce) +
         connection::workspace_address_statement("\"https://console.example.com/#/wimble-notch\"") +
         connection::initial_access_statement("\"native-owned-access\"");
}

base::json::Value parse(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : base::json::Value(nullptr);
}

// A console reply as the workspace bridge gives it: the body in the transport's byte form.
wv::Reply reply(int status, const std::string& body) {
  return wv::json_text_with_bytes(workspace::reply_json(
      workspace::Response{static_cast<std::uint16_t>(status), "application/json", body}));
}

class WorkspacePageGtkTest : public testing_shell::GtkAppTest {
 protected:
  void SetUp() override {
    bodies_->answer = [](const std::string& command, const CommandArgs& args) -> wv::Reply {
      if (command == "workspace_handshake") {
        return parse(std::string(R"({"protocol":3,"ui_version":"0.1.21",)") +
                     R"("origin":"https://console.example.com/","nonce":")" + kNonce +
                     R"(","share_supported":true,"notifications_supported":true})");
      }
      if (command == "workspace_notifications") {
        return parse(R"({"supported":true,"enabled":false,"authorization":"authorized"})");
      }
      if (command != "workspace_request") return base::json::Value(nullptr);
      const auto& path = std::get<WorkspaceRequestArgs>(args).path;
      if (path == "/hosted/compatibility") {
        return reply(200, R"({"protocol_version":1,"api_version":"2.4.0",)"
                          R"("client_protocol_min":1,"client_protocol_max":1,)"
                          R"("capabilities":["workspace.http.v1"]})");
      }
      if (path == "/hosted/me") {
        return reply(200, std::string(R"({"role":"worker","subject_id":")") + kWorker +
                              R"(","company_id":"Acme"})");
      }
      if (path == "/hosted/tasks") return reply(200, R"([{"id":"t1","state":"running"}])");
      return reply(404, "{}");
    };
    start("test.veldro.workspace");
  }

  // The window routes the page asked for, in order; the page's own document loads.
  notch::NavigationGuard guard() {
    return [this](const wv::WebView&, std::string_view url) {
      if (url == wv::embedded_url("native-workspace.html#/wimble-notch")) return true;
      std::lock_guard lock(mutex_);
      std::string route(url);
      if (route.starts_with(kWindowRoutes)) route.erase(0, std::string(kWindowRoutes).size());
      routes_.push_back(route);
      return false;
    };
  }

  std::vector<std::string> routes() {
    std::lock_guard lock(mutex_);
    return routes_;
  }

  bool navigated(const std::string& route) {
    return spin_until([&] { return std::ranges::count(routes(), route) > 0; }, 90s);
  }

  std::mutex mutex_;
  std::vector<std::string> routes_;
};

TEST_F(WorkspacePageGtkTest, TheEmbeddedPageConnectsAndEveryNavigationReachesTheGuard) {
  ASSERT_TRUE(notch::build_notch(*app_, init_script(), guard(), 1));
  // The first layout, then the access confirmed after the console's two answers.
  ASSERT_TRUE(navigated("confirm-access")) << testing::PrintToString(routes());
  EXPECT_EQ(routes().front(), "peek-instant");
  std::vector<std::string> requests;
  for (const auto& call : bodies_->calls()) {
    if (call.command == "workspace_handshake") {
      EXPECT_EQ(std::get<HandshakeArgs>(call.args), (HandshakeArgs{3, "0.1.21"}));
    }
    if (call.command != "workspace_request") continue;
    const auto& args = std::get<WorkspaceRequestArgs>(call.args);
    EXPECT_EQ(args.nonce, kNonce);
    requests.push_back(args.method + " " + args.path);
  }
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /hosted/compatibility");
  EXPECT_EQ(requests[1], "GET /hosted/me");

  // Shown, the notch application's work starts: the heartbeat and the desktop state, each its
  // own navigation.
  auto window = app_->window("notch");
  ASSERT_TRUE(window);
  ASSERT_TRUE(notch::set_visible(*window, true));
  EXPECT_TRUE(navigated(std::string("desktop-status/") + kNonce))
      << testing::PrintToString(routes());
  const std::string heartbeat = std::string("update/") + kNonce + "/";
  EXPECT_TRUE(spin_until(
      [&] {
        return std::ranges::any_of(routes(),
                                   [&](const auto& r) { return r.starts_with(heartbeat); });
      },
      90s))
      << testing::PrintToString(routes());
}

}  // namespace
}  // namespace veldro
