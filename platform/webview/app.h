// The application handle: managed state by type, windows and web views by label, the main
// queue, the worker and blocking pools, run events and exit. A cheap handle; copies share one
// application. The Builder collects state and hooks, then builds the App over a backend.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/webview/command.h"
#include "platform/webview/context.h"
#include "platform/webview/error.h"
#include "platform/webview/settings.h"
#include "platform/webview/shortcut.h"
#include "platform/webview/webview.h"
#include "platform/webview/window.h"

namespace platform::webview {

class Backend;
namespace detail {
struct AppCore;
}

enum class RunEventKind {
  kReady,          // the loop is about to deliver its first events
  kExitRequested,  // App::exit, the last window closed, or the system asked
  kExit,           // the loop is ending; nothing more is delivered
  kReopen,         // the user activated the running application (e.g. its icon)
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> exit_code = std::nullopt)
      : kind_(kind), exit_code_(exit_code) {}
  RunEventKind kind() const { return kind_; }
  std::optional<int> exit_code() const { return exit_code_; }  // kExitRequested, kExit
  void prevent_exit() { prevented_ = true; }                   // kExitRequested only
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> exit_code_;
  bool prevented_ = false;
};

// kStarted: a new document runs (the load committed); kFinished: it has loaded; kFailed: a load
// ended in an error, without its page (a load that another replaced, or whose response was taken
// as a download or refused, is no failure: the page it was to replace still runs).
enum class PageLoadEvent { kStarted, kFinished, kFailed };

struct PageLoad {
  PageLoadEvent event = PageLoadEvent::kStarted;
  std::string url;
};

using PageLoadHandler = std::function<void(const WebView&, const PageLoad&)>;

// Why the web process that ran a web view's page ended.
enum class WebProcessEnd {
  kCrashed,
  kExceededMemory,  // the system or the engine ended it for its memory
  kEndedByApi,      // ended on purpose by this program
};
std::string_view web_process_end_text(WebProcessEnd reason);
// The web process of a web view ended: the page is gone (it neither draws nor answers, and
// nothing of it comes back by itself) until the web view loads a page again. Main thread.
using WebProcessEndedHandler = std::function<void(const WebView&, WebProcessEnd)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using SetupHandler = std::function<std::expected<void, Error>(App&)>;
// A second copy of the program was started: its argument vector and working directory. May be
// called on any thread.
using SecondLaunchHandler =
    std::function<void(App&, std::vector<std::string> argv, std::string cwd)>;
// A registered global shortcut was pressed or released. Called on whichever thread the backend
// delivers it.
using ShortcutHandler = std::function<void(App&, const Hotkey&, ShortcutState)>;

