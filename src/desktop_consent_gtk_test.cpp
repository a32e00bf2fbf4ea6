// The desktop consent path end to end on a desktop: the real application over GTK under a private
// Xvfb display, its embedded pages, the live fake console over https (which is the relay too)
// and the fake driver helper. The employee asks for it in the computer view, allows it in the
// consent view, the relay's scripted actions run through the helper, their results are posted
// back and the computer view shows them with their screenshots; "Detener" ends it all. The
// console and the helper are reached as the desktop bridge's tests reach them: a host mapped onto
// the loopback server with its test CA, and the helper pinned by its own size and digest.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/app.h"
#include "src/connection.h"
#include "src/context/context.h"
#include "src/desktop/local_state.h"
#include "src/desktop/test_helper_pin.h"
#include "src/workspace_state.h"
#include "testing/fake_console.h"
#include "testing/live_console.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/test_certs.h"

namespace veldro {
namespace {

namespace fs = std::filesystem;
namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::evaluate;
using platform::webview::gtk::session::spin_until;

// The console as the application knows it: https on port 443 of a name its test leaf carries.
constexpr std::string_view kAddress = "https://localhost/";
constexpr const char* kAccess = "acme-access-0123";

class DesktopConsentGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text =
        base::read_bounded(fs::path(VELDRO_SOURCE_DIR) / "testing/console_views.json", 16u << 20);
    ASSERT_TRUE(text);
    auto script = fixtures::FakeConsole::load_script(*text);
    ASSERT_TRUE(script) << script.error();
    fixtures::LiveConsole::Options live;
    live.address = std::string(kAddress);
    live.poll_hold = 2s;
    live.action_gap = 0ms;
    live_.emplace(console_, *script, live);
    console_.on_request([this](const fixtures::RecordedRequest& request, int status) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(request.method + " " + request.target + " " + std::to_string(status));
    });

    // The helper beside "the executable", pinned, with its screenshots beside it, as
    // scripts/trial places them: the trial's own scenario, where the trial puts it.
    fs::create_directories(dir_.path() / "desktop");
    const fs::path helper = dir_.path() / "desktop" / "qor-driver";
    fs::copy_file(VELDRO_FAKE_QOR_DRIVER, helper);
    ::chmod(helper.c_str(), 0755);
    fs::copy_file(fs::path(VELDRO_SOURCE_DIR) / "testing/helper_screenshots.json",
                  dir_.path() / "desktop" / "fake_qor_driver.scenario.json");

    const base::HttpRouting routing = console_.server().routing("localhost", 443);
    StartOptions options;
    options.services.opener = std::make_shared<platform::FakeOpener>();
    options.secrets = secrets_;
    // The connection's 20 s wait on a clock that stands still: a loaded machine's slow first
    // page load is not what this test is about.
    options.connection_timing.clock = &still_;
    options.connection_timing.block = [](std::condition_variable& changed,
                                         std::unique_lock<std::mutex>& lock,
                                         std::chrono::milliseconds at_most) {
      changed.wait_for(lock, std::min<std::chrono::milliseconds>(at_most, 20ms));
    };
    desktop::Services services;
    services.resources = [folder = dir_.path()] { return std::optional<fs::path>(folder); };
    services.trust = desktop::pinned_trust(helper);
    services.routing = routing;
    options.desktop = std::move(services);
    auto launch = wv::gtk::make_backend({"test.veldro.desktop.consent", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    startup_ = std::make_unique<Startup>(std::move(options));
    auto app = startup_->build(context::build(), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
    auto workspace = app_->state<WorkspaceState>();
    std::lock_guard lock(workspace->mutex);
    workspace->routing = routing;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(log_mutex_);
      for (const auto& line : log_) std::cerr << line << "\n";
    }
    if (!app_) return;
    app_->shutdown();  // the desktop session's loops hold the application
    for (auto& window : app_->windows()) (void)window.destroy();
    spin_until([] { return false; }, 50ms);
    EXPECT_TRUE(spin_until([] { return !helper_runs(); }, 60s))
        << "the helper outlived the application";
  }

  // A helper process among this one's descendants (WebKit's processes are children too).
  static bool helper_runs() {
    for (pid_t pid : fixtures::process_tree(::getpid())) {
      if (fixtures::command_of(pid) == "qor-driver") return true;
    }
    return false;
  }

  // The page's answer to `expression` ("" when it gives none), asked of the page itself.
  std::string ask(const std::string& label, const std::string& expression) {
    auto notch = app_->window("notch");
    if (!notch || !app_->webview(label)) return "";
    const std::string page = label == "notch" ? "native-workspace.html" : "desktop-consent.html";
    WebKitWebView* view = nullptr;
    each_web_view(GTK_WIDGET(notch->native_handle()), [&](WebKitWebView* native) {
      const char* uri = webkit_web_view_get_uri(native);
      if (uri && std::string_view(uri).find(page) != std::string_view::npos) view = native;
    });
    return evaluate(view, expression, 10s).value_or("");
  }
  static void each_web_view(GtkWidget* widget, const std::function<void(WebKitWebView*)>& visit) {
    if (WEBKIT_IS_WEB_VIEW(widget)) visit(WEBKIT_WEB_VIEW(widget));
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = children; at != nullptr; at = at->next) {
      each_web_view(GTK_WIDGET(at->data), visit);
    }
    g_list_free(children);
  }
  // Generous bounds: the machine may be loaded and the program built with sanitizers.
  bool answers(const std::string& label, const std::string& expression, const std::string& wanted,
               std::chrono::milliseconds bound = 60s) {
    return spin_until([&] { return ask(label, expression) == wanted; }, bound);
  }

