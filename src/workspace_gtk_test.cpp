// The real application over GTK under a private Xvfb display against the fake console: the
// embedded workspace page connects through the navigation guard and the workspace bridge, its
// first requests reach the console with the bearer, and every matcher case the page shares with
// the native side, sent from the page itself, gets the native side's verdict.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/app.h"
#include "src/connection.h"
#include "src/context/context.h"
#include "testing/fake_console.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using base::json::Value;
using platform::webview::gtk::session::evaluate;
using platform::webview::gtk::session::find_web_view;
using platform::webview::gtk::session::mapped_dialog;
using platform::webview::gtk::session::spin_until;

constexpr const char* kAccess = "acme-access-0123";

class WorkspaceGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.route_json("GET", "/hosted/compatibility",
                        {{"protocol_version", 1},
                         {"api_version", "2.4.0"},
                         {"client_protocol_min", 1},
                         {"client_protocol_max", 1},
                         {"capabilities", Value::array({"workspace.http.v1"})}});
    console_.route_json("GET", "/hosted/me",
                        {{"role", "worker"},
                         {"subject_id", "wk-0123456789abcdef0123456789abcdef"},
                         {"company_id", "Acme"}});
    console_.echo_hosted();
    wv::AppContext context = context::build();
    auto launch = wv::gtk::make_backend({"test.veldro.workspace.bridge", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    StartOptions options;
    options.services.opener = std::make_shared<platform::FakeOpener>();
    options.secrets = secrets_;
    // The connection's wait, on a clock that stands still (a loaded machine's slow page is not
    // what these tests are about), and held while a test asks (with the gate's lock let go, so
    // the page's signals still reach it).
    options.connection_timing.clock = &still_;
    options.connection_timing.block = [this](std::condition_variable& changed,
                                             std::unique_lock<std::mutex>& lock,
                                             std::chrono::milliseconds at_most) {
      if (!hold_wait_.load()) {
        changed.wait_for(lock, std::min<std::chrono::milliseconds>(at_most, 20ms));
        return;
      }
      lock.unlock();
      while (hold_wait_.load()) std::this_thread::sleep_for(5ms);
      lock.lock();
    };
    startup_ = std::make_unique<Startup>(std::move(options));
    auto app = startup_->build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
  }

  void TearDown() override {
    if (worker_.joinable()) {
      spin_until([&] { return done_.load(); }, 120s);
      worker_.join();
    }
    if (!app_) return;
    for (auto& window : app_->windows()) (void)window.destroy();
    spin_until([] { return false; }, 50ms);
    // Commands the page started may still wait (on the notification server, say): they end here,
    // not on their own after the case, when what they use is already going away.
    app_->shutdown();
  }

  // A command body on a worker thread, as the dispatcher runs it, while this thread runs GTK.
  std::optional<wv::Reply> off_main(std::function<wv::Reply()> body) {
    done_ = false;
    reply_.reset();
    worker_ = std::thread([this, body = std::move(body)] {
      reply_ = body();
      done_ = true;
    });
    EXPECT_TRUE(spin_until([&] { return done_.load(); }, 120s));
    worker_.join();
    return reply_;
  }
  std::optional<wv::Reply> connect() {
    return off_main([this] {
      return connection::open_console(*app_, services(),
                                      OpenConsoleArgs{console_.address(), kAccess, false, {}});
    });
  }
  connection::Services services() {
    connection::Services services;
    services.secrets = secrets_;
    return services;
  }

  std::string title_of(const char* label) {
    auto window = app_->window(label);
    if (!window) return "";
    WebKitWebView* view = find_web_view(GTK_WIDGET(window->native_handle()));
    const char* title = view ? webkit_web_view_get_title(view) : nullptr;
    return title ? title : "";
  }
  std::string notch_title() { return title_of("notch"); }

  // The setup panel's status line as the employee sees it: "shown:" or "hidden:" and its text;
  // or, asked whether it `started`, "started" once the page's script has drawn its mark and the
  // keyring's answer offers to remember the access (a connect before that remembers nothing).
  // Asked of the page itself ("" when it gives no answer).
  std::string panel_status(bool started = false) {
    auto window = app_->window("main");
    if (!window) return "";
    return evaluate(find_web_view(GTK_WIDGET(window->native_handle())),
                    started ? "document.querySelector('#mascot .zelk-companion') && "
                              "!document.getElementById('remember-option').hidden ? 'started' : ''"
                            : "(() => { const s = document.getElementById('status'); return "
                              "(s.classList.contains('visually-hidden') ? 'hidden:' : 'shown:') + "
                              "s.textContent; })()",
                    10s)
        .value_or("");
  }

  std::shared_ptr<platform::FakeSecretStore> secrets_ =
      std::make_shared<platform::FakeSecretStore>();
  base::FakeClock still_;
  std::atomic<bool> hold_wait_{false};
  fixtures::FakeConsole console_;
  std::unique_ptr<Startup> startup_;
  std::optional<wv::App> app_;
  std::thread worker_;
  std::atomic<bool> done_{false};
  std::optional<wv::Reply> reply_;
};

