// The application core: registry of windows and web views, the main queue, run events, the
// page-facing entry points that backends call, and the App and Builder handles over it.
#include "platform/webview/app.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "platform/webview/core.h"
#include "platform/webview/origin.h"

namespace platform::webview {
namespace detail {
namespace {

// The floor also covers hardware_concurrency(), which may return 0 when the count is unknown.
constexpr std::size_t kFewestWorkers = 2;
constexpr std::size_t kMostWorkers = 8;

// Picks the size of the worker pool: the asked number, or else the number of hardware threads,
// forced into the range 2 to 8. A request for 1 gives 2, a request for 20 gives 8, and an unknown
// hardware count of 0 gives 2.
std::size_t worker_count(std::optional<std::size_t> asked) {
  return std::clamp<std::size_t>(asked.value_or(std::thread::hardware_concurrency()),
                                 kFewestWorkers, kMostWorkers);
}

// Runs an application handler for an event of the backend's loop: an exception must not unwind
// into the loop (through GLib, that ends the process). False when it threw.
template <class F>
bool contained(F&& handler) {
  try {
    handler();
    return true;
  } catch (...) {
    return false;
  }
}

// A page address for a web view's setting: embedded paths go to the framework's scheme.
std::string page_address(std::string_view url) {
  // Full addresses and the two schemes written without "//" pass through unchanged, so
  // "about:blank" stays as it is, while "index.html" matches none of the tests and is handed to
  // embedded_url. The prefix tests are case-sensitive.
  if (url.find("://") != std::string_view::npos || url.starts_with("about:") ||
      url.starts_with("data:")) {
    return std::string(url);
  }
  return embedded_url(url);
}

}  // namespace

// Expects a non-null backend, which Builder::build checks before it gets here. The backend is not
// attached in the constructor: build does that once the handlers and scripts are in place.
AppCore::AppCore(AppContext ctx, std::shared_ptr<Backend> be, std::size_t worker_threads,
                 const base::Clock& clock)
    : context(std::move(ctx)),
      backend(std::move(be)),
      workers(worker_threads, false),
      blocking(1, true),
      held(clock) {}

// Shutting down comes first, so that the queue is closed and the pools are told to stop before the
// native objects go. Web views are released ahead of the windows that hold them, the same order as
// in destroy_window_here.
AppCore::~AppCore() {
  shutdown();
  // The backend may outlive this core (its owner, a window handle kept elsewhere): its queued
  // wake-ups and native events must not reach freed memory.
  backend->detach();
  // Handles kept elsewhere (a worker's) must not take native objects down with them later,
  // on whatever thread drops them last.
  for (const auto& [label, webview] : webviews) {
    webview->alive = false;
    webview->native.reset();
  }
  for (const auto& [label, window] : windows) {
    window->alive = false;
    window->native.reset();
  }
}

// Callable from any thread. A refused task is never stored, so its wait would never settle: a
// caller that passes one must check the result before it blocks on it, as App::wait_on_main does.
// A null wait means that nobody is waiting for the outcome.
std::expected<void, Error> AppCore::post(std::function<void()> task,
                                         std::shared_ptr<MainWait> wait) {
  {
    std::lock_guard lock(queue_mutex);
    if (queue_closed) {
      return std::unexpected(Error(ErrorKind::kClosed, "the application is shutting down"));
    }
    queue.push_back(Task{std::move(task), std::move(wait)});
  }
  // Called after the queue lock is released, so a backend that reacts at once can enter
  // drain_main_queue without blocking on queue_mutex.
  backend->wake();
  return {};
}

// Runs queued tasks in the order they were posted until the queue is empty. The lock covers only
// the removal of one task, so a running task may post more; those run in this same call. A waited
// task goes from kQueued to kRunning and then to kDone or kFailed, and the stage is changed under
// the wait's own mutex.
void AppCore::drain_main_queue() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(queue_mutex);
      if (queue.empty()) return;
      task = std::move(queue.front());
      queue.pop_front();
    }
    if (task.wait) {
      std::lock_guard lock(task.wait->mutex);
      // The caller gave up before the task started: it must not run at all.
      if (task.wait->stage == MainWait::Stage::kAbandoned) continue;
      task.wait->stage = MainWait::Stage::kRunning;
    }
    // An exception must not unwind into the backend's loop, leave its waiter hanging or keep
    // the tasks behind it from running.
    bool failed = false;
    try {
      task.run();
    } catch (...) {
      failed = true;
    }
    // The stage is set and announced even after a throw, because App::wait_on_main without a bound
    // wakes only on a settled stage.
    if (task.wait) {
      std::lock_guard lock(task.wait->mutex);
      task.wait->stage = failed ? MainWait::Stage::kFailed : MainWait::Stage::kDone;
      task.wait->changed.notify_all();
    }
  }
}

