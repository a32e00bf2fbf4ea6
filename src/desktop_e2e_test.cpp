// The desktop bridge from end to end on the in-memory backend: the notch page's desktop-pair
// navigation through the real guard opens the consent view, the page pairs and consents, an
// offered click runs through the real host factory on the fake helper, and the fake relay sees
// the action started, its authority refreshed and its completion; a stop ends it all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>

#include "base/url.h"
#include "platform/webview/command.h"
#include "src/access/connection_state.h"
#include "src/desktop/local_state.h"
#include "src/desktop/surface.h"
#include "src/desktop/test_helper_pin.h"
#include "src/navigation_guard.h"
#include "src/notch/layout.h"
#include "src/shell_fixture.h"
#include "testing/child.h"
#include "testing/fake_qor_driver_trace.h"
#include "testing/fake_relay.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using fixtures::FakeRelay;

constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv";
constexpr std::string_view kOfferId = "dx-00000000000000000000000000000001";

using fixtures::no_child_left;

// The fixture's clock for every wait but the consent view's first-draw bound, which lasts until
// the application ends: the test's page draws first (see show_consent_view), as a real one does.
class DrawsFirst final : public base::Sleeper {
 public:
  explicit DrawsFirst(base::Sleeper& others) : others_(others) {}
  bool sleep_for(std::int64_t ms, std::stop_token stop) override {
    if (ms != desktop::kFirstDrawBoundMs) return others_.sleep_for(ms, std::move(stop));
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return false;
  }

 private:
  base::Sleeper& others_;
};