TEST_F(WorkspaceGtkTest, ThePageConnectsAndItsFirstRequestsCarryTheBearer) {
  auto reply = connect();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->has_value()) << reply->error();
  EXPECT_EQ(**reply, Value(nullptr));
  for (const char* path : {"/hosted/compatibility", "/hosted/me"}) {
    const auto received = console_.requests("GET", path);
    ASSERT_FALSE(received.empty()) << path;
    EXPECT_EQ(received.front().header("authorization"), std::string("Bearer ") + kAccess);
    EXPECT_EQ(received.front().header("accept"), "application/json");
  }
  EXPECT_EQ(console_.requests().front().path, "/hosted/compatibility");
}

TEST_F(WorkspaceGtkTest, EverySharedCaseSentFromThePageGetsTheNativeVerdict) {
  auto reply = connect();
  ASSERT_TRUE(reply && reply->has_value());
  auto text = base::read_bounded(
      std::string(VELDRO_SOURCE_DIR) + "/src/workspace_routes_cases.json", 4 << 20);
  ASSERT_TRUE(text);
  auto cases = base::json::parse(*text);
  ASSERT_TRUE(cases && cases->is_array());
  // Each case in turn through the page's own command call: "1" for a reply of the console, "0"
  // for the refusal, "?" for anything else; the answers end up in the title.
  const std::string script =
      "(async () => {\n"
      "  const cases = " +
      *text +
      ";\n"
      "  let verdicts = '';\n"
      "  for (const c of cases) {\n"
      "    try {\n"
      "      const reply = await window.__VELDRO_IPC__.invoke('workspace_request', {nonce: "
      "window.__VELDRO_NATIVE_NONCE, path: c.path, method: c.method, accept: "
      "'application/json'});\n"
      "      verdicts += reply.bytes instanceof Uint8Array && typeof reply.status === 'number' ? "
      "'1' : "
      "'?';\n"
      "    } catch (e) {\n"
      "      verdicts += String(e && e.message || e) === 'La petición del espacio no es válida.' "
      "? '0' : '?';\n"
      "    }\n"
      "  }\n"
      "  document.title = 'verdicts:' + verdicts;\n"
      "})();";
  ASSERT_TRUE(app_->webview("notch")->eval(script));
  ASSERT_TRUE(spin_until([&] { return notch_title().starts_with("verdicts:"); }, 60s))
      << notch_title();
  const std::string verdicts = notch_title().substr(9);
  ASSERT_EQ(verdicts.size(), cases->size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    const bool native = (*cases)[i].at("native").get<bool>();
    EXPECT_EQ(verdicts[i], native ? '1' : '0')
        << (*cases)[i].at("method").get<std::string>() << " "
        << (*cases)[i].at("path").get<std::string>().substr(0, 120);
  }
}

