// Desktop tests of the dialogs on GTK under a private Xvfb display: the save panel opens and is
// answered by key presses, and the share picker opens over a window and closes without a choice.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/save_panel.h"
#include "platform/share_picker.h"
#include "platform/webview/gtk/test_keys.h"
#include "platform/webview/gtk/test_loop.h"
#include "platform/webview/gtk/test_views.h"

// Last: the X11 headers define macros (None, Bool) that other headers use as names.
#include <gdk/gdkx.h>

namespace veldro {
namespace {

using namespace std::chrono_literals;
using platform::webview::gtk::session::mapped_dialog;
using platform::webview::gtk::session::spin_until;
using platform::webview::gtk::session::xdotool;

// The mapped top-level window titled `title`, or null.
GtkWindow* mapped_window(std::string_view title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* text = gtk_window_get_title(window);
    if (text != nullptr && title == text && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      found = window;
    }
  }
  g_list_free(windows);
  return found;
}

// Whether `window` is still a mapped top-level window (it may have been destroyed since).
bool still_mapped(GtkWindow* window) {
  bool found = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    found = found || (item->data == window && gtk_widget_get_mapped(GTK_WIDGET(item->data)));
  }
  g_list_free(windows);
  return found;
}

// Gives `window` the keyboard focus (there is no window manager) and presses `key` in it until
// `done` holds: a dialog takes the keyboard a moment after it shows, and a press that came too
// early is made again. Whether `done` held.
bool press_in(GtkWindow* window, const std::string& key, const std::function<bool()>& done) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // Focus can go only to a window the server shows, a moment after GTK maps it.
  if (!spin_until([&] { return gdk_window_is_viewable(native); }, 60s)) return false;
  const auto xid = gdk_x11_window_get_xid(native);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // The focus may be refused a moment after the map: asked again soon.
    const bool pressed = still_mapped(window) &&
                         xdotool({"windowfocus", "--sync", std::to_string(xid)}) &&
                         xdotool({"key", "--clearmodifiers", key});
    spin_until(done, pressed ? 5s : 200ms);
  }
  return done();
}

class SavePanelDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  std::optional<platform::SavePanelAnswer> show_and_press(const std::string& name,
                                                          const std::string& key) {
    std::optional<platform::SavePanelAnswer> answer;
    auto panel = platform::make_gtk_save_panel();
    auto shown = panel->show({"Guardar entrega de VeldroBot", name, true},
                             [&](platform::SavePanelAnswer a) { answer = a; });
    EXPECT_TRUE(shown) << shown.error();
    GtkWindow* window = nullptr;
    EXPECT_TRUE(spin_until(
        [&] { return (window = mapped_window("Guardar entrega de VeldroBot")) != nullptr; }, 60s));
    if (window == nullptr) return std::nullopt;
    // The panel runs in the main loop, not a nested one: the loop keeps turning while it is open.
    // The bound is roomy: an idle source waits behind the chooser's own work, which is slow on a
    // loaded machine; a nested loop would never let it run at all.
    bool idle_ran = false;
    g_idle_add(
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &idle_ran);
    EXPECT_TRUE(spin_until([&] { return idle_ran; }, 60s));
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(press_in(window, key, [&] { return answer.has_value(); }));
    return answer;
  }
};

TEST_F(SavePanelDesktop, EnterAcceptsTheSuggestedNameAsALocalPath) {
  const std::string name = "entrega-" + std::to_string(::getpid()) + ".txt";
  auto answer = show_and_press(name, "Return");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response, platform::SavePanelResponse::kChosen);
  ASSERT_TRUE(answer->path);
  const std::filesystem::path path(*answer->path);
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path.filename(), name);
}

TEST_F(SavePanelDesktop, EscapeCancels) {
  auto answer = show_and_press("a.txt", "Escape");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response, platform::SavePanelResponse::kCancelled);
  EXPECT_FALSE(answer->path);
}

