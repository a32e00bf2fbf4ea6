// The real screens on Linux: GDK monitors, in logical pixels (points), converted to screen
// coordinates against the primary monitor. No camera housing exists on these displays.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "platform/screens.h"

namespace platform {
namespace {

// The origin and the monitor frames are both read through here, which keeps them in the one unit
// the conversion needs.
ScreenRect native_geometry(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

// The monitor belongs to GDK, so callers must not unref it. Null means the display has no monitors
// at all.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  // Wayland names no primary monitor; the first one stands in, as the window manager does.
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Looked up afresh on each call, so conversions follow a change of primary monitor. Nothing is
// returned without a display or a monitor, and callers then leave coordinates as they are.
std::optional<ScreenRect> primary_native() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* primary = primary_monitor(display);
  if (!primary) return std::nullopt;
  return native_geometry(primary);
}

std::string monitor_name(GdkMonitor* monitor) {
  // GDK may not know the model, and a std::string must not be built from null.
  const char* model = gdk_monitor_get_model(monitor);
  return model ? model : "";
}

// Forwards display and screen signals to one callback. A single hardware change can arrive through
// more than one signal, so the callback must cope with repeated calls.
class GdkWatch final : public ScreenWatch {
 public:
  explicit GdkWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {
    display_ = gdk_display_get_default();
    // Without a display the watch is still a valid object, but it stays silent even if a display
    // opens later.
    if (!display_) return;
    // Our own reference keeps the display alive until the destructor has disconnected from it; the
    // screen is handled the same way.
    g_object_ref(display_);
    // The unary plus turns the captureless lambda into the plain function pointer GObject needs;
    // the watch itself travels as the user data.
    auto* callback = G_CALLBACK(+[](GdkDisplay*, GdkMonitor*, gpointer self) {
      static_cast<GdkWatch*>(self)->on_change_();
    });
    added_ = g_signal_connect(display_, "monitor-added", callback, this);
    removed_ = g_signal_connect(display_, "monitor-removed", callback, this);
    screen_ = gdk_display_get_default_screen(display_);
    if (screen_) {
      g_object_ref(screen_);
      // Covers geometry and scale changes of existing monitors.
      changed_ =
          g_signal_connect(screen_, "monitors-changed", G_CALLBACK(+[](GdkScreen*, gpointer self) {
                             static_cast<GdkWatch*>(self)->on_change_();
                           }),
                           this);
    }
  }
  ~GdkWatch() override {
    // Handlers are disconnected before the reference goes, since they carry a raw pointer to this
    // watch.
    if (screen_) {
      g_signal_handler_disconnect(screen_, changed_);
      g_object_unref(screen_);
    }
    if (display_) {
      g_signal_handler_disconnect(display_, added_);
      g_signal_handler_disconnect(display_, removed_);
      g_object_unref(display_);
    }
  }
  // Not copyable: the signals hold this object's address, and a copy would disconnect and unref a
  // second time.
  GdkWatch(const GdkWatch&) = delete;
  GdkWatch& operator=(const GdkWatch&) = delete;

