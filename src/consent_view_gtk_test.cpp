// Desktop test of the consent view's arrival in a real WebKitGTK notch window under a private Xvfb
// display: from the moment the window shows the consent view, what is on screen is the drawn
// page at the height it asked for, never an empty black pane, and until then the notch stays as
// it was; a consent view or notch page whose web process ended leaves the notch page on screen.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/notices.h"
#include "platform/webview/app.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/desktop/surface.h"
#include "src/notch/apply.h"
#include "src/notch/command.h"
#include "src/notch/display.h"
#include "src/notch/layout.h"
#include "src/notch/window.h"
#include "src/shell_gtk_fixture.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::evaluate;
using platform::webview::gtk::session::spin_until;

// The heights the consent document asked for with its fit route, in order (every web view's
// navigations pass here; only the embedded origin's fit routes are kept).
std::vector<int> fit_requests;

gboolean note_fit(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  if (g_value_get_enum(&values[2]) != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view route = "veldro://localhost/__veldro-window__/fit-";
  if (uri != nullptr && std::string_view(uri).starts_with(route)) {
    fit_requests.push_back(std::atoi(uri + route.size()));
  }
  return TRUE;
}

// One look at the window on screen.
struct Look {
  int width = 0;
  int height = 0;
  double lit = 0;  // the share of its pixels that are not (nearly) black
};
// What of the window is lit when it shows the notch page (its mark and the button of a notch not
// yet connected: about 0.6 %) and when it shows the consent view (about 11 %). A pane that shows
// nothing is all black.
constexpr double kNotchPageLit = 0.002;
constexpr double kConsentLit = 0.05;

class ConsentViewGtkTest : public testing_shell::GtkAppTest {
 protected:
  void SetUp() override {
    // The status of a computer that is ready for the employee's consent.
    bodies_->answer = [](const std::string& command, const CommandArgs&) -> wv::Reply {
      if (command == "desktop_pair_pending" || command == "desktop_permission_status") {
        return base::json::Value{{"company", "Acme"},      {"platform", "linux"},
                                 {"supported", true},      {"accessibility", true},
                                 {"screen_capture", true}, {"active", false}};
      }
      return base::json::Value(nullptr);
    };
    start("test.veldro.consent.view");
    fit_requests.clear();
    const guint signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal, 0, &note_fit, nullptr, nullptr);
  }
  void TearDown() override {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), hook_);
    GtkAppTest::TearDown();
  }

  // The notch's own web view and the consent view over it, as GTK holds them.
  WebKitWebView* own_view() {
    auto notch = app_->window(notch::kNotchLabel);
    return notch
               ? platform::webview::gtk::session::find_web_view(GTK_WIDGET(notch->native_handle()))
               : nullptr;
  }
  WebKitWebView* consent_view() {
    WebKitWebView* own = own_view();
    if (own == nullptr) return nullptr;
    GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(own));
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* at = children; at != nullptr; at = at->next) {
      if (WEBKIT_IS_WEB_VIEW(at->data) && at->data != own) found = WEBKIT_WEB_VIEW(at->data);
    }
    g_list_free(children);
    return found;
  }
  // The window shows the consent view: it is on screen, opaque, and the notch page is not.
  bool consent_shown() {
    WebKitWebView* consent = consent_view();
    WebKitWebView* own = own_view();
    return consent != nullptr && gtk_widget_get_mapped(GTK_WIDGET(consent)) &&
           gtk_widget_get_opacity(GTK_WIDGET(consent)) == 1.0 && own != nullptr &&
           !gtk_widget_get_mapped(GTK_WIDGET(own));
  }

  // What the screen shows of the notch window now; kept as consent-view-<name>.png when named.
  Look look(const std::string& name = "") {
    Look out;
    auto notch = app_->window(notch::kNotchLabel);
    if (!notch) return out;
    auto at = notch->outer_position();
    auto size = notch->inner_size();
    if (!at || !size) return out;
    out.width = static_cast<int>(size->width);
    out.height = static_cast<int>(size->height);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), at->x, at->y,
                                                   out.width, out.height);
    if (pixbuf == nullptr) return out;
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    long lit = 0;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        if (std::max({p[0], p[1], p[2]}) > 48) ++lit;
      }
    }
    out.lit = static_cast<double>(lit) / (static_cast<double>(out.width) * out.height);
    if (!name.empty()) {
      const std::string path = std::string(VELDRO_BINARY_DIR) + "/consent-view-" + name + ".png";
      gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(pixbuf);
    return out;
  }

  gulong hook_ = 0;
};