// Refuses later posts and releases everybody who waits for a task that has not started. The tasks
// are swapped out first, so their wait mutexes are taken, and their captured objects destroyed,
// without queue_mutex held; a destructor that posts again gets the closed error and does not
// deadlock.
void AppCore::close_queue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(queue_mutex);
    queue_closed = true;
    dropped.swap(queue);
  }
  for (Task& task : dropped) {
    if (!task.wait) continue;
    std::lock_guard lock(task.wait->mutex);
    // A wait that its caller has already abandoned keeps that stage, since nobody is listening any
    // more.
    if (task.wait->stage == MainWait::Stage::kQueued) {
      task.wait->stage = MainWait::Stage::kDropped;
      task.wait->changed.notify_all();
    }
  }
}

// Works once: a second call returns immediately, even if the first is still waiting for the pools.
// The queue is closed before the joins because a worker may be blocked in wait_on_main for a task
// that the main thread, busy here, would never run; closing turns that wait into a kClosed error.
void AppCore::shutdown(std::optional<std::chrono::milliseconds> bound) {
  if (shut_down.exchange(true)) return;
  close_queue();
  std::optional<std::chrono::steady_clock::time_point> until;
  // One deadline serves both joins, so the bound limits their total. With a bound of 1000 ms, a
  // worker join that takes 700 ms leaves 300 ms for the blocking pool.
  if (bound) until = std::chrono::steady_clock::now() + *bound;
  // Both pools stop before either is waited for: a command on the worker pool may be waiting for
  // a task of the blocking pool.
  workers.close();
  blocking.close();
  workers.join(until);
  blocking.join(until);
  release_handlers();
}

// Drops the application's callbacks. A handler that captured an App owns the core that owns the
// handler, and this cycle would keep the core from ever being destroyed if the handlers were not
// cleared here.
void AppCore::release_handlers() {
  invoke_handler = nullptr;
  page_load_handler = nullptr;
  web_process_handler = nullptr;
  run_event_handler = nullptr;
  {
    std::lock_guard lock(shortcut_mutex);
    shortcut_handler = nullptr;
    second_launch_handler = nullptr;
  }
  // The cores are copied out first, so that no window mutex is taken while registry_mutex is held.
  // The other methods also take these two locks one after the other, never nested; keep it that
  // way to rule out a deadlock by lock order.
  std::vector<std::shared_ptr<WindowCore>> all_windows;
  std::vector<std::shared_ptr<WebViewCore>> all_webviews;
  {
    std::lock_guard lock(registry_mutex);
    for (const auto& [label, window] : windows) all_windows.push_back(window);
    for (const auto& [label, webview] : webviews) all_webviews.push_back(webview);
  }
  for (const auto& window : all_windows) {
    std::lock_guard lock(window->mutex);
    window->close_handler = nullptr;
  }
  for (const auto& webview : all_webviews) {
    webview->settings.on_navigation = nullptr;
    webview->settings.on_new_window = nullptr;
    webview->settings.on_download = nullptr;
  }
}

