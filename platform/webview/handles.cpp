// The Window and WebView handles: each call runs on the main thread, at once when the caller is
// there; otherwise actions are posted (the result reports the post) and queries wait there.
#include "platform/webview/core.h"
#include "platform/webview/webview.h"
#include "platform/webview/window.h"

namespace platform::webview {
namespace {

// Builds the kClosed error shared by the calls below. `what` is put into the sentence as it
// stands, so gone("web view") reads "the web view is gone".
Error gone(std::string_view what) {
  return Error(ErrorKind::kClosed, "the " + std::string(what) + " is gone");
}

// Reduces an empty handle, a core marked dead and an app that no longer exists to one null result,
// so callers have a single test. The returned pointer also keeps the AppCore alive for as long as
// the caller, or a lambda that captured it, holds it.
template <class Core>
std::shared_ptr<detail::AppCore> live_app(const std::shared_ptr<Core>& core) {
  if (!core || !core->alive.load()) return nullptr;
  return core->app.lock();
}

// Runs `action(native)` on the main thread.
template <class Core, class F>
std::expected<void, Error> act(const std::shared_ptr<Core>& core, std::string_view what, F action) {
  // The native object may be touched only after this test, because `core` may be null until
  // live_app has passed it.
  auto app = live_app(core);
  if (!app) return std::unexpected(gone(what));
  // On the main thread the action runs inside this call, so the caller gets the native result
  // itself.
  if (app->backend->is_main_thread()) return action(*core->native);
  // The lambda owns a copy of the core and the action, since the handle and the caller's arguments
  // may be gone when the queue reaches it.
  return app->post([core, action = std::move(action)] {
    // The window or web view can die between the post and this point, so `alive` is read again
    // before `native` is used. The action's result is dropped because the caller has already
    // returned.
    if (core->alive.load()) (void)action(*core->native);
  });
}

// Runs `query(native)` on the main thread and gives its answer.
template <class T, class Core, class F>
std::expected<T, Error> ask(const std::shared_ptr<Core>& core, std::string_view what, F query) {
  auto app = live_app(core);
  if (!app) return std::unexpected(gone(what));
  // A query made on the main thread must run directly: waiting here for the main queue would block
  // the very thread that has to drain it.
  if (app->backend->is_main_thread()) return query(*core->native);
  // Built before the hop so that the lambda carries a complete error instead of the `what` view.
  const Error closed = gone(what);
  auto answer = App(app).call_on_main<std::expected<T, Error>>(
      [core, query = std::move(query), closed]() -> std::expected<T, Error> {
        // The core may have died while the query was queued; the caller then gets the same error
        // as if it had been dead at the start.
        if (!core->alive.load()) return std::unexpected(closed);
        return query(*core->native);
      },
      kNoBound);
  // An error at this level comes from call_on_main itself. The query's own failure sits inside
  // *answer and leaves through the return below.
  if (!answer) return std::unexpected(answer.error());
  return std::move(*answer);
}

}  // namespace

// ---- Window

bool Window::alive() const { return core_ && core_->alive.load(); }

// Needs a non-empty handle, as core_ is not tested. The reference points into the core, so copy
// the string if it must outlive the handles.
const std::string& Window::label() const { return core_->label; }

// Does not look at `alive`, so a handle to a destroyed window still leads to its app while that
// app exists.
std::optional<App> Window::app() const {
  if (!core_) return std::nullopt;
  if (auto app = core_->app.lock()) return App(app);
  return std::nullopt;
}

std::expected<void, Error> Window::show() const {
  return act(core_, "window", [](NativeWindow& w) { return w.show(); });
}
std::expected<void, Error> Window::hide() const {
  return act(core_, "window", [](NativeWindow& w) { return w.hide(); });
}
std::expected<void, Error> Window::focus() const {
  return act(core_, "window", [](NativeWindow& w) { return w.focus(); });
}
std::expected<bool, Error> Window::is_visible() const {
  return ask<bool>(core_, "window", [](NativeWindow& w) { return w.is_visible(); });
}
std::expected<bool, Error> Window::is_focused() const {
  return ask<bool>(core_, "window", [](NativeWindow& w) { return w.is_focused(); });
}
// The size is captured by value, as in the other setters, because a posted action can run after
// this call has returned.
std::expected<void, Error> Window::set_size(LogicalSize size) const {
  return act(core_, "window", [size](NativeWindow& w) { return w.set_size(size); });
}
std::expected<void, Error> Window::set_position(LogicalPosition position) const {
  return act(core_, "window", [position](NativeWindow& w) { return w.set_position(position); });
}
std::expected<void, Error> Window::set_always_on_top(bool on_top) const {
  return act(core_, "window", [on_top](NativeWindow& w) { return w.set_always_on_top(on_top); });
}
std::expected<PhysicalSize, Error> Window::inner_size() const {
  return ask<PhysicalSize>(core_, "window", [](NativeWindow& w) { return w.inner_size(); });
}
std::expected<PhysicalPosition, Error> Window::outer_position() const {
  return ask<PhysicalPosition>(core_, "window", [](NativeWindow& w) { return w.outer_position(); });
}
std::expected<double, Error> Window::scale_factor() const {
  return ask<double>(core_, "window", [](NativeWindow& w) { return w.scale_factor(); });
}
// Has two kinds of "none": an error means that the query failed, while an empty optional is a
// successful answer without a monitor.
std::expected<std::optional<Monitor>, Error> Window::current_monitor() const {
  return ask<std::optional<Monitor>>(core_, "window",
                                     [](NativeWindow& w) { return w.current_monitor(); });
}
std::expected<std::optional<Monitor>, Error> Window::primary_monitor() const {
  return ask<std::optional<Monitor>>(core_, "window",
                                     [](NativeWindow& w) { return w.primary_monitor(); });
}

// Asks for the close through close_requested, unlike destroy(), which goes straight to tearing the
// window down. The outcome of the request is dropped, so success here does not say that the window
// closed.
std::expected<void, Error> Window::close() const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("window"));
  // A local copy keeps the lambda from capturing `this`, since the handle may be a temporary.
  auto core = core_;
  return App(app).run_on_main([app, core] {
    // By then this window may be gone and another one may carry its label.
    if (app->find_window(core->label) == core) (void)app->close_requested(core->label);
  });
}