// The share picker belongs to the notch: when the notch goes (here with a cancel) while the picker
// is open, the picker goes with it, and the next connection's page can share again.
TEST_F(WorkspaceGtkTest, ANotchDestroyedUnderAnOpenPickerLeavesSharingWorking) {
  const std::string text = "entrega";
  const std::string share =
      "window.__VELDRO_IPC__.invoke('workspace_share', {nonce: window.__VELDRO_NATIVE_NONCE, "
      "name: 'entrega.txt', bytes: [" +
      [&] {
        std::string bytes;
        for (char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
        return bytes;
      }() +
      "], sha256: '" + base::sha256_hex(text) +
      "'}).then(r => { document.title = 'share:' + r; }, e => { document.title = 'share:' + "
      "String(e && e.message || e); });";
  auto reply = connect();
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_TRUE(app_->webview("notch")->eval(share));
  ASSERT_TRUE(spin_until([] { return mapped_dialog() != nullptr; }, 60s));

  reply = off_main([this] { return connection::cancel_connection(*app_, services()); });
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_FALSE(app_->window("notch"));
  EXPECT_TRUE(spin_until([] { return mapped_dialog() == nullptr; }, 60s));

  reply = connect();
  ASSERT_TRUE(reply && reply->has_value());
  ASSERT_TRUE(app_->webview("notch")->eval(share));
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = mapped_dialog()) != nullptr; }, 60s))
      << notch_title();
  gtk_widget_destroy(GTK_WIDGET(dialog));
  EXPECT_TRUE(spin_until([&] { return notch_title().starts_with("share:"); }, 60s));
  EXPECT_EQ(notch_title(), "share:cancelled");
}

// No usable keyring: remembering the typed access fails after the page confirmed it, and the
// native side writes its sentence into the setup panel. Whichever reaches the panel first, that
// sentence or the success of its own open_console, the panel ends showing the sentence. The
// write runs under the connection gate, which the connection's wait needs too: held there, the
// sentence comes first; the other order is the sentence of a failure that came late.
TEST_F(WorkspaceGtkTest, AnAccessNotRememberedIsWhatThePanelShowsWhicheverArrivesFirst) {
  const std::string sentence =
      "shown:Tu espacio se abrió, pero no se pudo guardar el acceso en el anillo de claves "
      "del escritorio: la próxima vez tendrás que entrar de nuevo. Pliega el panel para volver a "
      "tu espacio.";
  struct Case {
    const char* first;
    bool sentence_first;
  };
  for (const Case& c : {Case{"the sentence", true}, Case{"the success", false}}) {
    SCOPED_TRACE(c.first);
    if (c.sentence_first) {
      secrets_->script(platform::FakeSecretStore::Op::kUpdate, platform::SecretStatus::kFailure);
    }
    // The page's own script has started once its mark is drawn (the status is in the markup).
    ASSERT_TRUE(spin_until([&] { return panel_status(true) == "started"; }, 60s))
        << "no setup panel";
    hold_wait_ = c.sentence_first;
    ASSERT_TRUE(app_->webview("main")->eval(
        "document.getElementById('address').value = '" + console_.address() +
        "'; document.getElementById('access').value = '" + kAccess +
        "'; document.getElementById('connect').requestSubmit();"));
    // The sentence replaces the connecting words, which are shown (not only read aloud) meanwhile.
    const std::string meanwhile = c.sentence_first ? sentence : "shown:Tu espacio está conectado.";
    EXPECT_TRUE(spin_until([&] { return panel_status() == meanwhile; }, 60s)) << panel_status();
    if (c.sentence_first) {
      hold_wait_ = false;
    } else {
      connection::show_access_save_failure(*app_);
    }
    EXPECT_TRUE(spin_until([&] { return panel_status() == sentence; }, 60s)) << panel_status();
    // Settled: the page has taken open_console's own answer (it is no longer busy), and the
    // sentence stays.
    EXPECT_TRUE(spin_until(
        [&] {
          auto window = app_->window("main");
          return window && evaluate(find_web_view(GTK_WIDGET(window->native_handle())),
                                    "document.getElementById('connect').getAttribute('aria-busy')",
                                    10s) == "false";
        },
        60s))
        << "the panel stayed busy";
    EXPECT_EQ(panel_status(), sentence);
  }
}

}  // namespace
}  // namespace veldro
