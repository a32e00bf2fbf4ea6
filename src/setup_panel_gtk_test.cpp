// Desktop test of the built setup panel in the real application under a private Xvfb display: the
// embedded page starts, its commands reach the dispatcher, the hidden window shows itself, and the
// screen shows the panel, collapsed and then expanded by a real click on its toggle.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/app.h"
#include "src/context/context.h"
#include "src/notch/apply.h"
#include "src/notch/command.h"
#include "src/notch/morph_state.h"
#include "src/notch/window.h"
#include "src/shell_commands.h"
#include "src/shell_gtk_fixture.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::spin_for;
using platform::webview::gtk::session::spin_until;
using platform::webview::gtk::session::xdotool;

struct Shot {
  int width = 0;
  int height = 0;
  std::vector<guchar> rgb;  // row after row, three bytes a pixel

  // Pixels within `tolerance` of the colour on every channel.
  int count(guchar r, guchar g, guchar b, int tolerance) const {
    int found = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      found += std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
               std::abs(rgb[i + 2] - b) <= tolerance;
    }
    return found;
  }
  // Light pixels: text and the mark on the dark panel.
  int light() const {
    int found = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      found += rgb[i] > 160 && rgb[i + 1] > 160 && rgb[i + 2] > 160;
    }
    return found;
  }
};

// What the X server shows of the window's rectangle; also kept as a PNG beside the build.
Shot capture(const wv::Window& window, const std::string& name) {
  Shot shot;
  auto position = window.outer_position();
  auto size = window.inner_size();
  if (!position || !size) return shot;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), position->x,
                                                 position->y, int(size->width), int(size->height));
  if (pixbuf == nullptr) return shot;
  const std::string path = std::string(VELDRO_BINARY_DIR) + "/" + name + ".png";
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  shot.width = gdk_pixbuf_get_width(pixbuf);
  shot.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      shot.rgb.insert(shot.rgb.end(), p, p + 3);
    }
  }
  g_object_unref(pixbuf);
  return shot;
}

// Captures the window every quarter of a second, leaving the loop free to paint in between,
// until `good` holds for the capture (at most a minute: the first paint of a page is slow on a
// loaded machine with the sanitizers); the last capture.
Shot await_shot(const wv::Window& window, const std::string& name,
                const std::function<bool(const Shot&)>& good) {
  Shot shot;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    spin_for(250ms);
    shot = capture(window, name);
  } while (!good(shot) && std::chrono::steady_clock::now() < deadline);
  return shot;
}

class SetupPanelGtkTest : public testing_shell::GtkAppTest {
 protected:
  void SetUp() override { start("test.veldro.setup"); }

  bool sized(const wv::Window& window, wv::PhysicalSize size) {
    return spin_until([&] {
      return window.is_visible().value_or(false) &&
             window.inner_size().value_or(wv::PhysicalSize{}) == size;
    });
  }
};

TEST_F(SetupPanelGtkTest, TheEmbeddedPanelShowsItselfAndExpandsOnAClick) {
  auto main = app_->window("main");
  ASSERT_TRUE(main);
  // The page's start: console_address and expand_setup are the shell's own; the third call,
  // access_saved, reaches the bodies with the address the first one gave the page.
  ASSERT_TRUE(spin_until([&] { return !bodies_->calls().empty(); }))
      << "the page never called access_saved";
  const auto first = bodies_->calls().front();
  EXPECT_EQ(first.command, "access_saved");
  ASSERT_TRUE(std::holds_alternative<AddressArgs>(first.args));
  EXPECT_EQ(std::get<AddressArgs>(first.args).address, shell::kDefaultConsoleAddress);

  // Created hidden, shown by the page's collapse: the bar with the mark.
  ASSERT_TRUE(sized(*main, {256, 32})) << "the collapsed panel never showed";
  // The page paints a while after the window maps.
  auto mark_shown = [](const Shot& shot) { return shot.count(0xbe, 0xc9, 0xbe, 12) > 20; };
  Shot collapsed = await_shot(*main, "setup-panel-collapsed", mark_shown);
  EXPECT_TRUE(mark_shown(collapsed)) << "no mark on the bar";
  EXPECT_EQ(collapsed.width, 256);

  // The toggle sits at the bar's right end.
  auto at = main->outer_position();
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdotool(
      {"mousemove", std::to_string(at->x + 256 - 17), std::to_string(at->y + 12), "click", "1"}));
  ASSERT_TRUE(sized(*main, {656, 274})) << "the click did not expand the panel";
  auto form_shown = [](const Shot& shot) {
    return shot.light() > 1500 && shot.count(0x25, 0x63, 0xeb, 8) > 1000;
  };
  Shot expanded = await_shot(*main, "setup-panel-expanded", form_shown);
  EXPECT_TRUE(form_shown(expanded)) << "the expanded panel shows no texts or no primary button";
  EXPECT_EQ(expanded.width, 656);
}

// A panel whose page ended while it was hidden behind the connected notch is loaded again as the
// settings command shows it, and comes back as it was shown for: expanded, saying it ended. WebKit
// says such a page has loaded before its own scripts have run, so an event handed to it then was
// lost, and the new page folded the panel.
TEST_F(SetupPanelGtkTest, APanelLoadedAgainComesBackAsItWasShownFor) {
  auto main = app_->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(sized(*main, {256, 32})) << "the collapsed panel never showed";
  auto morph = app_->state<notch::MorphState>();
  morph->connected_notch.store(true);
  ASSERT_TRUE(notch::set_visible(*main, false));
  ASSERT_TRUE(spin_until([&] { return !main->is_visible().value_or(true); }));
  WebKitWebView* page =
      platform::webview::gtk::session::find_web_view(GTK_WIDGET(main->native_handle()));
  ASSERT_NE(page, nullptr);
  webkit_web_view_terminate_web_process(page);
  ASSERT_TRUE(spin_until([&] { return morph->panel_ended.load(); }, 30s));

  notch::apply(*app_, notch::NotchCommand{notch::NotchCommand::Kind::kSettings, {}, false});
  EXPECT_TRUE(sized(*main, {656, 274})) << "the panel loaded again stayed folded";
  EXPECT_TRUE(spin_until([&] {
    return platform::webview::gtk::session::evaluate(
               page,
               "document.getElementById('lagoon').dataset.expanded + ' ' + "
               "document.getElementById('status').textContent",
               5s) == "true El panel se cerró inesperadamente y se ha vuelto a abrir.";
  }));
}

}  // namespace
}  // namespace veldro