TEST_F(ConsentViewGtkTest, TheWindowShowsTheDrawnConsentViewAtItsOwnHeightAndNothingBefore) {
  // The connected notch, open on a card of its page.
  ASSERT_TRUE(notch::build_notch(
      *app_, "",
      [](const wv::WebView&, std::string_view url) {
        return url.find("__veldro-window__") == std::string_view::npos;
      },
      1));
  auto window = app_->window(notch::kNotchLabel);
  ASSERT_TRUE(window);
  notch::apply(*app_, notch::NotchCommand{notch::NotchCommand::Kind::kLayout,
                                          notch::Layout{notch::LayoutKind::kCard}, false});
  ASSERT_TRUE(spin_until(
      [&] {
        return window->inner_size().value_or(wv::PhysicalSize{}) == wv::PhysicalSize{656, 168} &&
               evaluate(own_view(), "document.readyState", 5s) == "complete";
      },
      60s));
  ASSERT_TRUE(spin_until([&] { return look().lit >= kNotchPageLit; }, 60s))
      << "the notch page did not draw";
  look("before");

  auto surface = app_->state<desktop::Surface>();
  ASSERT_TRUE(surface->present(*app_).has_value());
  // Until the window shows the consent view, the notch keeps its size and shows its own page,
  // nothing of the consent view.
  // Looked at now and then: a look takes the main thread for a while, which the page's first
  // frames need.
  std::vector<Look> waiting;
  auto next_look = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until(
      [&] {
        if (consent_shown()) return true;
        if (waiting.size() >= 5 || std::chrono::steady_clock::now() < next_look) return false;
        next_look = std::chrono::steady_clock::now() + 250ms;
        if (Look seen = look();
            seen.width != 656 || seen.height != 168 || seen.lit >= kConsentLit) {
          waiting.push_back(look("waiting-" + std::to_string(waiting.size())));
        }
        return false;
      },
      90s))
      << "the consent view never showed";
  for (const Look& seen : waiting) {
    ADD_FAILURE() << "before the consent view showed the notch was " << seen.width << " x "
                  << seen.height << ", " << seen.lit * 100 << " % lit";
  }

  // From then on the screen shows the notch page as it was until the next frame, then the drawn
  // consent view at the height it asked for: never a black pane. Looked at until the view has
  // been on screen for a while (what the screen shows first, a black look and the last are kept).
  const auto shown_at = std::chrono::steady_clock::now();
  std::vector<Look> shown;
  std::optional<std::size_t> drawn;
  std::size_t black = 0;
  // A look every 40 ms (a few frames) rather than every turn: looks on every turn held the main
  // thread so long that the shown view's first frame did not reach the screen within 30 s in a
  // sanitized run beside others.
  auto next = std::chrono::steady_clock::now();
  spin_until(
      [&] {
        if (std::chrono::steady_clock::now() < next) return false;
        next = std::chrono::steady_clock::now() + 40ms;
        shown.push_back(look());
        const Look& seen = shown.back();
        if (seen.lit < kNotchPageLit && black++ == 0) look("black");
        if (!drawn && seen.lit >= kConsentLit) {
          drawn = shown.size() - 1;
          look("shown");
        }
        return drawn && std::chrono::steady_clock::now() - shown_at > 1500ms;
      },
      30s);
  look("settled");
  EXPECT_EQ(black, 0u) << black << " of " << shown.size()
                       << " looks at the window after it showed the consent view were black "
                          "(consent-view-black.png)";
  ASSERT_TRUE(drawn) << "the consent view's page never showed";
  ASSERT_FALSE(fit_requests.empty()) << "the page asked for no height";
  EXPECT_EQ(shown[*drawn].height, fit_requests.back())
      << "the consent view first showed " << shown[*drawn].width << " x " << shown[*drawn].height;
  EXPECT_EQ(shown.back().height, fit_requests.back());
}

// A web process that ends never leaves a black pane with no way out: the consent view whose
// process ends (after it showed, or before its page drew) goes as declined and the notch page is
// back on screen; the notch page whose process ends is loaded again. A notice says each.
class EndedWebProcessGtkTest : public ConsentViewGtkTest {
 protected:
  void SetUp() override {
    notices_ = centre_;
    ConsentViewGtkTest::SetUp();
  }