 private:
  std::function<void()> on_change_;
  GdkDisplay* display_ = nullptr;
  GdkScreen* screen_ = nullptr;
  gulong added_ = 0;
  gulong removed_ = 0;
  gulong changed_ = 0;
};

// A window's arrival on another monitor, seen in its configure events (GTK has no signal of its
// own for it on X11), and a change of its scale factor. The window is held weakly: once it is
// gone, nothing more is reported.
class GdkWindowWatch final : public ScreenWatch {
 public:
  GdkWindowWatch(GtkWidget* window, std::function<void()> on_change)
      : on_change_(std::move(on_change)), window_(window) {
    if (!window_) return;
    // GObject sets window_ to null when the window goes away, which is how the destructor knows
    // there is nothing left to disconnect.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    // Recorded before connecting, so a configure event on the same monitor is not reported. A
    // window not yet realized starts with null, and the first event that finds its monitor then
    // counts as a change.
    monitor_ = current_monitor();
    configured_ =
        g_signal_connect(window_, "configure-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                           static_cast<GdkWindowWatch*>(self)->configured();
                           return FALSE;  // the window's own handling goes on
                         }),
                         this);
    // Reported without comparing monitors, so a move to a monitor of another scale can call back
    // twice.
    scaled_ = g_signal_connect(window_, "notify::scale-factor",
                               G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                                 static_cast<GdkWindowWatch*>(self)->on_change_();
                               }),
                               this);
  }
  ~GdkWindowWatch() override {
    if (!window_) return;
    g_signal_handler_disconnect(window_, configured_);
    g_signal_handler_disconnect(window_, scaled_);
    // Otherwise GObject would later write null into the freed watch.
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  GdkWindowWatch(const GdkWindowWatch&) = delete;
  GdkWindowWatch& operator=(const GdkWindowWatch&) = delete;

 private:
  // Needs a live window_: the constructor checks it first, and the signal handler runs only while
  // the window exists.
  GdkMonitor* current_monitor() const {
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    if (!native || !display) return nullptr;
    return gdk_display_get_monitor_at_window(display, native);
  }

  // Configure events also come for plain moves and resizes, so only a different monitor is passed
  // on.
  void configured() {
    GdkMonitor* monitor = current_monitor();
    if (monitor == monitor_) return;
    // Stored before the callback runs, so a further configure event raised from inside it is not
    // reported again.
    monitor_ = monitor;
    on_change_();
  }

  std::function<void()> on_change_;
  GtkWidget* window_ = nullptr;
  GdkMonitor* monitor_ = nullptr;  // compared only, never dereferenced
  gulong configured_ = 0;
  gulong scaled_ = 0;
};

// Keeps no state: each query asks GDK again, so nothing has to be refreshed after a monitor
// change.
class GdkScreens final : public Screens {
 public:
  std::vector<Screen> screens() const override {
    std::vector<Screen> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = primary_monitor(display);
    if (!primary) return out;
    // One origin serves the whole list, which puts the primary at (0, 0) and the others relative
    // to it.
    const ScreenRect origin = native_geometry(primary);
    auto add = [&](GdkMonitor* monitor) {
      Screen screen;
      screen.name = monitor_name(monitor);
      screen.frame = screen_from_native(native_geometry(monitor), origin);
      screen.scale = gdk_monitor_get_scale_factor(monitor);
      out.push_back(std::move(screen));
    };
    // The primary goes first whatever its GDK index, and the loop then skips it: monitors A and B
    // with B as primary are listed as B, A.
    add(primary);
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor && monitor != primary) add(monitor);
    }
    return out;
  }

  ScreenRect from_native(const ScreenRect& native) const override {
    auto origin = primary_native();
    // Both directions fall back to the unchanged rectangle, so a round trip also holds without a
    // display.
    return origin ? screen_from_native(native, *origin) : native;
  }

  ScreenRect to_native(const ScreenRect& frame) const override {
    auto origin = primary_native();
    return origin ? native_from_screen(frame, *origin) : frame;
  }

  std::unique_ptr<ScreenWatch> watch(std::function<void()> on_change) override {
    return std::make_unique<GdkWatch>(std::move(on_change));
  }

  std::unique_ptr<ScreenWatch> watch_window(void* native_window,
                                            std::function<void()> on_change) override {
    // The type check reads through the pointer, so it must be null or a live GObject. Null or a
    // non-widget gives a watch that never calls back.
    GtkWidget* window =
        native_window && GTK_IS_WIDGET(native_window) ? GTK_WIDGET(native_window) : nullptr;
    return std::make_unique<GdkWindowWatch>(window, std::move(on_change));
  }
};

}  // namespace

std::unique_ptr<Screens> make_gdk_screens() { return std::make_unique<GdkScreens>(); }

}  // namespace platform