// The returned pointer shares ownership, so the core stays valid after the lock is released even
// if the window is closed meanwhile. A caller that needs a living window must still look at its
// alive flag.
std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(registry_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<WebViewCore> AppCore::find_webview(std::string_view label) const {
  std::lock_guard lock(registry_mutex);
  auto it = webviews.find(label);
  return it == webviews.end() ? nullptr : it->second;
}

// For the main thread only; App::create_window brings other callers there. The window is
// registered before its first web view is made, and a failure of the web view takes the window
// down again, so a caller sees both or neither.
std::expected<Window, Error> AppCore::create_window_here(WindowSettings settings) {
  if (settings.label.empty()) return std::unexpected(Error("a window needs a label"));
  // A window and its first web view share one label, whatever label the web view settings carried.
  // This is why both registries are searched for a duplicate below.
  settings.webview.label = settings.label;
  {
    std::lock_guard lock(registry_mutex);
    if (windows.contains(settings.label) || webviews.contains(settings.label)) {
      return std::unexpected(Error("a window labelled \"" + settings.label + "\" already exists"));
    }
  }
  // Backends get the settings without the handlers, which stay with the core alone.
  WindowSettings native_settings = settings;
  native_settings.on_close_requested = nullptr;
  native_settings.webview.on_navigation = nullptr;
  native_settings.webview.on_new_window = nullptr;
  native_settings.webview.on_download = nullptr;
  auto native = backend->create_window(native_settings);
  if (!native) return std::unexpected(native.error());

  auto window = std::make_shared<WindowCore>();
  // A weak reference, because the core owns its windows through the registry and a strong one
  // would keep both alive forever.
  window->app = weak_from_this();
  window->label = settings.label;
  window->native = std::move(*native);
  window->close_handler = std::move(settings.on_close_requested);
  {
    std::lock_guard lock(registry_mutex);
    windows.emplace(window->label, window);
  }
  auto webview = add_webview_here(window, std::move(settings.webview), std::nullopt);
  // By now the window is in the registry and has a native object, so returning the error alone
  // would leave an empty window and block its label.
  if (!webview) {
    destroy_window_here(window);
    return std::unexpected(webview.error());
  }
  return Window(window);
}

// Used for a window's first web view, with no bounds, and for further ones placed at given bounds.
// The core keeps the settings with their handlers, while the native side gets a copy with the
// merged scripts and the resolved address but without handlers.
std::expected<WebView, Error> AppCore::add_webview_here(
    const std::shared_ptr<WindowCore>& window, WebViewSettings settings,
    std::optional<NativeWindow::Bounds> bounds) {
  if (!window->alive.load())
    return std::unexpected(Error(ErrorKind::kClosed, "the window is gone"));
  if (settings.label.empty()) return std::unexpected(Error("a web view needs a label"));
  {
    std::lock_guard lock(registry_mutex);
    // The window's own label counts as taken only for a web view with bounds. For window "main",
    // the first web view "main" comes without bounds and passes although the window is already
    // registered, whereas a later one with bounds and the label "main" is refused.
    if (webviews.contains(settings.label) || (bounds && windows.contains(settings.label))) {
      return std::unexpected(
          Error("a web view labelled \"" + settings.label + "\" already exists"));
    }
  }
  WebViewSettings native_settings = settings;
  // Application-wide scripts go ahead of the web view's own, and build puts the IPC script first
  // of all. With the core list [ipc, a] and the web view's list [b], the page gets [ipc, a, b], so
  // later scripts can rely on the earlier ones.
  native_settings.init_scripts = init_scripts;
  native_settings.init_scripts.insert(native_settings.init_scripts.end(),
                                      settings.init_scripts.begin(), settings.init_scripts.end());
  native_settings.frame_scripts = frame_scripts;
  native_settings.frame_scripts.insert(native_settings.frame_scripts.end(),
                                       settings.frame_scripts.begin(),
                                       settings.frame_scripts.end());
  native_settings.url = page_address(settings.url);
  native_settings.on_navigation = nullptr;
  native_settings.on_new_window = nullptr;
  native_settings.on_download = nullptr;
  auto native = window->native->create_webview(native_settings, bounds);
  if (!native) return std::unexpected(native.error());

  auto webview = std::make_shared<WebViewCore>();
  webview->app = weak_from_this();
  webview->label = settings.label;
  webview->window_label = window->label;
  webview->settings = std::move(settings);
  webview->native = std::move(*native);
  {
    std::lock_guard lock(registry_mutex);
    webviews.emplace(webview->label, webview);
  }
  {
    std::lock_guard lock(window->mutex);
    window->webviews.push_back(webview);
  }
  if (!native_settings.url.empty()) {
    // A refused or failed first load leaves an empty web view; creation still succeeded.
    (void)navigate_here(webview, native_settings.url);
  }
  return WebView(webview);
}

// Resolves the address first, so the handler judges the same address that is then loaded. Without
// a handler every address is allowed.
std::expected<void, Error> AppCore::navigate_here(const std::shared_ptr<WebViewCore>& webview,
                                                  std::string_view url) {
  if (!webview->alive.load())
    return std::unexpected(Error(ErrorKind::kClosed, "the web view is gone"));
  const std::string address = page_address(url);
  if (webview->settings.on_navigation) {
    // Starts as false so that a handler that throws counts as a refusal.
    bool allowed = false;
    (void)contained([&] { allowed = webview->settings.on_navigation(WebView(webview), address); });
    if (!allowed) return std::unexpected(Error("the navigation was refused"));
  }
  // The handler may have closed the web view.
  if (!webview->alive.load())
    return std::unexpected(Error(ErrorKind::kClosed, "the web view is gone"));
  return webview->native->load(address);
}

// Tears a window down in a fixed order: mark it dead, take its children, unregister, end the
// documents, destroy the native window, release the native objects. The exchange lets one caller
// through, so a repeated or nested call does nothing.
void AppCore::destroy_window_here(const std::shared_ptr<WindowCore>& window) {
  if (!window->alive.exchange(false)) return;
  std::vector<std::shared_ptr<WebViewCore>> children;
  {
    std::lock_guard lock(window->mutex);
    children.swap(window->webviews);
  }
  {
    std::lock_guard lock(registry_mutex);
    // The pointer is compared as well as the label, so that a different window now registered
    // under the same label is left alone.
    if (auto it = windows.find(window->label); it != windows.end() && it->second == window) {
      windows.erase(it);
    }
    for (const auto& child : children) {
      if (auto it = webviews.find(child->label); it != webviews.end() && it->second == child) {
        webviews.erase(it);
      }
    }
  }
  for (const auto& child : children) {
    child->alive = false;
    held.end_document(*child);  // channels and held bytes of the page die with it
  }
  (void)window->native->destroy();
  // Released here, on the main thread: a handle that a worker drops last must not destroy
  // native objects there. Nothing reaches a native object once its core is not alive.
  for (const auto& child : children) child->native.reset();
  window->native.reset();
}

// Closes one web view and leaves its window open. The window is looked up by label and may already
// be gone, in which case there is no child list to clean.
void AppCore::close_webview_here(const std::shared_ptr<WebViewCore>& webview) {
  if (!webview->alive.exchange(false)) return;
  held.end_document(*webview);
  {
    std::lock_guard lock(registry_mutex);
    if (auto it = webviews.find(webview->label); it != webviews.end() && it->second == webview) {
      webviews.erase(it);
    }
  }
  if (auto window = find_window(webview->window_label)) {
    std::lock_guard lock(window->mutex);
    std::erase(window->webviews, webview);
  }
  (void)webview->native->close();
  webview->native.reset();  // on the main thread, as in destroy_window_here
}

// Runs a script only in the document it was meant for. On the main thread the result is that of
// the evaluation itself; from another thread success means only that the script was queued, and it
// is dropped silently if the page changes before its turn. For example, a script for document 3
// does not run once the counter is at 4.
std::expected<void, Error> AppCore::eval_for_document(const std::shared_ptr<WebViewCore>& webview,
                                                      std::uint64_t document, std::string script) {
  auto stale = [&] { return !webview->alive.load() || webview->document.load() != document; };
  if (stale()) {
    return std::unexpected(Error(ErrorKind::kClosed, "the page has reloaded or closed"));
  }
  if (backend->is_main_thread()) return webview->native->eval(script);
  return post([webview, document, script = std::move(script)] {
    // Checked again: the page may have moved on while the script waited in the queue.
    if (webview->alive.load() && webview->document.load() == document) {
      (void)webview->native->eval(script);
    }
  });
}

// The event is passed by reference, so what the handler records in it, such as preventing the
// exit, can be read by the caller afterwards, even if the handler then throws.
void AppCore::fire(RunEvent& event) {
  if (!run_event_handler) return;
  App app = handle();
  (void)contained([&] { run_event_handler(app, event); });
}

// Leaving takes two steps: kExitRequested, which the handler can prevent, and then kExit, which it
// cannot. Without a code the first event carries none, while kExit and quit get 0. The allowed
// pointer may be null when nobody needs the answer.
void AppCore::request_exit_here(std::optional<int> code, bool* allowed) {
  RunEvent requested(RunEventKind::kExitRequested, code);
  fire(requested);
  if (requested.exit_prevented()) {
    if (allowed) *allowed = false;
    return;
  }
  if (allowed) *allowed = true;
  // A further request still fires kExitRequested and can be reported as allowed, but kExit and
  // quit happen once.
  if (exiting.exchange(true)) return;
  RunEvent exit(RunEventKind::kExit, code.value_or(0));
  fire(exit);
  backend->quit(code.value_or(0));
}

// True lets the navigation go on. An unknown label or a throwing handler refuses it, while a web
// view without a handler allows it.
bool AppCore::navigation_requested(std::string_view label, std::string_view url) {
  auto webview = find_webview(label);
  if (!webview) return false;
  if (!webview->settings.on_navigation) return true;
  bool allowed = false;
  (void)contained([&] { allowed = webview->settings.on_navigation(WebView(webview), url); });
  return allowed;
}

void AppCore::new_window_requested(std::string_view label, std::string_view url) {
  auto webview = find_webview(label);
  if (webview && webview->settings.on_new_window) {
    (void)contained([&] { webview->settings.on_new_window(WebView(webview), url); });
  }
}

// Unlike a navigation, a download is refused when no handler is set: it needs an explicit yes.
bool AppCore::download_requested(std::string_view label, std::string_view url) {
  auto webview = find_webview(label);
  if (!webview || !webview->settings.on_download) return false;
  bool allowed = false;
  (void)contained([&] { allowed = webview->settings.on_download(WebView(webview), url); });
  return allowed;
}

// The old document is ended before the handler runs. The other way round, whatever the handler
// sets up for the new page at kStarted could be cut off together with the old one.
void AppCore::page_load(std::string_view label, PageLoadEvent event, std::string_view url) {
  auto webview = find_webview(label);
  if (!webview) return;
  // A new document begins: whatever belonged to the old one (callback channels, pending
  // replies) must not reach the new page.
  if (event == PageLoadEvent::kStarted) held.end_document(*webview);
  if (page_load_handler) {
    (void)contained([&] {
      page_load_handler(WebView(webview), PageLoad{event, std::string(url)});
    });
  }
}

void AppCore::web_process_ended(std::string_view label, WebProcessEnd reason) {
  auto webview = find_webview(label);
  if (!webview) return;
  // The document died with its process: its channels and held bytes go with it.
  held.end_document(*webview);
  if (web_process_handler) {
    (void)contained([&] { web_process_handler(WebView(webview), reason); });
  }
}

// Returns true when the window was destroyed, false when it stays or is unknown. Without a handler
// nothing can prevent the close.
bool AppCore::close_requested(std::string_view window_label) {
  auto window = find_window(window_label);
  if (!window) return false;
  CloseHandler handler;
  {
    std::lock_guard lock(window->mutex);
    // Copied so that it runs without the window's mutex, which is not recursive:
    // destroy_window_here, which the handler may reach through its Window, locks it again. The
    // copy also keeps the function alive if the stored one is replaced meanwhile.
    handler = window->close_handler;
  }
  CloseRequest request;
  // A handler that failed may have meant to keep the window: it stays.
  if (handler && !contained([&] { handler(Window(window), request); })) return false;
  if (request.prevented()) return false;
  destroy_window_here(window);
  return true;
}

// Handles a window that went away on the native side, so there is no destroy call here. When
// destroy_window_here started it, the window is already unregistered and this returns at the
// lookup.
void AppCore::window_destroyed(std::string_view window_label) {
  auto window = find_window(window_label);
  if (!window) return;
  if (!window->alive.exchange(false)) return;
  std::vector<std::shared_ptr<WebViewCore>> children;
  {
    std::lock_guard lock(window->mutex);
    children.swap(window->webviews);
  }
  {
    std::lock_guard lock(registry_mutex);
    windows.erase(window->label);
    for (const auto& child : children) {
      child->alive = false;
      held.end_document(*child);
      webviews.erase(child->label);
    }
  }
  // As in destroy_window_here. `window_label` may belong to the native window: not used below.
  for (const auto& child : children) child->native.reset();
  window->native.reset();
}

// Carries a page's command to the application: find the web view, check the access rules,
// normalise the arguments, then call the handler. Failures before the handler go out through reply
// directly; once reply has moved into the Responder, only call.responder may answer.
void AppCore::invoke(std::string_view label, std::string_view page_url, std::string command,
                     base::json::Value payload, std::function<void(Reply)> reply) {
  auto webview = find_webview(label);
  if (!webview) {
    reply(std::unexpected(std::string("the calling web view is gone")));
    return;
  }
  // The origin tells whether the calling page is an embedded one, judged from the address passed
  // with this call and not from the address the web view was created with.
  const CallOrigin origin{command, webview->label, webview->window_label,
                          is_embedded_url(page_url)};
  if (!access_allowed(context.access, origin)) {
    reply(std::unexpected(refusal_text(command, webview->label, webview->window_label)));
    return;
  }
  // A command sent without arguments is treated as one with an empty object. Any other non-object,
  // such as the array [1, 2], is rejected before the handler sees it.
  if (payload.is_null()) payload = base::json::Value::object();
  if (!payload.is_object()) {
    reply(std::unexpected("invalid arguments of command \"" + command +
                          "\": expected an argument object"));
    return;
  }
  // The command is copied and not moved because the error texts below still need it. The document
  // number is recorded now, so a later answer can be matched to the page that made the call.
  Invoke call{command,
              std::move(payload),
              WebView(webview),
              std::string(page_url),
              Responder(std::move(reply)),
              webview->document.load()};
  bool handled = false;
  try {
    // With no handler set, handled stays false and the page is told that the command was not
    // found.
    handled = invoke_handler && invoke_handler(call);
  } catch (...) {
    // A body that throws answers its page (unless it replied already) instead of unwinding
    // into the backend's loop.
    call.responder.reject("command \"" + command + "\" failed");
    return;
  }
  if (!handled) call.responder.reject(not_found_text(command));
}

std::expected<AssetResponse, Error> AppCore::serve(std::string_view url) {
  return serve_asset(context, url);
}

std::expected<HeldBytes, Error> AppCore::take_held(std::string_view label,
                                                   std::string_view page_url, std::string_view id) {
  auto webview = find_webview(label);
  // Only an embedded page gets bytes, as only an embedded page gets its command calls through.
  if (!webview || !is_embedded_url(page_url)) {
    return std::unexpected(Error(ErrorKind::kRefused, "no such bytes are held for this page"));
  }
  return held.take(*webview, id);
}

void AppCore::reopen() {
  RunEvent event(RunEventKind::kReopen);
  fire(event);
}

bool AppCore::exit_requested(std::optional<int> code) {
  bool allowed = false;
  request_exit_here(code, &allowed);
  return allowed;
}

// The handler is copied under the lock and called without it, so it may itself use functions that
// take shortcut_mutex, such as App::register_shortcut. With no handler the launch is ignored.
void AppCore::second_launch(std::vector<std::string> argv, std::string cwd) {
  SecondLaunchHandler handler;
  {
    std::lock_guard lock(shortcut_mutex);
    handler = second_launch_handler;
  }
  if (!handler) return;
  App app = handle();
  (void)contained([&] { handler(app, std::move(argv), std::move(cwd)); });
}

void AppCore::shortcut_event(const Hotkey& hotkey, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(shortcut_mutex);
    // Only registered hotkeys are delivered. An event that arrives while a key is still being
    // registered, or after its removal has begun, is dropped.
    if (std::find(shortcuts.begin(), shortcuts.end(), hotkey) == shortcuts.end()) return;
    handler = shortcut_handler;
  }
  if (!handler) return;
  App app = handle();
  (void)contained([&] { handler(app, hotkey, state); });
}

}  // namespace detail