// However the picker goes away without a choice, pressed away or destroyed with the window it
// belongs to, it answers once that nothing was chosen.
TEST(SharePickerDesktop, OpensOverItsWindowAndClosesWithoutAChoice) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const bool parent_destroyed : {false, true}) {
    SCOPED_TRACE(parent_destroyed ? "its window destroyed" : "Escape pressed");
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(parent), 400, 80);
    gtk_widget_show(parent);
    auto picker = platform::make_gtk_share_picker();
    int answers = 0;
    std::optional<platform::ShareChoice> choice;
    ASSERT_TRUE(picker->show(parent, "hola", [&](platform::ShareChoice c) {
      ++answers;
      choice = c;
    }));
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = mapped_dialog()) != nullptr; }, 60s));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent));
    EXPECT_TRUE(GTK_IS_APP_CHOOSER(dialog));
    EXPECT_FALSE(choice.has_value());
    if (parent_destroyed) {
      gtk_widget_destroy(parent);
      parent = nullptr;
    } else {
      const bool pressed = press_in(dialog, "Escape", [&] { return choice.has_value(); });
      if (!pressed) gtk_widget_destroy(GTK_WIDGET(dialog));
      ASSERT_TRUE(pressed);
    }
    ASSERT_TRUE(spin_until([&] { return choice.has_value(); }, 60s));
    EXPECT_EQ(*choice, platform::ShareChoice::kClosed);
    EXPECT_EQ(mapped_dialog(), nullptr);
    platform::webview::gtk::session::spin_for(100ms);
    EXPECT_EQ(answers, 1);
    if (parent != nullptr) gtk_widget_destroy(parent);
  }
}

// An application for plain text that records the file it was started on: its path, its mode and
// its content, beside its own script.
class TextViewer {
 public:
  TextViewer() {
    const std::filesystem::path data = g_get_user_data_dir();
    folder_ = data / "veldro-viewer";
    std::filesystem::create_directories(folder_);
    std::filesystem::create_directories(data / "applications");
    const auto script = folder_ / "viewer.sh";
    write(script,
          "#!/bin/sh\n"
          "stat -c %a \"$1\" > \"$(dirname \"$0\")/mode.part\"\n"
          "cat \"$1\" > \"$(dirname \"$0\")/content\"\n"
          "echo \"$1\" > \"$(dirname \"$0\")/path\"\n"
          "mv \"$(dirname \"$0\")/mode.part\" \"$(dirname \"$0\")/mode\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    write(data / "applications" / "veldro-test-viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Visor de prueba\nExec=" + script.string() +
              " %f\nMimeType=text/plain;\n");
    GDesktopAppInfo* info = g_desktop_app_info_new("veldro-test-viewer.desktop");
    EXPECT_NE(info, nullptr);
    if (info != nullptr) {
      // The chooser starts with the default application selected.
      EXPECT_TRUE(g_app_info_set_as_default_for_type(G_APP_INFO(info), "text/plain", nullptr));
      g_object_unref(info);
    }
  }
  ~TextViewer() { std::filesystem::remove_all(folder_); }

  std::optional<std::string> read(const char* name) const {
    std::ifstream in(folder_ / name);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool started() const { return std::filesystem::exists(folder_ / "mode"); }

 private:
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::filesystem::path folder_;
};

TEST(SharePickerDesktop, TheChosenApplicationGetsThePrivateFileUntilTheNextShare) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TextViewer viewer;
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  auto picker = platform::make_gtk_share_picker();
  std::optional<platform::ShareChoice> choice;
  ASSERT_TRUE(
      picker->show(parent, "línea compartida", [&](platform::ShareChoice c) { choice = c; }));
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = mapped_dialog()) != nullptr; }, 60s));
  const bool pressed = press_in(dialog, "Return", [&] { return choice.has_value(); });
  if (!pressed) gtk_widget_destroy(GTK_WIDGET(dialog));
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(spin_until([&] { return choice.has_value(); }, 60s));
  EXPECT_EQ(*choice, platform::ShareChoice::kOpened);
  ASSERT_TRUE(spin_until([&] { return viewer.started(); }, 60s));
  EXPECT_EQ(viewer.read("mode"), "600");
  EXPECT_EQ(viewer.read("content"), "línea compartida");
  const std::filesystem::path shared = viewer.read("path").value_or("");
  EXPECT_EQ(shared.parent_path(), std::filesystem::path(g_get_user_runtime_dir()));
  EXPECT_TRUE(std::filesystem::exists(shared));

  // The next share takes the file away; this one closes without a choice.
  choice.reset();
  ASSERT_TRUE(picker->show(parent, "otra", [&](platform::ShareChoice c) { choice = c; }));
  EXPECT_FALSE(std::filesystem::exists(shared));
  ASSERT_TRUE(spin_until([&] { return (dialog = mapped_dialog()) != nullptr; }, 60s));
  ASSERT_TRUE(press_in(dialog, "Escape", [&] { return choice.has_value(); }));
  ASSERT_TRUE(spin_until([&] { return choice.has_value(); }, 60s));
  EXPECT_EQ(*choice, platform::ShareChoice::kClosed);
  gtk_widget_destroy(parent);
}

TEST(SharePickerDesktop, WithoutAWindowNothingIsShown) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto picker = platform::make_gtk_share_picker();
  bool called = false;
  EXPECT_FALSE(picker->show(nullptr, "hola", [&](platform::ShareChoice) { called = true; }));
  EXPECT_EQ(mapped_dialog(), nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace veldro