// Passes the core itself and not its label, so a newer window that took over the label cannot be
// hit.
std::expected<void, Error> Window::destroy() const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("window"));
  auto core = core_;
  return App(app).run_on_main([app, core] { app->destroy_window_here(core); });
}

// Finds the web view that carries the window's own label. Child web views have other labels, so a
// window that holds only children gives nullopt. The core's mutex guards the list while it is
// walked.
std::optional<WebView> Window::webview() const {
  if (!core_) return std::nullopt;
  std::lock_guard lock(core_->mutex);
  for (const auto& webview : core_->webviews) {
    if (webview->label == core_->label) return WebView(webview);
  }
  return std::nullopt;
}

// Returns a snapshot of handles: web views added or closed later do not change it, and a handle in
// it can go dead.
std::vector<WebView> Window::webviews() const {
  std::vector<WebView> out;
  if (!core_) return out;
  std::lock_guard lock(core_->mutex);
  for (const auto& webview : core_->webviews) out.emplace_back(webview);
  return out;
}

// True only if the sole web view is the window's own. A window "main" holding "main" and "side"
// gives false, and so does one holding just "side".
bool Window::single_webview() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->webviews.size() == 1 && core_->webviews.front()->label == core_->label;
}

// Makes the web view on the main thread and waits for the result, because the caller needs the new
// handle or the reason there is none.
std::expected<WebView, Error> Window::add_child(WebViewSettings settings, LogicalPosition position,
                                                LogicalSize size) const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("window"));
  const NativeWindow::Bounds bounds{position, size};
  if (app->backend->is_main_thread())
    return app->add_webview_here(core_, std::move(settings), bounds);
  auto core = core_;
  auto made = App(app).call_on_main<std::expected<WebView, Error>>(
      [app, core, settings = std::move(settings), bounds]() mutable {
        return app->add_webview_here(core, std::move(settings), bounds);
      },
      kNoBound);
  if (!made) return std::unexpected(made.error());
  return std::move(*made);
}

