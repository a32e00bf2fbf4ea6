// Settings of a window and of a web view, fixed when they are created. Anything left unset keeps
// the framework's default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/geometry.h"

namespace platform::webview {

class WebView;
class Window;

// Asked on the main thread for every navigation of the web view, the first load included:
// true lets it proceed, false cancels it (the page stays where it is).
using NavigationHandler = std::function<bool(const WebView&, std::string_view url)>;
// A page asked to open a new window. The framework always refuses it; the handler only sees it.
using NewWindowHandler = std::function<void(const WebView&, std::string_view url)>;
// A download was asked for: true lets it proceed. Without a handler downloads are refused.
using DownloadHandler = std::function<bool(const WebView&, std::string_view url)>;

// A window was asked to close (close control, shortcut, Window::close). prevent() keeps it
// open. Destroying a window raises no close request.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};
using CloseHandler = std::function<void(const Window&, CloseRequest&)>;

struct WebViewSettings {
  std::string label;
  // A path of the embedded front end ("index.html", "native-workspace.html#/wimble-notch") or
  // an absolute URL. Embedded paths are loaded from the framework's own scheme.
  std::string url;
  // Run in the main frame before the page's own scripts, on every load, in this order (after
  // the application-wide ones of Builder::add_init_script).
  std::vector<std::string> init_scripts;
  // Run in every frame of the page, frames of any origin included, before each frame's own
  // scripts (after the application-wide ones of Builder::add_frame_script). Anything a frame
  // may not see (the command bridge, a nonce) belongs in init_scripts instead.
  std::vector<std::string> frame_scripts;
  bool transparent = false;
  bool focus = true;  // takes focus at creation
  bool devtools = false;
  bool drag_drop_handler = true;    // false: drops reach the page as web drag events
  bool accept_first_mouse = false;  // the first click on an inactive window reaches the page
  // Child web views only (a window's web view follows it): false creates it unseen. An unseen
  // child view still loads and draws its page, but nothing of it is on screen, clicks reach what
  // lies under it and it takes no focus, so that show() puts a page already drawn on screen.
  bool visible = true;

  NavigationHandler on_navigation;  // none: every navigation proceeds
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
};

struct WindowSettings {
  std::string label;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;  // none: the backend places it
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;  // false: created hidden
  bool focus = true;    // false: not focused at creation (still focusable)
  bool focusable = true;
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool private_api = false;  // the backend may use its private interfaces for transparency
  // The web view that fills the window; its label is the window's label.
  WebViewSettings webview;

  CloseHandler on_close_requested;  // none: a close request closes the window
};

}  // namespace platform::webview