  // What the screen shows of the notch, kept beside the build as e2e-<name>.png.
  void shot(const std::string& name) {
    spin_until([] { return false; }, 1s);  // the view's last change painted
    auto notch = app_->window("notch");
    if (!notch) return;
    auto at = notch->outer_position();
    auto size = notch->inner_size();
    if (!at || !size) return;
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at->x, at->y,
                                                   int(size->width), int(size->height));
    if (pixbuf == nullptr) return;
    const std::string path = std::string(VELDRO_BINARY_DIR) + "/e2e-" + name + ".png";
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }

  // The conversation the consent was given for.
  std::string live_session() {
    for (const auto& request : console_.requests("POST", "/hosted/desktop/consent")) {
      if (auto body = base::json::parse(request.body)) return body->value("session_id", "");
    }
    return "";
  }

  std::size_t relay(std::string_view path) {
    return console_.requests("POST", "/hosted/desktop/" + std::string(path)).size();
  }

  base::FakeClock still_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;  // what the console answered, for a failure's report
  fixtures::TempDir dir_;
  // The helper's socket goes to the temporary folder (a private runtime folder holds the socket
  // when there is one).
  fixtures::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
  fixtures::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", dir_.path().string()};
  fixtures::FakeConsole console_{0, fixtures::FakeConsole::Scheme::kHttps};
  std::optional<fixtures::LiveConsole> live_;
  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  std::unique_ptr<Startup> startup_;
  std::optional<wv::App> app_;
};