std::string_view web_process_end_text(WebProcessEnd reason) {
  switch (reason) {
    case WebProcessEnd::kCrashed:
      return "crashed";
    case WebProcessEnd::kExceededMemory:
      return "exceeded its memory";
    case WebProcessEnd::kEndedByApi:
      return "ended on purpose";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new reason is added and not handled.
  return "ended";
}

// ---- App

const AppContext& App::context() const { return core_->context; }

std::optional<Window> App::window(std::string_view label) const {
  if (auto window = core_->find_window(label)) return Window(window);
  return std::nullopt;
}

std::optional<WebView> App::webview(std::string_view label) const {
  if (auto webview = core_->find_webview(label)) return WebView(webview);
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->registry_mutex);
  for (const auto& [label, window] : core_->windows) out.emplace_back(window);
  return out;
}

// Creates the window directly on the main thread; elsewhere it sends the work there and blocks
// until it is done, without a time limit. Two errors can come back: that of the wait, such as a
// shutdown, and that of the creation inside it.
std::expected<Window, Error> App::create_window(WindowSettings settings) const {
  if (is_main_thread()) return core_->create_window_here(std::move(settings));
  auto core = core_;
  auto made = call_on_main<std::expected<Window, Error>>(
      [core, settings = std::move(settings)]() mutable {
        return core->create_window_here(std::move(settings));
      },
      kNoBound);
  if (!made) return std::unexpected(made.error());
  return std::move(*made);
}