class DesktopE2eTest : public testing_shell::ShellTest {
 protected:
  void configure(StartOptions& options) override {
    options.sleeper = &draws_first_;
    options.services.bodies = nullptr;
    fs::create_directories(resources() / "desktop");
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, resources() / "desktop" / "qor-driver");
    ::chmod((resources() / "desktop" / "qor-driver").c_str(), 0755);
    desktop::Services services;
    services.resources = [folder = resources()] { return std::optional<fs::path>(folder); };
    services.trust = desktop::pinned_trust(resources() / "desktop" / "qor-driver");
    services.routing = relay_.routing();
    options.desktop = std::move(services);
  }

  void SetUp() override {
    ShellTest::SetUp();
    ASSERT_TRUE(app_) << build_error_;
    script_relay();
    open_connected_notch();
  }
  void TearDown() override {
    // The session's loops hold the application: end them with it.
    if (app_) app_->shutdown();
    ShellTest::TearDown();
    EXPECT_TRUE(no_child_left());
  }

  fs::path resources() const { return dir_.path() / "resources"; }

  void script_relay() {
    const auto now = static_cast<std::uint64_t>(base::real_clock().wall_ms());
    relay_.reply_json("pair", identity_.pair());
    relay_.reply_json("consent", identity_.consent(now - 1'000, now - 1'000 + 3'600'000));
    relay_.reply_json("started", identity_.started(now));
    relay_.reply_json("authority", identity_.fresh(now));
    relay_.reply_json("completed", Value{{"accepted", true}});
    relay_.reply_json("stop", Value{{"stopped", true}});
    // One click, then a long poll the relay holds past every wait of the test.
    fixtures::ScriptedReply held = FakeRelay::json(Value{{"stopped", false}});
    held.delay_before_head = std::chrono::seconds(30);
    relay_.reply_sequence(
        "poll", {FakeRelay::json(Value{
                     {"request", identity_.offer(kOfferId, "click", R"({"x":10,"y":20})", now)},
                     {"stopped", false}}),
                 held});
  }

  // The connected notch as the connection flow leaves it: its navigations go through the guard
  // of a live connection on the relay's origin.
  void open_connected_notch() {
    auto& connection = *app_->state<ConnectionState>();
    const std::uint64_t generation = connection.begin();
    navigation::Context context;
    context.console = *base::Url::parse(std::string(FakeRelay::kAddress) + "/");
    context.nonce = std::string(kNonce);
    context.generation = generation;
    context.owners = window_routes::completed({});
    platform::webview::WindowSettings settings;
    settings.label = "notch";
    settings.visible = false;
    settings.webview.label = "notch";
    settings.webview.url = "native-workspace.html";
    settings.webview.on_navigation = [app = *app_, context](const platform::webview::WebView&,
                                                            std::string_view url) {
      auto state = app.state<ConnectionState>();
      return state && navigation::owned_navigation(app, *state, context, url);
    };
    ASSERT_TRUE(app_->create_window(settings));
    backend().pump();
  }

  std::string route(std::string_view name) const {
    return std::string(FakeRelay::kAddress) + "/__veldro-window__/" + std::string(name) + "/" +
           std::string(kNonce);
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
    return backend().pump_until(done, bound);
  }
  std::optional<platform::webview::Reply> consent_call(std::string name, Value payload) {
    payload["presentation"] = surface().presentation.load();
    return call("desktop-consent", std::move(name), std::move(payload));
  }
  // The consent view is made, its page draws and asks for the height it was given, and the view
  // shows.
  bool show_consent_view() {
    const auto made = [&] {
      auto view = backend().webview_state("desktop-consent");
      return view && view->loads > 0 && !surface().opening.load();
    };
    if (!wait_for(made, std::chrono::seconds(60))) return false;
    const int height = static_cast<int>(
        notch::requested_size(notch::Layout{notch::LayoutKind::kWorkspace}).height);
    (void)backend().navigate("desktop-consent",
                             "veldro://localhost/__veldro-window__/fit-" + std::to_string(height));
    return wait_for(
        [&] {
          auto view = backend().webview_state("desktop-consent");
          return view && view->visible;
        },
        std::chrono::seconds(60));
  }
  std::size_t requests(std::string_view path) const { return relay_.requests(path).size(); }
  std::vector<std::string> trace(std::string_view kind) const {
    return fixtures::fake_driver_trace(dir_.path() / "fake_qor_driver.trace", kind);
  }

  // The page asks for pairing, the employee consents for an hour and returns to the notch: the
  // session runs.
  void consent_to_a_session() {
    const std::string pair = std::string(FakeRelay::kAddress) + "/__veldro-window__/desktop-pair/" +
                             std::string(kNonce) + "/" + std::string(kCode) + "/YWNtZQ/" +
                             identity_.worker + "/" + identity_.session;
    EXPECT_FALSE(backend().navigate("notch", pair));
    ASSERT_TRUE(show_consent_view());
    auto paired = consent_call("desktop_pair_pending", Value::object());
    ASSERT_TRUE(paired && *paired) << (paired ? paired->error() : "no reply");
    auto consented = consent_call("desktop_consent", Value{{"approved", true},
                                                           {"mode", "standard"},
                                                           {"duration", "hour"},
                                                           {"durationSeconds", 3'600}});
    ASSERT_TRUE(consented && *consented) << (consented ? consented->error() : "no reply");
    auto returned = consent_call("desktop_return", Value::object());
    ASSERT_TRUE(returned && *returned);
  }
  // The helper holds the click it was given, as an action that takes its time.
  void hold_the_click() const {
    dir_.write("fake_qor_driver.scenario.json",
               R"({"replies":[{"method":"trusted_session_call","name":"click","hold":"never"}]})");
  }
  bool helper_holds() const {
    const auto events = trace("event");
    return std::find(events.begin(), events.end(), "hold") != events.end();
  }
  bool helper_gone() const {
    const auto events = trace("event");
    return std::find(events.begin(), events.end(), "stdin closed") != events.end() &&
           no_child_left();
  }

  DrawsFirst draws_first_{clock_};
  fixtures::TempDir dir_;
  fixtures::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  FakeRelay relay_;
  fixtures::RelayIdentity identity_;
};

TEST_F(DesktopE2eTest, AClickFromTheRelayRunsOnTheHelperUnderTheEmployeesConsent) {
  // The page asks for pairing: the consent view opens inside the notch.
  const std::string pair = std::string(FakeRelay::kAddress) + "/__veldro-window__/desktop-pair/" +
                           std::string(kNonce) + "/" + std::string(kCode) + "/YWNtZQ/" +
                           identity_.worker + "/" + identity_.session;
  EXPECT_FALSE(backend().navigate("notch", pair));
  ASSERT_TRUE(show_consent_view());

  // The consent view's calls.
  auto paired = consent_call("desktop_pair_pending", Value::object());
  ASSERT_TRUE(paired && *paired) << (paired ? paired->error() : "no reply");
  EXPECT_EQ(platform::webview::json_text_of(**paired),
            R"({"company":"acme","platform":"linux","supported":true,"accessibility":true,)"
            R"("screen_capture":true,"active":false})");
  auto consented = consent_call("desktop_consent", Value{{"approved", true},
                                                         {"mode", "standard"},
                                                         {"duration", "hour"},
                                                         {"durationSeconds", 3'600}});
  ASSERT_TRUE(consented && *consented) << (consented ? consented->error() : "no reply");
  auto returned = consent_call("desktop_return", Value::object());
  ASSERT_TRUE(returned && *returned);

  // The click runs on the helper and its result reaches the relay.
  ASSERT_TRUE(wait_for([&] { return requests("completed") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(requests("started"), 1u);
  EXPECT_GE(requests("authority"), 2u);  // right before and right after the call
  const auto completed = base::json::parse(relay_.requests("completed").at(0).body);
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["request_id"], kOfferId);
  EXPECT_EQ((*completed)["success"], true);
  const auto result = base::json::parse((*completed)["raw_json"].get<std::string>());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["structuredContent"]["effect"], "confirmed");
  std::size_t clicks = 0;
  for (const auto& line : trace("recv")) clicks += line.find("\"click\"") != std::string::npos;
  EXPECT_EQ(clicks, 1u);

  // The next poll is held by the relay (30 s); a stop from the notch page must not wait for it.
  // The bounds tell that wait from a loaded machine's slowness.
  ASSERT_TRUE(wait_for([&] { return requests("poll") == 2; }, std::chrono::seconds(60)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(backend().navigate("notch", route("desktop-stop")));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // One stop press, one stop of the relay session (the consumer's; the poll loop's end, once
  // the held poll was abandoned, posts none).
  EXPECT_TRUE(wait_for([&] { return requests("stop") >= 1; }, std::chrono::seconds(25)));
  EXPECT_TRUE(wait_for(
      [&] {
        const auto events = trace("event");
        return !events.empty() && events.back() == "stdin closed" && no_child_left();
      },
      std::chrono::seconds(25)));
  EXPECT_FALSE(app_->state<desktop::LocalState>()
                   ->inner.with([](auto& i) { return i.consumer != nullptr; })
                   .value_or(true));
}

// "Detener" while the helper holds the click ends the helper within its shutdown grace (2 s) and a
// second, not once the click is done; nothing is reported to the relay as completed.
TEST_F(DesktopE2eTest, DetenerWhileTheHelperHoldsAnActionEndsTheHelper) {
  hold_the_click();
  consent_to_a_session();
  ASSERT_TRUE(wait_for([&] { return helper_holds(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(backend().navigate("notch", route("desktop-stop")));
  EXPECT_TRUE(wait_for([&] { return helper_gone(); }, std::chrono::seconds(3)));
  EXPECT_EQ(requests("completed"), 0u);
}

// Quitting while the helper holds the click ends the helper too, and the application's end does
// not wait for the click.
TEST_F(DesktopE2eTest, QuittingWhileTheHelperHoldsAnActionEndsTheHelper) {
  hold_the_click();
  consent_to_a_session();
  ASSERT_TRUE(wait_for([&] { return helper_holds(); }, std::chrono::seconds(60)));
  const auto before = std::chrono::steady_clock::now();
  app_->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_TRUE(helper_gone());
  EXPECT_EQ(requests("completed"), 0u);
}

}  // namespace
}  // namespace veldro
