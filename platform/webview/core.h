// Internal to the framework: the shared cores behind the App, Window and WebView handles, the
// main queue and the task pools. Backends and the application use the public headers instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/webview/app.h"
#include "platform/webview/backend.h"
#include "platform/webview/held_bytes.h"

namespace platform::webview::detail {

struct AppCore;

struct WebViewCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  std::string window_label;
  WebViewSettings settings;               // handlers and the scripts as given by the caller
  std::unique_ptr<NativeWebView> native;  // main thread only
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> document{0};
  std::atomic<std::uint32_t> next_channel{0};
};

struct WindowCore {
  std::weak_ptr<AppCore> app;
  std::string label;
  std::unique_ptr<NativeWindow> native;  // main thread only
  std::atomic<bool> alive{true};
  mutable std::mutex mutex;  // guards the two members below
  CloseHandler close_handler;
  std::vector<std::shared_ptr<WebViewCore>> webviews;
};

// What a wait on the main thread shares with the posted task.
struct MainWait {
  enum class Stage { kQueued, kRunning, kDone, kFailed, kAbandoned, kDropped };
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::kQueued;
};

// A fixed set of threads (or one thread per task when `per_task`) taking tasks in order.
class TaskPool {
 public:
  TaskPool(std::size_t threads, bool per_task);
  ~TaskPool();
  bool spawn(std::function<void(std::stop_token)> task);
  // Refuses further tasks, drops queued ones and raises every stop token.
  void close();
  // Joins the threads (detaching the caller's own thread when it is one of them). With `until`,
  // threads still running a task then are detached instead of waited for.
  void join(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // close, then join.
  void shutdown(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
  AppCore(AppContext context, std::shared_ptr<Backend> backend, std::size_t worker_threads,
          const base::Clock& clock);
  ~AppCore() override;

  App handle() { return App(shared_from_this()); }

  AppContext context;
  std::shared_ptr<Backend> backend;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  std::vector<std::string> init_scripts;   // framework IPC script first, then the app's
  std::vector<std::string> frame_scripts;  // the app's scripts for every frame
  InvokeHandler invoke_handler;
  PageLoadHandler page_load_handler;
  WebProcessEndedHandler web_process_handler;
  SecondLaunchHandler second_launch_handler;
  RunEventHandler run_event_handler;
  ShortcutHandler shortcut_handler;
  // Guards the two handlers called from any thread (second launch, shortcut) and the list of
  // registered hotkeys.
  std::mutex shortcut_mutex;
  std::vector<Hotkey> shortcuts;  // registered with the backend
  // Hotkeys whose registration or removal is with the backend right now. The backend call is
  // made without the lock: it may wait for the main thread, which delivers presses under it.
  std::vector<Hotkey> shortcuts_changing;

  // Windows and web views by label.
  mutable std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<WebViewCore>, std::less<>> webviews;

  // The main queue.
  struct Task {
    std::function<void()> run;
    std::shared_ptr<MainWait> wait;
  };
  std::mutex queue_mutex;
  std::deque<Task> queue;
  bool queue_closed = false;

  TaskPool workers;
  TaskPool blocking;
  // Reply bytes held for the pages that asked; every document change goes through it.
  HeldTable held;
  std::atomic<bool> exiting{false};
  std::atomic<bool> shut_down{false};

  std::expected<void, Error> post(std::function<void()> task, std::shared_ptr<MainWait> wait = {});
  void close_queue();
  // Stops both pools and joins their threads; with `bound`, a task still running once it has
  // passed is left to end on its own.
  void shutdown(std::optional<std::chrono::milliseconds> bound = std::nullopt);
  // Drops every handler the application installed: they may hold App handles, which would
  // keep this core alive in a cycle.
  void release_handlers();

  std::shared_ptr<WindowCore> find_window(std::string_view label) const;
  std::shared_ptr<WebViewCore> find_webview(std::string_view label) const;

  // Main thread.
  std::expected<Window, Error> create_window_here(WindowSettings settings);
  std::expected<WebView, Error> add_webview_here(const std::shared_ptr<WindowCore>& window,
                                                 WebViewSettings settings,
                                                 std::optional<NativeWindow::Bounds> bounds);
  std::expected<void, Error> navigate_here(const std::shared_ptr<WebViewCore>& webview,
                                           std::string_view url);
  void destroy_window_here(const std::shared_ptr<WindowCore>& window);
  void close_webview_here(const std::shared_ptr<WebViewCore>& webview);
  void request_exit_here(std::optional<int> code, bool* allowed);
  void fire(RunEvent& event);

  // Evaluates `script` into `webview` only while it still shows `document`.
  std::expected<void, Error> eval_for_document(const std::shared_ptr<WebViewCore>& webview,
                                               std::uint64_t document, std::string script);

  // BackendHost
  void drain_main_queue() override;
  bool navigation_requested(std::string_view label, std::string_view url) override;
  void new_window_requested(std::string_view label, std::string_view url) override;
  bool download_requested(std::string_view label, std::string_view url) override;
  void page_load(std::string_view label, PageLoadEvent event, std::string_view url) override;
  void web_process_ended(std::string_view label, WebProcessEnd reason) override;
  bool close_requested(std::string_view window_label) override;
  void window_destroyed(std::string_view window_label) override;
  void ipc_message(std::string_view label, std::string_view page_url,
                   std::string_view message) override;
  void invoke(std::string_view label, std::string_view page_url, std::string command,
              base::json::Value payload, std::function<void(Reply)> reply) override;
  std::expected<AssetResponse, Error> serve(std::string_view url) override;
  std::expected<HeldBytes, Error> take_held(std::string_view label, std::string_view page_url,
                                            std::string_view id) override;
  void reopen() override;
  bool exit_requested(std::optional<int> code) override;
  void second_launch(std::vector<std::string> argv, std::string cwd) override;
  void shortcut_event(const Hotkey& hotkey, ShortcutState state) override;
};

// Where a channel's messages go: the web view and the document that created the channel.
}  // namespace platform::webview::detail

namespace platform::webview {
struct Channel::Target {
  std::weak_ptr<detail::WebViewCore> webview;
  std::uint64_t document = 0;
};
}  // namespace platform::webview