bool App::is_main_thread() const { return core_->backend->is_main_thread(); }

// Always queues, even on the main thread, so the task runs after the current one has returned.
std::expected<void, Error> App::post(std::function<void()> task) const {
  return core_->post(std::move(task));
}

// On the main thread the task runs before this returns and its exceptions reach the caller. From
// another thread it is only queued, and drain_main_queue swallows what it throws.
std::expected<void, Error> App::run_on_main(std::function<void()> task) const {
  if (is_main_thread()) {
    task();
    return {};
  }
  return core_->post(std::move(task));
}

std::expected<void, Error> App::wait_on_main(std::function<void()> task,
                                             std::optional<std::chrono::milliseconds> bound) const {
  // Waiting here on the main thread would deadlock, since that thread is the one that runs the
  // queue.
  if (is_main_thread()) {
    task();
    return {};
  }
  auto wait = std::make_shared<detail::MainWait>();
  if (auto posted = core_->post(std::move(task), wait); !posted) return posted;

  using Stage = detail::MainWait::Stage;
  std::unique_lock lock(wait->mutex);
  auto settled = [&] {
    return wait->stage == Stage::kDone || wait->stage == Stage::kFailed ||
           wait->stage == Stage::kDropped;
  };
  if (bound) {
    if (!wait->changed.wait_for(lock, *bound, settled)) {
      // Only a task that has not started can be withdrawn. One that is already running goes on
      // after the timeout has been returned, so a bounded task must not refer to locals of its
      // caller; the shared wait object stays valid for both sides.
      if (wait->stage == Stage::kQueued) wait->stage = Stage::kAbandoned;
      return std::unexpected(Error(ErrorKind::kTimeout, "the main thread did not answer in time"));
    }
  } else {
    wait->changed.wait(lock, settled);
  }
  if (wait->stage == Stage::kDropped) {
    return std::unexpected(Error(ErrorKind::kClosed, "the application is shutting down"));
  }
  if (wait->stage == Stage::kFailed) {
    return std::unexpected(Error(ErrorKind::kFailed, "the task on the main thread failed"));
  }
  return {};
}

