// What a backend implements (native windows, web views, the event loop) and what it calls back
// into the framework core (navigation, page loads, IPC, assets, close and run events). The
// application never sees this; it exists for platform/webview/headless and platform/webview/gtk.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/webview/app.h"
#include "platform/webview/assets.h"
#include "platform/webview/command.h"
#include "platform/webview/error.h"
#include "platform/webview/geometry.h"
#include "platform/webview/held_bytes.h"
#include "platform/webview/settings.h"
#include "platform/webview/shortcut.h"

namespace platform::webview {

// Every method runs on the main thread; the core marshals calls from other threads.
class NativeWebView {
 public:
  virtual ~NativeWebView() = default;
  virtual std::expected<std::string, Error> url() = 0;
  virtual std::expected<void, Error> eval(std::string_view script) = 0;
  // Loads `url`, already approved by the navigation handler. The backend reports the load
  // through BackendHost::page_load (started, then finished).
  virtual std::expected<void, Error> load(std::string_view url) = 0;
  virtual std::expected<void, Error> reload() = 0;
  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> hide() = 0;
  virtual std::expected<void, Error> focus() = 0;
  virtual std::expected<void, Error> set_bounds(LogicalPosition position, LogicalSize size) = 0;
  virtual std::expected<void, Error> close() = 0;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // `settings.init_scripts` already holds every main-frame script in order (the framework's IPC
  // script, the application-wide ones, the web view's own); `settings.frame_scripts` those for
  // every frame (the application-wide ones, then the web view's own). `bounds` is absent for the
  // window's own web view, which fills the window.
  struct Bounds {
    LogicalPosition position;
    LogicalSize size;
  };
  virtual std::expected<std::unique_ptr<NativeWebView>, Error> create_webview(
      const WebViewSettings& settings, std::optional<Bounds> bounds) = 0;

  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> hide() = 0;
  virtual std::expected<void, Error> focus() = 0;
  virtual std::expected<bool, Error> is_visible() = 0;
  virtual std::expected<bool, Error> is_focused() = 0;
  virtual std::expected<void, Error> set_size(LogicalSize size) = 0;
  virtual std::expected<void, Error> set_position(LogicalPosition position) = 0;
  virtual std::expected<void, Error> set_always_on_top(bool on_top) = 0;
  virtual std::expected<PhysicalSize, Error> inner_size() = 0;
  virtual std::expected<PhysicalPosition, Error> outer_position() = 0;
  virtual std::expected<double, Error> scale_factor() = 0;
  virtual std::expected<std::optional<Monitor>, Error> current_monitor() = 0;
  virtual std::expected<std::optional<Monitor>, Error> primary_monitor() = 0;
  // Removes the native window without a close request.
  virtual std::expected<void, Error> destroy() = 0;
  virtual void* native_handle() = 0;
};

// Implemented by the framework core; a backend calls it on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // Runs the queued main-thread tasks (after Backend::wake).
  virtual void drain_main_queue() = 0;
  // A navigation of web view `label`, asked before it happens: true lets it proceed.
  virtual bool navigation_requested(std::string_view label, std::string_view url) = 0;
  virtual void new_window_requested(std::string_view label, std::string_view url) = 0;
  virtual bool download_requested(std::string_view label, std::string_view url) = 0;
  virtual void page_load(std::string_view label, PageLoadEvent event, std::string_view url) = 0;
  // The web process that ran the page of web view `label` ended: its document is gone.
  virtual void web_process_ended(std::string_view label, WebProcessEnd reason) = 0;
  // The user or the system asked to close a window: true when it closed (the core has then
  // destroyed it through NativeWindow::destroy); false when the close handler prevented it.
  virtual bool close_requested(std::string_view window_label) = 0;
  // A window went away without the core asking (the system destroyed it).
  virtual void window_destroyed(std::string_view window_label) = 0;
  // One raw message of the page-side IPC script (see ipc_script()): the core decodes it,
  // checks the grant, dispatches, and answers by evaluating the reply into the same page.
  virtual void ipc_message(std::string_view label, std::string_view page_url,
                           std::string_view message) = 0;
  // The same call already decoded; `reply` receives the one answer.
  virtual void invoke(std::string_view label, std::string_view page_url, std::string command,
                      base::json::Value payload, std::function<void(Reply)> reply) = 0;
  // A request on the embedded origin.
  virtual std::expected<AssetResponse, Error> serve(std::string_view url) = 0;
  // The page shown at `page_url` in web view `label` takes the bytes held under `id` for it
  // (see WebView::hold_bytes): once, and only the document they were held for.
  virtual std::expected<HeldBytes, Error> take_held(std::string_view label,
                                                    std::string_view page_url,
                                                    std::string_view id) = 0;
  virtual void reopen() = 0;
  // The system or the last window asked to end; false when the run-event handler prevented it.
  virtual bool exit_requested(std::optional<int> code) = 0;
  virtual void second_launch(std::vector<std::string> argv, std::string cwd) = 0;
  // A registered hotkey was pressed or released; any thread.
  virtual void shortcut_event(const Hotkey& hotkey, ShortcutState state) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void attach(BackendHost& host) = 0;
  // The host is being destroyed: from now on nothing may call into it, whatever still holds
  // the backend. Main thread.
  virtual void detach() {}
  // The application context, once, right after attach and before any window exists (the
  // default window icon, the package information). It outlives the backend's use of it.
  virtual void configure(const AppContext& context) { (void)context; }
  // The thread that called attach is the main thread.
  virtual bool is_main_thread() const = 0;
  // Tasks are waiting: call BackendHost::drain_main_queue on the main thread soon. Any thread.
  virtual void wake() = 0;
  virtual std::expected<std::unique_ptr<NativeWindow>, Error> create_window(
      const WindowSettings& settings) = 0;
  // Runs the loop until quit(); returns the code given to quit.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Replaces the process with a new instance of the program (after the core's clean-up).
  virtual void restart() = 0;
  // Whether the page-side transport takes held reply bytes (markers {"__veldro_held__":id}) and
  // hands them to the page: without it a reply carries its bytes inline.
  virtual bool takes_held_bytes() const { return false; }
  // The JavaScript expression of a function that sends one text message to the native side
  // (e.g. "m=>window.webkit.messageHandlers.veldro.postMessage(m)").
  virtual std::string ipc_transport() const = 0;
  // The system's global shortcuts (main thread). A backend without them refuses.
  virtual std::expected<void, Error> register_hotkey(const Hotkey& hotkey) {
    return std::unexpected(Error("global shortcuts are not available: " + hotkey_text(hotkey)));
  }
  virtual std::expected<void, Error> unregister_hotkey(const Hotkey& hotkey) {
    return std::unexpected(Error("global shortcuts are not available: " + hotkey_text(hotkey)));
  }
};

// The page-side IPC script, injected first into every page: defines window.__VELDRO_IPC__ with
// invoke(cmd, args) -> Promise, Channel(onmessage), and the reply and channel entry points the
// core evaluates. Messages are {"id":n,"cmd":name,"payload":args}.
std::string ipc_script(std::string_view transport);

}  // namespace platform::webview
