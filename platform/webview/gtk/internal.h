// Internal to the GTK backend: the backend object, its native windows and web views, shared by
// backend.cpp, window.cpp and webview.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/backend.h"
#include "platform/webview/gtk/gtk.h"
#include "platform/webview/gtk/single_instance.h"
#include "platform/webview/gtk/web_data.h"

namespace platform::webview::gtk {

// The name of the script-message handler that carries command calls.
inline constexpr const char* kMessageHandler = "veldro";
// The message that carries held reply bytes to the page extension, and its answer (as in
// held_bytes_extension.cpp).
inline constexpr const char* kHeldBytesMessage = "veldro-held-bytes";
// What the page extension tells the application as its web process starts.
inline constexpr const char* kHeldBytesReady = "veldro-held-bytes-ready";
// The member of the marker object that carries a reply's byte string as base64.

// The way to the main thread that work finishing elsewhere keeps: it never keeps the backend
// alive (its last reference must be dropped on the main thread), and what it posts is skipped
// once the backend is gone.
struct MainThread {
  std::shared_ptr<std::atomic<bool>> alive;
  std::thread::id id;
  bool here() const { return std::this_thread::get_id() == id; }
  // Runs `task` on the main thread soon; any thread.
  void post(std::function<void()> task) const;
};

class GtkBackend;

// A grabbed hotkey: what keybinder's handler is given (a map node, so its address stays put).
struct HotkeyGrab {
  MainThread main;
  GtkBackend* backend;
  Hotkey hotkey;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  GtkBackend(BackendOptions options, std::unique_ptr<SingleInstance> instance);
  ~GtkBackend() override;

  // ---- Backend
  void attach(BackendHost& host) override;
  void detach() override;
  void configure(const AppContext& context) override;
  bool is_main_thread() const override;
  void wake() override;
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(
      const WindowSettings& settings) override;
  int run() override;
  void quit(int code) override;
  void restart() override;
  std::string ipc_transport() const override;
  bool takes_held_bytes() const override { return takes_held_.load(); }
  // X11 key grabs through keybinder; presses only (see hotkeys.cpp). From another thread the
  // call waits on the main thread, within a bound.
  std::expected<void, Error> register_hotkey(const Hotkey& hotkey) override;
  std::expected<void, Error> unregister_hotkey(const Hotkey& hotkey) override;

  // ---- for windows and web views (main thread)
  BackendHost* host() const { return host_; }
  WebKitWebContext* web_context() const { return web_context_; }
  MainThread main_thread() const { return MainThread{alive_, main_thread_}; }
  // The secret that the IPC transport puts before every message. Only the top frame's injected
  // script holds it, so a frame of another origin inside a page cannot pose as the page.
  const std::string& ipc_token() const { return ipc_token_; }
  // The live web views that fill their windows, oldest first: a new one is related to the
  // oldest, so that all of them share its web process.
  WebKitWebView* live_view() const { return views_.empty() ? nullptr : views_.front(); }
  void add_view(WebKitWebView* view) { views_.push_back(view); }
  void remove_view(WebKitWebView* view) { std::erase(views_, view); }
  // Downloads that a response decision already let through, by URL.
  std::multiset<std::string>& approved_downloads() { return approved_downloads_; }

 private:
  static gboolean on_wake(gpointer data);
  static gboolean on_signal(gpointer data);
  static gboolean on_interrupt(gpointer data);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download,
                                  gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_extension_message(WebKitWebContext* context, WebKitUserMessage* message,
                                       gpointer data);
  template <class Task>
  std::expected<void, Error> on_main_thread(Task task);
  // Gives up every grab this backend holds (main thread).
  void release_hotkeys();
  // With `proxies_ending_until`, waits at most until then for bus proxies that had the same
  // signal as this process to end (see remove_dead_proxy_sockets).
  void clean_runtime_folder(std::optional<std::chrono::steady_clock::time_point>
                                proxies_ending_until = std::nullopt) const;

  BackendOptions options_;
  std::unique_ptr<SingleInstance> instance_;
  BackendHost* host_ = nullptr;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  ProxySockets proxy_sockets_before_;  // the runtime folder's, before the first web process
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> wake_pending_{false};
  bool quit_requested_ = false;
  bool interrupted_ = false;  // a SIGINT came: the whole process group had it
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;
  std::multiset<std::string> approved_downloads_;
  std::vector<WebKitWebView*> views_;
  std::string ipc_token_;
  // The page extension said it answers (written on the main thread, read on any).
  std::atomic<bool> takes_held_{false};
  // Grabbed hotkeys by keybinder accelerator; main thread.
  std::map<std::string, HotkeyGrab> hotkeys_;
  // Shared with queued callbacks so that they do nothing once the backend is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

std::expected<std::unique_ptr<NativeWindow>, Error> make_window(std::shared_ptr<GtkBackend> backend,
                                                                const WindowSettings& settings);

// Creates the web view inside `overlay`: filling it when `bounds` is absent, else placed over it.
std::expected<std::unique_ptr<NativeWebView>, Error> make_webview(
    std::shared_ptr<GtkBackend> backend, GtkOverlay* overlay, const WebViewSettings& settings,
    std::optional<NativeWindow::Bounds> bounds);

// The label of the web view behind `view` (set at creation), or empty.
std::string webview_label(WebKitWebView* view);

// The keybinder accelerator of a hotkey ("<Alt>space" for Alt+Space); an error for what no X11
// key grab can express.
std::expected<std::string, Error> accelerator_text(const Hotkey& hotkey);

// Canonical form of a URL as WebKit reports it (WHATWG serialisation); the input when it does
// not parse.
std::string canonical_url(std::string_view url);

}  // namespace platform::webview::gtk