std::expected<void, Error> App::spawn(std::function<void(std::stop_token)> task) const {
  if (!core_->workers.spawn(std::move(task))) {
    return std::unexpected(Error(ErrorKind::kClosed, "the application is shutting down"));
  }
  return {};
}

std::expected<void, Error> App::spawn_blocking(std::function<void(std::stop_token)> task) const {
  if (!core_->blocking.spawn(std::move(task))) {
    return std::unexpected(Error(ErrorKind::kClosed, "the application is shutting down"));
  }
  return {};
}

// Queued even on the main thread, so the calling handler finishes before the exit events fire. The
// handler can still prevent this exit. After the queue is closed the call has no effect.
void App::exit(int code) const {
  auto core = core_;
  (void)core_->post([core, code] { core->request_exit_here(code, nullptr); });
}

// Fires kExit without asking through kExitRequested, so a restart cannot be prevented. The
// exchange avoids a second kExit when an exit is already under way, and the pools are stopped
// before the backend restarts.
void App::restart() const {
  auto core = core_;
  (void)run_on_main([core] {
    if (!core->exiting.exchange(true)) {
      RunEvent exit(RunEventKind::kExit, 0);
      core->fire(exit);
    }
    core->shutdown(kQuitBound);
    core->backend->restart();
  });
}

