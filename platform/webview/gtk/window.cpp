// Native windows: GTK top-levels with an overlay that holds the window's own web view and any
// child web views placed over it.
#include <cmath>

#include "platform/webview/gtk/internal.h"

namespace platform::webview::gtk {
namespace {

// Rounds to the nearest unit, halves away from zero: 799.6 gives 800 and -10.5 gives -11, where a
// bare cast would cut them to 799 and -10.
int window_points(double value) { return static_cast<int>(std::lround(value)); }

Error window_gone() { return Error(ErrorKind::kClosed, "the window is gone"); }

// GDK gives monitor geometry in scaled application pixels, so position and size are multiplied by
// the scale to get device pixels: an area of 1920x1080 at scale 2 is reported as 3840x2160. A null
// monitor gives nullopt, which the callers pass on as success without a monitor.
std::optional<Monitor> describe(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  Monitor out;
  const char* model = gdk_monitor_get_model(monitor);
  // GDK can return null when it knows no model; the name is then left empty.
  out.name = model ? model : "";
  out.position = {area.x * scale, area.y * scale};
  out.size = {static_cast<unsigned>(area.width * scale),
              static_cast<unsigned>(area.height * scale)};
  out.scale_factor = scale;
  return out;
}

// A non-null window_ means the GTK window is alive, and the operations that return std::expected
// check it first and answer kClosed once it is gone. It is cleared in two ways: destroy() ends the
// window from this side without telling the host, while on_destroy handles an end that came from
// elsewhere and does tell it.
class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(std::shared_ptr<GtkBackend> backend, const WindowSettings& settings)
      : backend_(std::move(backend)), label_(settings.label), resizable_(settings.resizable) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    if (settings.transparent) {
      // An RGBA visual lets the transparent page show what lies behind the window.
      GdkScreen* screen = gtk_widget_get_screen(window_);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
        // The visual must be set before the window is realized further down, because the native
        // window is created with it.
        gtk_widget_set_visual(window_, visual);
      }
      // Keeps GTK from painting the theme's background, which would cover what should show
      // through.
      gtk_widget_set_app_paintable(window_, TRUE);
    }
    gtk_window_set_decorated(window, settings.decorations);
    // A window of a fixed size is one whose size hints allow only the size it is given (see
    // fix_size): GTK's own fixed windows take their content's natural size, and a web view's is its
    // page's, which WebKit reports for a page loaded again after its web process ended.
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.always_on_top);
    // If both settings are on, staying on top wins.
    gtk_window_set_keep_below(window, settings.always_on_bottom && !settings.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, settings.skip_taskbar);
    // This affects only whether the window takes focus when it appears; the next hint decides
    // whether it may take focus at all.
    gtk_window_set_focus_on_map(window, settings.focus);
    gtk_window_set_accept_focus(window, settings.focusable);

    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(overlay_);

    gtk_window_set_default_size(window, window_points(settings.inner_size.width),
                                window_points(settings.inner_size.height));
    if (!settings.resizable) {
      fix_size(window_points(settings.inner_size.width), window_points(settings.inner_size.height));
    }
    // An explicit position wins over centering; with neither, placement is left to the window
    // manager.
    if (settings.position) {
      gtk_window_move(window, window_points(settings.position->x),
                      window_points(settings.position->y));
    } else if (settings.center) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }

    // The handlers hold a bare pointer to this object, so they must be disconnected before it goes
    // away while the widget still lives.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
    // Creates the native window even if it starts hidden, so that current_monitor() has one to ask
    // about.
    gtk_widget_realize(window_);
    if (settings.visible) gtk_widget_show(window_);
  }

  ~GtkNativeWindow() override {
    if (window_ != nullptr) {
      // Destroying the widget emits "destroy" at once; disconnecting first keeps on_destroy from
      // running on a half-destroyed object.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  std::expected<std::unique_ptr<NativeWebView>, Error> create_webview(
      const WebViewSettings& settings, std::optional<Bounds> bounds) override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    return make_webview(backend_, GTK_OVERLAY(overlay_), settings, bounds);
  }

  std::expected<void, Error> show() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    gtk_widget_show(window_);
    return {};
  }
  std::expected<void, Error> hide() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    gtk_widget_hide(window_);
    return {};
  }
  std::expected<void, Error> focus() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    // Presenting also shows a hidden window and restores a minimized one. No input event is at
    // hand here to take a timestamp from.
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  }
  std::expected<bool, Error> is_visible() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    // This is GTK's own shown flag: a window that is minimized or covered by others still counts
    // as visible.
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  std::expected<bool, Error> is_focused() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  std::expected<void, Error> set_size(LogicalSize size) override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    // GTK accepts only positive sizes here, so 0.4, which rounds to 0, becomes 1.
    const int width = std::max(1, window_points(size.width));
    const int height = std::max(1, window_points(size.height));
    if (!resizable_) {
      // The limits must follow the new size: with hints still at 800x600, a resize to 1024x768
      // would be held at 800x600.
      fix_size(width, height);
      gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    }
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    return {};
  }
  std::expected<void, Error> set_position(LogicalPosition position) override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    gtk_window_move(GTK_WINDOW(window_), window_points(position.x), window_points(position.y));
    return {};
  }
  std::expected<void, Error> set_always_on_top(bool on_top) override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return {};
  }
  // The result is in device pixels while set_size() takes logical units: 800x600 at scale 2 reads
  // back as 1600x1200, so divide by scale_factor() before passing it on.
  std::expected<PhysicalSize, Error> inner_size() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<unsigned>(width * scale),
                        static_cast<unsigned>(height * scale)};
  }
  std::expected<PhysicalPosition, Error> outer_position() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window_);
    // GTK's position is in logical units and counts from the window's frame; scaling turns it into
    // device pixels.
    return PhysicalPosition{x * scale, y * scale};
  }
  std::expected<double, Error> scale_factor() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  std::expected<std::optional<Monitor>, Error> current_monitor() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    // Without a native window there is no monitor to name, which is a valid empty answer and not
    // an error.
    if (native == nullptr) return std::optional<Monitor>();
    return describe(gdk_display_get_monitor_at_window(display, native));
  }
  std::expected<std::optional<Monitor>, Error> primary_monitor() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X servers without RandR's primary output name none: the first monitor stands in.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    return describe(monitor);
  }
  std::expected<void, Error> destroy() override {
    if (window_ == nullptr) return std::unexpected(window_gone());
    // Clearing the field before the widget is destroyed makes any call that arrives meanwhile, and
    // any second destroy(), see the window as gone.
    GtkWidget* window = std::exchange(window_, nullptr);
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
    return {};
  }
  // Gives null instead of an error once the window is gone.
  void* native_handle() override { return window_; }

 private:
  // Neither the person nor the window manager can give the window another size than this one.
  void fix_size(int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    // The mask names the fields GDK should honor; both flags are needed, since the minimum alone
    // would still allow growing and the maximum alone shrinking.
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window_), nullptr, &hints,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // The framework decides; when the close goes ahead it destroys the window through destroy().
    if (BackendHost* host = self->backend_->host()) {
      // The host may destroy this object during the call, so the label is copied first and self is
      // not used afterwards.
      const std::string label = self->label_;
      (void)host->close_requested(label);
    }
    // TRUE stops GTK's default handling, which would destroy the window without waiting for the
    // decision.
    return TRUE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // Cleared before the host is told, so calls made from its callback get kClosed and the
    // destructor does not destroy the widget again.
    self->window_ = nullptr;
    if (BackendHost* host = self->backend_->host()) host->window_destroyed(self->label_);
  }

  std::shared_ptr<GtkBackend> backend_;
  std::string label_;
  // The only record that the size is fixed, because GTK itself is told that every window is
  // resizable.
  bool resizable_ = true;
  GtkWidget* window_ = nullptr;
  // Owned by window_ as its child and not reset when that is destroyed, so use it only after
  // checking window_.
  GtkWidget* overlay_ = nullptr;
};

}  // namespace

// The caller owns the result, and dropping it destroys the GTK window if it is still alive.
std::expected<std::unique_ptr<NativeWindow>, Error> make_window(std::shared_ptr<GtkBackend> backend,
                                                                const WindowSettings& settings) {
  return std::unique_ptr<NativeWindow>(new GtkNativeWindow(std::move(backend), settings));
}

}  // namespace platform::webview::gtk