TEST_F(DesktopConsentGtkTest, TheEmployeeAllowsItAndTheRelaysActionsRunAndShowInTheComputerView) {
  connection::Services services;
  services.secrets = secrets_;
  std::atomic<bool> done = false;
  std::optional<wv::Reply> reply;
  std::thread worker([&] {
    reply = connection::open_console(*app_, services,
                                     OpenConsoleArgs{std::string(kAddress), kAccess, false, {}});
    done = true;
  });
  EXPECT_TRUE(spin_until([&] { return done.load(); }, 120s));
  worker.join();
  ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error() : "no reply");

  // The computer view, and its "Usar este ordenador". The notch may settle on a view of its own
  // after it first showed, or fold after a minute at rest (later on a slow machine): the computer
  // view is chosen again, as the employee would, before each look at it.
  const std::string use =
      "[...document.querySelectorAll('.wl-deep button')].find((b) => b.textContent === "
      "'Usar este ordenador')";
  const auto open_computer_view = [&] {
    (void)app_->webview("notch")->eval(
        "window.dispatchEvent(new CustomEvent('veldro-open-panel', {detail: {panel: "
        "'desktop'}}));");
  };
  const auto computer_view_answers = [&](const std::string& expression, const std::string& wanted) {
    return spin_until(
        [&] {
          open_computer_view();
          return ask("notch", expression) == wanted;
        },
        60s);
  };
  // Presses the button `button` finds, if it is there and enabled; whether it pressed.
  const auto press = [&](const std::string& label, const std::string& button) {
    return ask(label, "(() => { const b = " + button +
                          "; if (!b || b.disabled) return false; b.click(); return true; })()") ==
           "true";
  };
  ASSERT_TRUE(computer_view_answers("!!" + use, "true")) << "no computer view";
  shot("desktop-view");

  // The consent view opens inside the notch with the company's request; the employee allows.
  ASSERT_TRUE(spin_until(
      [&] {
        if (app_->webview("desktop-consent")) return true;
        open_computer_view();
        (void)press("notch", use);
        return app_->webview("desktop-consent").has_value();
      },
      60s))
      << "no consent view; the computer view reads: "
      << ask("notch", "document.querySelector('.wl-deep')?.textContent");
  const std::string allow = "document.querySelector('[data-action=allow]')";
  ASSERT_TRUE(answers("desktop-consent", "!!" + allow + " && !" + allow + ".disabled", "true"))
      << ask("desktop-consent", "document.querySelector('.desktop-status')?.textContent");
  EXPECT_EQ(relay("pair"), 1u);
  shot("desktop-consent");
  // Pressed once it is there; pressed again only while no consent reached the relay long after.
  auto allowed_at = std::chrono::steady_clock::now() - 1h;
  ASSERT_TRUE(spin_until(
      [&] {
        if (relay("consent") > 0) return true;
        if (std::chrono::steady_clock::now() - allowed_at > 15s &&
            press("desktop-consent", allow)) {
          allowed_at = std::chrono::steady_clock::now();
        }
        return relay("consent") > 0;
      },
      120s))
      << "the consent never reached the relay";

  // The scripted actions run on the helper and their results reach the relay.
  const std::size_t actions = fixtures::LiveConsole::default_actions().size();
  EXPECT_TRUE(spin_until([&] { return relay("completed") == actions; }, 120s))
      << relay("completed") << " of " << actions << " completed";
  EXPECT_EQ(relay("consent"), 1u);
  for (const auto& completed : console_.requests("POST", "/hosted/desktop/completed")) {
    const auto body = base::json::parse(completed.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["success"], true) << completed.body.substr(0, 200);
  }

  // The computer view shows them, newest first, the screen's capture among them.
  ASSERT_TRUE(spin_until([&] { return !app_->webview("desktop-consent"); }, 60s))
      << "the consent view stayed over the notch";
  const std::string stop =
      "[...document.querySelectorAll('.wl-deep button')].find((b) => b.textContent === "
      "'Detener')";
  EXPECT_TRUE(computer_view_answers("!!" + stop, "true")) << "no computer view with its session";
  const std::string steps = "document.querySelectorAll('.wl-steps li').length";
  EXPECT_TRUE(computer_view_answers(steps, std::to_string(actions))) << ask("notch", steps);
  EXPECT_TRUE(
      computer_view_answers("[...document.querySelectorAll('img.wl-capture')].some((i) => "
                            "i.complete && i.naturalWidth === 480)",
                            "true"))
      << "no screenshot in the steps";
  const std::string newest =
      "document.querySelector('.wl-steps li > span:not(.wl-capture)')?.textContent";
  EXPECT_TRUE(computer_view_answers(newest, "Pulsar una tecla")) << ask("notch", newest);
  shot("desktop-steps");

  // "Detener": the console is told, the bridge's session ends and the helper with it. (Its own
  // stop on the relay is best effort; the bridge's tests look at it.) Pressed once it shows;
  // pressed again only while the session still runs long after.
  const auto running = [&] {
    return app_->state<desktop::LocalState>()
        ->inner.with([](auto& inner) { return inner.consumer != nullptr; })
        .value_or(true);
  };
  auto stopped_at = std::chrono::steady_clock::now() - 1h;
  EXPECT_TRUE(spin_until(
      [&] {
        if (!running()) return true;
        if (std::chrono::steady_clock::now() - stopped_at > 15s) {
          open_computer_view();
          if (press("notch", stop)) stopped_at = std::chrono::steady_clock::now();
        }
        return !running();
      },
      120s))
      << "the bridge's session still runs";
  EXPECT_TRUE(spin_until(
      [&] {
        return !console_.requests("POST", "/hosted/desktop/sessions/" + live_session() + "/stop")
                    .empty();
      },
      60s))
      << "the console was not told";
  EXPECT_TRUE(computer_view_answers("!!" + use, "true")) << "still acting after the stop";
  EXPECT_TRUE(spin_until([] { return !helper_runs(); }, 60s)) << "the helper still runs";
}

}  // namespace
}  // namespace veldro