// kReady is fired before the loop starts, so tasks posted by its handler wait in the queue until
// the loop runs. The call blocks until the backend's loop ends and returns its exit code.
int App::run() const {
  RunEvent ready(RunEventKind::kReady);
  core_->fire(ready);
  const int code = core_->backend->run();
  core_->shutdown(kQuitBound);
  return code;
}

// The backend is called without shortcut_mutex, because shortcut_event needs that mutex and could
// otherwise be blocked for the whole call. Meanwhile shortcuts_changing reserves the key: if two
// threads register the same one, the second gets the "is being changed" error.
std::expected<void, Error> App::register_shortcut(const Hotkey& hotkey) const {
  {
    std::lock_guard lock(core_->shortcut_mutex);
    if (std::ranges::find(core_->shortcuts, hotkey) != core_->shortcuts.end()) {
      return std::unexpected(
          Error("the shortcut " + hotkey_text(hotkey) + " is already registered"));
    }
    if (std::ranges::find(core_->shortcuts_changing, hotkey) != core_->shortcuts_changing.end()) {
      return std::unexpected(Error("the shortcut " + hotkey_text(hotkey) + " is being changed"));
    }
    core_->shortcuts_changing.push_back(hotkey);
  }
  auto done = core_->backend->register_hotkey(hotkey);
  // The reservation is removed whether or not the backend succeeded, otherwise a failed key could
  // never be tried again.
  std::lock_guard lock(core_->shortcut_mutex);
  std::erase(core_->shortcuts_changing, hotkey);
  if (!done) return done;
  core_->shortcuts.push_back(hotkey);
  return {};
}

std::expected<void, Error> App::unregister_shortcut(const Hotkey& hotkey) const {
  {
    std::lock_guard lock(core_->shortcut_mutex);
    auto it = std::ranges::find(core_->shortcuts, hotkey);
    if (it == core_->shortcuts.end()) {
      return std::unexpected(Error(ErrorKind::kNotFound,
                                   "the shortcut " + hotkey_text(hotkey) + " is not registered"));
    }
    // Presses stop reaching the handler from here on.
    core_->shortcuts.erase(it);
    // While the backend works, the key is neither registered nor free: shortcut_registered says
    // false, yet register_shortcut refuses it until the change is complete.
    core_->shortcuts_changing.push_back(hotkey);
  }
  auto done = core_->backend->unregister_hotkey(hotkey);
  std::lock_guard lock(core_->shortcut_mutex);
  std::erase(core_->shortcuts_changing, hotkey);
  if (!done) {
    core_->shortcuts.push_back(hotkey);  // the grab is still there
    return done;
  }
  return {};
}

bool App::shortcut_registered(const Hotkey& hotkey) const {
  std::lock_guard lock(core_->shortcut_mutex);
  const auto& list = core_->shortcuts;
  return std::find(list.begin(), list.end(), hotkey) != list.end();
}

void App::shutdown() const { core_->shutdown(); }

std::expected<std::filesystem::path, Error> App::local_data_dir() const {
  auto dir = base::local_data_dir(core_->context.package.identifier);
  if (!dir) return std::unexpected(Error(dir.error()));
  return *dir;
}

Backend& App::backend() const { return *core_->backend; }

// Holds no ownership, so an object kept by the application core can refer back to it without a
// cycle. Made from an App without a core, it stays empty and lock returns nothing.
WeakApp::WeakApp(const App& app) {
  if (app.core() != nullptr) core_ = app.core()->weak_from_this();
}

