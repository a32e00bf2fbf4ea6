// Desktop test of the page-menu script in a real WebKit page under a private Xvfb display:
// right-clicks open the page's context menu only over text fields.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"
#include "src/app.h"

namespace veldro {
namespace {

namespace wv = platform::webview;
using namespace std::chrono_literals;
using platform::webview::gtk::session::find_web_view;
using platform::webview::gtk::session::spin_until;
using platform::webview::gtk::session::xdotool;

std::vector<std::uint8_t> compress(std::string_view text) {
  auto packed = wv::brotli_compress(text, 5);
  EXPECT_TRUE(packed) << packed.error().text();
  return packed.value_or(std::vector<std::uint8_t>{});
}

// Each element sits in its own 100 x 30 cell of a grid, so a click at a cell's centre hits it.
// One right-click per page: the test's menu handler shows nothing, which leaves WebKit's
// pointer state unlike a user's after a menu closes.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0\">"
    "<input type=\"text\" style=\"position:absolute;left:0;top:0;width:100px;height:30px\">"
    "<input type=\"password\" style=\"position:absolute;left:100px;top:0;width:100px;"
    "height:30px\">"
    "<textarea style=\"position:absolute;left:200px;top:0;width:100px;height:30px\"></textarea>"
    "<div contenteditable=\"true\" style=\"position:absolute;left:0;top:60px;width:100px;"
    "height:30px\">edit</div>"
    "<input type=\"checkbox\" style=\"position:absolute;left:100px;top:60px;width:100px;"
    "height:30px;margin:0\">"
    "<a href=\"#x\" style=\"position:absolute;left:200px;top:60px;width:100px;height:30px;"
    "display:block\">link</a>"
    "<button style=\"position:absolute;left:0;top:90px;width:100px;height:30px\">b</button>"
    "<p style=\"position:absolute;left:100px;top:90px;width:100px;height:30px;margin:0\">"
    "text</p>"
    "<iframe src=\"frame.html\" style=\"position:absolute;left:0;top:120px;width:100px;"
    "height:30px;border:0\"></iframe>"
    "</body></html>";

// The page inside the frame: plain text only.
constexpr std::string_view kFrame =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"margin:0\"><p style=\"margin:0;height:30px\">frame</p></body></html>";

class PageMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto launch = wv::gtk::make_backend({"test.veldro.pagemenu", false, {}});
    ASSERT_TRUE(launch) << launch.error().text();
    page_ = compress(kPage);
    frame_ = compress(kFrame);
    wv::WindowSettings main;
    main.label = "main";
    main.title = "VeldroBot";
    main.inner_size = {300, 150};
    main.resizable = false;
    main.webview.url = "index.html";
    wv::AppContext context;
    context.package.identifier = "test.veldro.pagemenu";
    context.windows.push_back(main);
    // Sorted by path, as the generated context keeps them.
    context.assets.files.push_back(wv::Asset{"/frame.html", frame_});
    context.assets.files.push_back(wv::Asset{"/index.html", page_});
    wv::Builder builder;
    // As start-up injects it: the page-menu plug-in's script in every frame of every page.
    builder.add_frame_script(std::string(kPageMenuScript));
    // Marks that a right-click reached the page or its frame, so a missing menu means a refused
    // one.
    builder.add_frame_script(
        "window.addEventListener('contextmenu',function(){window.top.document.title="
        "'contextmenu';});");
    builder.on_page_load([this](const wv::WebView&, const wv::PageLoad& load) {
      if (load.event == wv::PageLoadEvent::kFinished) loaded_ = true;
    });
    auto app = builder.build(std::move(context), launch->backend);
    ASSERT_TRUE(app) << app.error().text();
    app_.emplace(*app);
    ASSERT_TRUE(spin_until([this] { return loaded_; }));
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr && view_ == nullptr; it = it->next) {
      view_ = find_web_view(GTK_WIDGET(it->data));
    }
    g_list_free(toplevels);
    ASSERT_NE(view_, nullptr);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&PageMenuTest::on_menu), this);
    ASSERT_TRUE(spin_until([this] { return gtk_widget_get_mapped(GTK_WIDGET(view_)); }));
  }

  void TearDown() override {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (!app_) return;
    for (auto& window : app_->windows()) (void)window.destroy();
    spin_until([] { return false; }, 50ms);
  }

  // The page asked for its menu: count it and show nothing.
  static gboolean on_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                          gpointer data) {
    ++static_cast<PageMenuTest*>(data)->menus_;
    return TRUE;
  }

  // A real right-click through the X server, as a user's would arrive.
  void right_click(double x, double y) {
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view_)), &origin_x, &origin_y);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(origin_x + int(x)),
                         std::to_string(origin_y + int(y)), "sleep", "0.2", "click", "3"}));
  }

  bool reached() const {
    const char* title = webkit_web_view_get_title(view_);
    return title != nullptr && std::string_view(title) == "contextmenu";
  }

  // Right-clicks at (x, y) and reports whether the page asked for its menu within `bound`.
  bool menu_at(double x, double y, std::chrono::milliseconds bound) {
    right_click(x, y);
    EXPECT_TRUE(spin_until([&] { return reached(); })) << "the click never reached the page";
    return spin_until([&] { return menus_ > 0; }, bound);
  }

  std::vector<std::uint8_t> page_;
  std::vector<std::uint8_t> frame_;
  std::optional<wv::App> app_;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  int menus_ = 0;
};

struct Click {
  const char* what;
  double x, y;
  bool menu;
  friend void PrintTo(const Click& c, std::ostream* os) { *os << c.what; }
};

class PageMenuClick : public PageMenuTest, public ::testing::WithParamInterface<Click> {};

TEST_P(PageMenuClick, OnlyTextFieldsKeepTheirMenu) {
  const Click& c = GetParam();
  // A menu comes soon after the page's event; a refused one is given half a second to show.
  EXPECT_EQ(menu_at(c.x, c.y, c.menu ? 60s : 500ms), c.menu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageMenuClick,
    ::testing::Values(Click{"TextInput", 50, 15, true}, Click{"PasswordInput", 150, 15, true},
                      Click{"TextArea", 250, 15, true}, Click{"EditableBlock", 50, 75, true},
                      Click{"CheckBox", 150, 75, false}, Click{"Link", 250, 75, false},
                      Click{"Button", 50, 105, false}, Click{"Paragraph", 150, 105, false},
                      Click{"EmptyPage", 250, 105, false}, Click{"TextInAFrame", 50, 135, false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace veldro