// Replaces the handler set before. It is stored under the core's mutex and without a look at
// `alive`.
void Window::on_close_requested(CloseHandler handler) const {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->close_handler = std::move(handler);
}

void* Window::native_handle() const {
  if (!core_ || !core_->alive.load() || !core_->native) return nullptr;
  return core_->native->native_handle();
}

// ---- WebView

bool WebView::alive() const { return core_ && core_->alive.load(); }

const std::string& WebView::label() const { return core_->label; }

const std::string& WebView::window_label() const { return core_->window_label; }

// Looks the window up by label at the time of the call, so the result is nullopt once the app no
// longer lists a window under that label.
std::optional<Window> WebView::window() const {
  auto app = live_app(core_);
  if (!app) return std::nullopt;
  if (auto window = app->find_window(core_->window_label)) return Window(window);
  return std::nullopt;
}

std::optional<App> WebView::app() const {
  if (!core_) return std::nullopt;
  if (auto app = core_->app.lock()) return App(app);
  return std::nullopt;
}

std::expected<std::string, Error> WebView::url() const {
  return ask<std::string>(core_, "web view", [](NativeWebView& w) { return w.url(); });
}

// The script is copied into the closure, since the caller's view may no longer be valid when a
// posted action runs.
std::expected<void, Error> WebView::eval(std::string_view script) const {
  return act(core_, "web view",
             [script = std::string(script)](NativeWebView& w) { return w.eval(script); });
}

// Goes through the app's navigate_here instead of act(), which would hand the closure only the
// native object. Off the main thread a failed navigation is not reported, as its result is dropped
// there.
std::expected<void, Error> WebView::navigate(std::string_view url) const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("web view"));
  auto core = core_;
  std::string target(url);
  if (app->backend->is_main_thread()) return app->navigate_here(core, target);
  return app->post([app, core, target] { (void)app->navigate_here(core, target); });
}

std::expected<void, Error> WebView::reload() const {
  return act(core_, "web view", [](NativeWebView& w) { return w.reload(); });
}

std::expected<void, Error> WebView::show() const {
  return act(core_, "web view", [](NativeWebView& w) { return w.show(); });
}
std::expected<void, Error> WebView::hide() const {
  return act(core_, "web view", [](NativeWebView& w) { return w.hide(); });
}
std::expected<void, Error> WebView::focus() const {
  return act(core_, "web view", [](NativeWebView& w) { return w.focus(); });
}
std::expected<void, Error> WebView::set_bounds(LogicalPosition position, LogicalSize size) const {
  return act(core_, "web view",
             [position, size](NativeWebView& w) { return w.set_bounds(position, size); });
}

// Captures the core, so the web view meant here is closed even if its label has been used again in
// the meantime.
std::expected<void, Error> WebView::close() const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("web view"));
  auto core = core_;
  return App(app).run_on_main([app, core] { app->close_webview_here(core); });
}

// An empty handle gives 0.
std::uint64_t WebView::document() const { return core_ ? core_->document.load() : 0; }

// Checks the backend first, so bytes that its pages could not collect are never stored. `document`
// goes to the store with the core, tying the bytes to the document the caller names. The resulting
// string or error is the store's own.
std::expected<std::string, Error> WebView::hold_bytes(std::uint64_t document,
                                                      HeldBytes&& bytes) const {
  auto app = live_app(core_);
  if (!app) return std::unexpected(gone("web view"));
  if (!app->backend->takes_held_bytes()) {
    return std::unexpected(Error("this backend's pages do not take held bytes"));
  }
  return app->held.hold(*core_, document, std::move(bytes));
}

}  // namespace platform::webview