std::optional<App> WeakApp::lock() const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return App(std::move(core));
}

// Finds a state object by its exact type, or returns null. It reads without a lock because build
// fills the list before windows or setup exist and nothing here changes it afterwards.
std::shared_ptr<void> App::find_state(std::type_index type) const {
  for (const auto& [key, value] : core_->states) {
    if (key == type) return value;
  }
  return nullptr;
}

// ---- Builder

struct Builder::Impl {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  // Set when a type is added twice. add_state has no way to return an error, so the name is kept
  // for build to report.
  std::optional<std::string> duplicate_state;
  std::vector<std::string> init_scripts;
  std::vector<std::string> frame_scripts;
  InvokeHandler invoke_handler;
  PageLoadHandler page_load_handler;
  WebProcessEndedHandler web_process_handler;
  SetupHandler setup_handler;
  SecondLaunchHandler second_launch_handler;
  RunEventHandler run_event_handler;
  ShortcutHandler shortcut_handler;
  std::optional<std::size_t> worker_threads;
  const base::Clock* clock = &base::real_clock();
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr must know the full type to delete it.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// Each type may have one state object. The first one stays in the list, but any duplicate makes
// build fail.
void Builder::add_state(std::type_index type, std::shared_ptr<void> state) {
  for (const auto& [key, value] : impl_->states) {
    if (key == type) {
      impl_->duplicate_state = type.name();
      return;
    }
  }
  impl_->states.emplace_back(type, std::move(state));
}

Builder& Builder::add_init_script(std::string script) {
  impl_->init_scripts.push_back(std::move(script));
  return *this;
}

Builder& Builder::add_frame_script(std::string script) {
  impl_->frame_scripts.push_back(std::move(script));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHandler handler) {
  impl_->page_load_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_web_process_ended(WebProcessEndedHandler handler) {
  impl_->web_process_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  impl_->setup_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_second_launch(SecondLaunchHandler handler) {
  impl_->second_launch_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_run_event(RunEventHandler handler) {
  impl_->run_event_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_shortcut(ShortcutHandler handler) {
  impl_->shortcut_handler = std::move(handler);
  return *this;
}

// The count is a wish: build passes it through worker_count, which keeps it between 2 and 8.
Builder& Builder::worker_threads(std::size_t count) {
  impl_->worker_threads = count;
  return *this;
}

// Keeps only the address, so the clock must still exist when build is called; a temporary would
// dangle.
Builder& Builder::clock(const base::Clock& clock) {
  impl_->clock = &clock;
  return *this;
}

// Assembles the core in an order that matters: state, scripts and handlers first, then the backend
// is attached, then the windows are created, and setup runs last so that it finds them. The
// collected parts are moved out, so a builder is good for one successful build.
std::expected<App, Error> Builder::build(AppContext context, std::shared_ptr<Backend> backend) {
  if (!backend) return std::unexpected(Error("no backend"));
  if (impl_->duplicate_state) {
    return std::unexpected(Error("state registered twice: " + *impl_->duplicate_state));
  }
  auto core =
      std::make_shared<detail::AppCore>(std::move(context), std::move(backend),
                                        detail::worker_count(impl_->worker_threads), *impl_->clock);
  core->states = std::move(impl_->states);
  core->init_scripts.push_back(ipc_script(core->backend->ipc_transport()));
  for (std::string& script : impl_->init_scripts) core->init_scripts.push_back(std::move(script));
  core->frame_scripts = std::move(impl_->frame_scripts);
  core->invoke_handler = std::move(impl_->invoke_handler);
  core->page_load_handler = std::move(impl_->page_load_handler);
  core->web_process_handler = std::move(impl_->web_process_handler);
  core->second_launch_handler = std::move(impl_->second_launch_handler);
  core->run_event_handler = std::move(impl_->run_event_handler);
  core->shortcut_handler = std::move(impl_->shortcut_handler);
  // From here on the backend can report events to the core, so the handlers must already be set.
  core->backend->attach(*core);
  core->backend->configure(core->context);

  for (const WindowSettings& settings : core->context.windows) {
    if (auto made = core->create_window_here(settings); !made) {
      // Shuts the pools down and clears the handlers, so that captured handles do not keep the
      // half-built core alive. Windows created earlier in the loop go with the core.
      core->shutdown();
      return std::unexpected(
          Error("window \"" + settings.label + "\" could not be created: " + made.error().text()));
    }
  }
  App app(core);
  if (impl_->setup_handler) {
    if (auto done = impl_->setup_handler(app); !done) {
      core->shutdown();
      return std::unexpected(Error("setup failed: " + done.error().text()));
    }
  }
  return app;
}

}  // namespace platform::webview