  // The connected notch on a card of its page, drawn.
  void open_notch() {
    ASSERT_TRUE(notch::build_notch(
        *app_, "",
        [](const wv::WebView&, std::string_view url) {
          return url.find("__veldro-window__") == std::string_view::npos;
        },
        1));
    notch::apply(*app_, notch::NotchCommand{notch::NotchCommand::Kind::kLayout,
                                            notch::Layout{notch::LayoutKind::kCard}, false});
    ASSERT_TRUE(spin_until([&] { return notch_page_back(); }, 60s))
        << "the notch page did not draw: " << notch_page_state();
  }
  // The notch window shows its own page at the card's size, drawn and not black.
  bool notch_page_back() {
    auto window = app_->window(notch::kNotchLabel);
    WebKitWebView* own = own_view();
    return window && own != nullptr && consent_view() == nullptr &&
           gtk_widget_get_mapped(GTK_WIDGET(own)) &&
           window->inner_size().value_or(wv::PhysicalSize{}) == wv::PhysicalSize{656, 168} &&
           evaluate(own,
                    "location.pathname + ' ' + document.readyState + ' ' + typeof __VELDRO_IPC__",
                    5s) == "/native-workspace.html complete object" &&
           look().lit >= kNotchPageLit;
  }
  // What of notch_page_back() holds, for a failure's message.
  std::string notch_page_state() {
    auto window = app_->window(notch::kNotchLabel);
    WebKitWebView* own = own_view();
    const wv::PhysicalSize size =
        window ? window->inner_size().value_or(wv::PhysicalSize{}) : wv::PhysicalSize{};
    return "consent view " + std::string(consent_view() == nullptr ? "gone" : "there") +
           ", notch page " +
           (own != nullptr && gtk_widget_get_mapped(GTK_WIDGET(own)) ? "mapped" : "unmapped") +
           ", window " + std::to_string(size.width) + " x " + std::to_string(size.height) +
           ", page \"" +
           evaluate(own,
                    "location.pathname + ' ' + document.readyState + ' ' + typeof __VELDRO_IPC__ "
                    "+ ' ' + innerWidth + ' x ' + innerHeight",
                    5s)
               .value_or("(no answer)") +
           "\", " + std::to_string(look("not-back").lit * 100) +
           " % lit (consent-view-not-back.png)";
  }
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const platform::Notice& notice : centre_->posted()) out.push_back(notice.body);
    return out;
  }

  std::shared_ptr<platform::FakeNoticeCenter> centre_ =
      std::make_shared<platform::FakeNoticeCenter>();
};

TEST_F(EndedWebProcessGtkTest, AShownConsentViewGoesAndTheNotchPageIsBackThenReloadsItself) {
  open_notch();
  auto surface = app_->state<desktop::Surface>();
  ASSERT_TRUE(surface->present(*app_).has_value());
  ASSERT_TRUE(spin_until([&] { return consent_shown() && look().lit >= kConsentLit; }, 90s))
      << "the consent view never showed";

  webkit_web_view_terminate_web_process(consent_view());
  ASSERT_TRUE(spin_until([&] { return notch_page_back(); }, 30s))
      << "the notch page did not come back: " << notch_page_state();
  look("ended");
  EXPECT_FALSE(surface->is_shown());
  EXPECT_EQ(said(), std::vector<std::string>{desktop::kConsentViewEnded});

  // The notch page's own process: the page is loaded again, a new document with the scripts its
  // web view was made with.
  ASSERT_EQ(evaluate(own_view(), "window.__veldroOldDocument = 1, typeof __VELDRO_IPC__", 5s),
            "object");
  webkit_web_view_terminate_web_process(own_view());
  ASSERT_TRUE(spin_until(
      [&] {
        return evaluate(own_view(), "typeof window.__veldroOldDocument", 5s) == "undefined" &&
               notch_page_back();
      },
      60s))
      << "the notch page was not loaded again: " << notch_page_state();
  look("notch-ended");
  EXPECT_EQ(said(), (std::vector<std::string>{desktop::kConsentViewEnded, notch::kNotchPageEnded}));
}

TEST_F(EndedWebProcessGtkTest, AConsentViewWhoseProcessEndsBeforeItDrewIsNeverShown) {
  open_notch();
  auto surface = app_->state<desktop::Surface>();
  ASSERT_TRUE(surface->present(*app_).has_value());
  ASSERT_TRUE(spin_until([&] { return consent_view() != nullptr; }, 30s));
  ASSERT_FALSE(consent_shown());
  webkit_web_view_terminate_web_process(consent_view());
  // The ended view never shows; once it is gone the notch page is on screen, and stays.
  bool shown = false;
  ASSERT_TRUE(spin_until(
      [&] {
        shown = shown || consent_shown();
        return !surface->is_shown() && consent_view() == nullptr;
      },
      30s));
  EXPECT_FALSE(shown) << "the ended consent view was shown";
  ASSERT_TRUE(spin_until([&] { return notch_page_back(); }, 30s))
      << "the notch page did not come back: " << notch_page_state();
  std::size_t black = 0;
  auto next = std::chrono::steady_clock::now();
  const auto until = next + 1s;
  spin_until(
      [&] {
        if (std::chrono::steady_clock::now() >= next) {
          next = std::chrono::steady_clock::now() + 40ms;
          if (look().lit < kNotchPageLit && black++ == 0) look("unseen-black");
        }
        return std::chrono::steady_clock::now() > until;
      },
      10s);
  EXPECT_EQ(black, 0u)
      << "the notch was black after the ended view went (consent-view-unseen-black.png)";
  EXPECT_EQ(said(), std::vector<std::string>{desktop::kConsentViewEnded});
}

}  // namespace
}  // namespace veldro
