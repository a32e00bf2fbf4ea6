// A native window by label, holding one web view of its own label and any child web views. A
// handle with the same threading rules as WebView.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/error.h"
#include "platform/webview/geometry.h"
#include "platform/webview/settings.h"
#include "platform/webview/webview.h"

namespace platform::webview {

namespace detail {
struct WindowCore;
}

class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

  bool valid() const { return core_ != nullptr; }
  bool alive() const;
  const std::string& label() const;
  std::optional<App> app() const;

  std::expected<void, Error> show() const;
  std::expected<void, Error> hide() const;
  std::expected<void, Error> focus() const;
  std::expected<bool, Error> is_visible() const;
  std::expected<bool, Error> is_focused() const;

  std::expected<void, Error> set_size(LogicalSize size) const;  // inner size
  std::expected<void, Error> set_position(LogicalPosition position) const;
  std::expected<void, Error> set_always_on_top(bool on_top) const;
  std::expected<PhysicalSize, Error> inner_size() const;
  std::expected<PhysicalPosition, Error> outer_position() const;
  std::expected<double, Error> scale_factor() const;
  std::expected<std::optional<Monitor>, Error> current_monitor() const;
  std::expected<std::optional<Monitor>, Error> primary_monitor() const;

  // Asks to close: the close handler may prevent it.
  std::expected<void, Error> close() const;
  // Removes the window and its web views at once, without a close request.
  std::expected<void, Error> destroy() const;

  // The web view of the window's own label (absent for a window without one).
  std::optional<WebView> webview() const;
  std::vector<WebView> webviews() const;
  // True when the window holds exactly one web view, its own.
  bool single_webview() const;
  // Adds a child web view over the given area of the window's inner area.
  std::expected<WebView, Error> add_child(WebViewSettings settings, LogicalPosition position,
                                          LogicalSize size) const;

  // Replaces the close handler.
  void on_close_requested(CloseHandler handler) const;

  // The backend's native window (GtkWindow* in the GTK backend; null in the headless one).
  // Main thread only.
  void* native_handle() const;

  detail::WindowCore* core() const { return core_.get(); }
  const std::shared_ptr<detail::WindowCore>& shared_core() const { return core_; }
  friend bool operator==(const Window& a, const Window& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

}  // namespace platform::webview