// No bound: wait as long as it takes (the wait still ends when the application shuts down).
inline constexpr std::optional<std::chrono::milliseconds> kNoBound = std::nullopt;
// How long quitting waits for tasks still running on the pools (a keyring call that does not
// answer, say): as long as closing a connection's windows may take. What runs longer is left to
// end with the process.
inline constexpr std::chrono::milliseconds kQuitBound{2'000};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // ---- managed state, registered by the Builder, looked up by type (null when absent)
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  const AppContext& context() const;
  const PackageInfo& package() const { return context().package; }

  // ---- windows and web views by label
  std::optional<Window> window(std::string_view label) const;
  std::optional<WebView> webview(std::string_view label) const;
  std::vector<Window> windows() const;
  // Creates a window and its web view (main thread; from another thread the creation waits
  // on the main thread). The web view's label is the window's label.
  std::expected<Window, Error> create_window(WindowSettings settings) const;

  // ---- main thread
  bool is_main_thread() const;
  // Queues `task` on the main thread; kClosed once the application is shutting down.
  std::expected<void, Error> post(std::function<void()> task) const;
  // Runs `task` at once on the main thread, else posts it without waiting.
  std::expected<void, Error> run_on_main(std::function<void()> task) const;
  // Runs `task` on the main thread and waits for it: at once on the main thread, otherwise
  // posted and awaited up to `bound`. On kTimeout a task that has not started yet never runs;
  // kFailed when a posted task threw.
  template <class T>
  std::expected<T, Error> call_on_main(std::function<T()> task,
                                       std::optional<std::chrono::milliseconds> bound) const {
    auto result = std::make_shared<std::optional<T>>();
    auto waited =
        wait_on_main([task = std::move(task), result] { result->emplace(task()); }, bound);
    if (!waited) return std::unexpected(waited.error());
    return std::move(**result);
  }
  std::expected<void, Error> call_on_main(std::function<void()> task,
                                          std::optional<std::chrono::milliseconds> bound) const {
    return wait_on_main(std::move(task), bound);
  }

  // ---- background work: the worker pool (a few threads for short tasks) and the blocking
  // pool (tasks that may wait: on the system, the network or the user), which starts a thread
  // whenever none is idle, so a task there never waits behind another. Each task gets a stop
  // token raised at shutdown. kClosed once the application is shutting down.
  std::expected<void, Error> spawn(std::function<void(std::stop_token)> task) const;
  std::expected<void, Error> spawn_blocking(std::function<void(std::stop_token)> task) const;

  // ---- global shortcuts: registered with the system until unregistered or the end of the
  // process; their events go to the Builder's shortcut handler. Registering a hotkey that is
  // already registered is refused, as is one the system will not give. Main thread.
  std::expected<void, Error> register_shortcut(const Hotkey& hotkey) const;
  std::expected<void, Error> unregister_shortcut(const Hotkey& hotkey) const;
  bool shortcut_registered(const Hotkey& hotkey) const;

  // ---- life cycle
  // Asks the loop to end with `code`; the run-event handler sees kExitRequested first.
  void exit(int code) const;
  // Runs the framework's clean-up and replaces the process with a new instance.
  void restart() const;
  // Runs the event loop until exit; returns the exit code. Main thread. The application is
  // shut down when it returns, waiting at most kQuitBound for the pools' running tasks.
  int run() const;
  // Ends the application without its loop (tests; run() does this itself): drops queued main
  // work, stops and joins the pools, and releases every installed handler, so handlers that
  // hold App handles do not keep it alive. Main thread, not from inside a handler. Managed
  // state is kept and must not hold App handles.
  void shutdown() const;

  // The per-application data folder (named after the identifier); not created here.
  std::expected<std::filesystem::path, Error> local_data_dir() const;

  // ---- entry points of the backends (main thread)
  Backend& backend() const;
  detail::AppCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::expected<void, Error> wait_on_main(std::function<void()> task,
                                          std::optional<std::chrono::milliseconds> bound) const;

  std::shared_ptr<detail::AppCore> core_;
};

// A handle that does not keep the application alive, for handlers that managed state keeps.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app);
  // The application, unless it has ended.
  std::optional<App> lock() const;

 private:
  std::weak_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers one managed state; a second state of the same type replaces nothing and makes
  // build() fail.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    add_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    return *this;
  }
  template <class T, class... A>
  Builder& manage_new(A&&... args) {
    return manage(std::make_shared<T>(std::forward<A>(args)...));
  }

  // A script injected into the main frame of every page of every web view before the page's
  // own scripts.
  Builder& add_init_script(std::string script);
  // A script injected into every frame of every page of every web view (frames of any origin
  // included) before the frame's own scripts. It must carry nothing a frame may not see.
  Builder& add_frame_script(std::string script);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHandler handler);
  // Told for every web view whose web process ended (see WebProcessEndedHandler).
  Builder& on_web_process_ended(WebProcessEndedHandler handler);
  // Runs once on the main thread after the start-up windows exist and before the first event;
  // its failure makes build() fail.
  Builder& setup(SetupHandler handler);
  Builder& on_second_launch(SecondLaunchHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& on_shortcut(ShortcutHandler handler);
  // How many threads the worker pool has: 2 to 8; by default as many as the machine has cores,
  // within those bounds.
  Builder& worker_threads(std::size_t count);
  // The clock of the framework's own time bound (how long held reply bytes wait for their
  // page); the real one by default. It must outlive the application.
  Builder& clock(const base::Clock& clock);

  // Builds the application on the calling thread, which becomes the main thread: creates the
  // windows of the context, then runs the setup hook.
  std::expected<App, Error> build(AppContext context, std::shared_ptr<Backend> backend);

 private:
  void add_state(std::type_index type, std::shared_ptr<void> state);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::webview
