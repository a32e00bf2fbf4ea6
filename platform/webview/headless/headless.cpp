// The in-memory backend: every native call is recorded and may be made to fail; page events are
// simulated on the test's (main) thread; the main queue runs only when pumped.
#include "platform/webview/headless/headless.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace platform::webview::headless {

// The switch has no default, which lets a compiler warn when a new Op is not named here. The
// return after it serves values that match no case.
std::string_view op_name(Op op) {
  switch (op) {
    case Op::kCreateWindow:
      return "create_window";
    case Op::kCreateWebView:
      return "create_webview";
    case Op::kShow:
      return "show";
    case Op::kHide:
      return "hide";
    case Op::kFocus:
      return "focus";
    case Op::kIsVisible:
      return "is_visible";
    case Op::kIsFocused:
      return "is_focused";
    case Op::kSetSize:
      return "set_size";
    case Op::kSetPosition:
      return "set_position";
    case Op::kSetAlwaysOnTop:
      return "set_always_on_top";
    case Op::kInnerSize:
      return "inner_size";
    case Op::kOuterPosition:
      return "outer_position";
    case Op::kScaleFactor:
      return "scale_factor";
    case Op::kCurrentMonitor:
      return "current_monitor";
    case Op::kPrimaryMonitor:
      return "primary_monitor";
    case Op::kDestroy:
      return "destroy";
    case Op::kUrl:
      return "url";
    case Op::kEval:
      return "eval";
    case Op::kLoad:
      return "load";
    case Op::kReload:
      return "reload";
    case Op::kSetBounds:
      return "set_bounds";
    case Op::kClose:
      return "close";
    case Op::kRegisterHotkey:
      return "register_hotkey";
    case Op::kUnregisterHotkey:
      return "unregister_hotkey";
  }
  return "unknown";
}

namespace {

// Writes whole numbers without decimals, so journal details stay easy to compare: 800.0 gives
// "800", while 12.5 gives "12.500000".
std::string number_text(double value) {
  // The limit keeps the cast within the range of long long. Infinity fails it and NaN fails the
  // equality, so both take the to_string path below.
  if (std::floor(value) == value && std::abs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return std::to_string(value);
}

// A size of 800 by 600 gives "800x600".
std::string size_text(LogicalSize size) {
  return number_text(size.width) + "x" + number_text(size.height);
}

// A position of 10 and 20.5 gives "10,20.500000".
std::string position_text(LogicalPosition position) {
  return number_text(position.x) + "," + number_text(position.y);
}

}  // namespace

struct Headless::Impl {
  // Guards the fields below. It is not recursive, so it must be released before a call into the
  // host, which may call straight back into this backend, and before a call to a helper that locks
  // it.
  mutable std::mutex mutex;
  // Notified by wake() and quit(), the events that end a wait in run().
  std::condition_variable woken;
  // Borrowed, not owned: attach() sets it and detach() clears it.
  BackendHost* host = nullptr;
  // The constructing thread counts as the main thread until attach() records the one it is called
  // on.
  std::thread::id main_thread = std::this_thread::get_id();

  // Calls in the order they were made, with the failed ones included.
  std::vector<Record> journal;
  struct Failure {
    std::string message;
    int remaining = 0;  // 0: every call
  };
  // Keyed by label and operation. A window and a web view with the same label share the entry for
  // an operation both have, such as kShow.
  std::map<std::pair<std::string, Op>, Failure> failures;
  // Entries are marked destroyed rather than erased, so tests can still inspect a window after its
  // end. std::less<> allows lookup by string_view.
  std::map<std::string, WindowState, std::less<>> windows;
  std::map<std::string, WebViewState, std::less<>> webviews;

  struct Load {
    std::string label;
    std::string url;
    std::uint64_t sequence = 0;
  };
  std::deque<Load> pending_loads;
  // The number of the newest load for each label. A queued load counts only while its own number
  // matches: after loads 1 and 2 in a row, 1 is dropped and 2 finishes.
  std::map<std::string, std::uint64_t, std::less<>> load_sequence;

  std::optional<Monitor> current_monitor;
  std::optional<Monitor> primary_monitor;
  double scale = 1.0;

  // Wakes since pump() last took them; the count also feeds its return value.
  std::size_t wakes = 0;
  bool quit = false;
  std::optional<int> quit_code;
  int restarts = 0;

  // The address a simulated page call comes from: the one given, else the web view's own.
  std::string page_url(std::string_view label, std::optional<std::string> given) {
    if (given) return std::move(*given);
    std::lock_guard lock(mutex);
    auto it = webviews.find(label);
    return it != webviews.end() ? it->second.url : std::string();
  }
  // The framework core, or null once it detached.
  BackendHost* attached() {
    // Reads the pointer under the lock but hands it out for use after the lock is released, so
    // host calls never run with the mutex held by this function.
    std::lock_guard lock(mutex);
    return host;
  }

  // Records one call; the injected failure for it, if any.
  std::optional<Error> record(std::string_view label, Op op, std::string detail = {}) {
    std::lock_guard lock(mutex);
    Record entry{std::string(label), op, std::move(detail), false};
    auto it = failures.find({std::string(label), op});
    if (it != failures.end()) {
      // The message is copied before the next line, which may erase the entry that holds it.
      Error error(it->second.message);
      // Counts a limited failure down and removes it on its last use: with 2, the first two calls
      // fail and the third succeeds. An entry that starts at 0 skips the countdown and stays.
      if (it->second.remaining > 0 && --it->second.remaining == 0) failures.erase(it);
      entry.failed = true;
      journal.push_back(std::move(entry));
      return error;
    }
    journal.push_back(std::move(entry));
    return std::nullopt;
  }

  // Starts a load: "started" now, "finished" when the queue is next pumped.
  std::expected<void, Error> load(const std::string& label, const std::string& url) {
    // An injected failure ends here, before the URL changes or the host hears of a load.
    if (auto failure = record(label, Op::kLoad, url)) return std::unexpected(*failure);
    {
      std::lock_guard lock(mutex);
      auto it = webviews.find(label);
      // Destroying a window marks its web views closed too, so this test covers both ways for a
      // web view to end.
      if (it == webviews.end() || it->second.closed) {
        return std::unexpected(Error(ErrorKind::kClosed, "the web view is gone"));
      }
      // The URL changes when the load starts, so url() gives the new address before the load has
      // finished.
      it->second.url = url;
      // operator[] starts a new label at 0, so its first load is number 1. Raising the number also
      // makes any load still queued for this label stale.
      const std::uint64_t sequence = ++load_sequence[label];
      pending_loads.push_back({label, url, sequence});
    }
    // Outside the locked block, because the host's page-load handling may start another load or
    // query this backend.
    if (BackendHost* core = attached()) core->page_load(label, PageLoadEvent::kStarted, url);
    return {};
  }

  // Takes one load at a time and releases the lock before telling the host. A load that is started
  // by a "finished" event therefore joins the queue and is handled in the same call. Dropped loads
  // are not part of the returned count.
  std::size_t finish_loads() {
    std::size_t finished = 0;
    for (;;) {
      Load next;
      {
        std::lock_guard lock(mutex);
        if (pending_loads.empty()) return finished;
        next = std::move(pending_loads.front());
        pending_loads.pop_front();
        auto it = webviews.find(next.label);
        // A newer load of the same web view replaced this one before it finished.
        if (it == webviews.end() || it->second.closed ||
            load_sequence[next.label] != next.sequence) {
          continue;
        }
        // Counts finished loads only; replaced or abandoned ones never get here.
        ++it->second.loads;
      }
      ++finished;
      if (BackendHost* core = attached()) {
        core->page_load(next.label, PageLoadEvent::kFinished, next.url);
      }
    }
  }
};

namespace {

using Impl = Headless::Impl;

// Keeps nothing but its label and looks its state up in Impl on each call. The at() lookups rely
// on create_webview having inserted the entry before it makes this object, and on entries not
// being erased afterwards.
class HeadlessWebView final : public NativeWebView {
 public:
  HeadlessWebView(std::shared_ptr<Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}

  std::expected<std::string, Error> url() override {
    if (auto failure = impl_->record(label_, Op::kUrl)) return std::unexpected(*failure);
    std::lock_guard lock(impl_->mutex);
    return impl_->webviews.at(label_).url;
  }
  // Nothing runs the script. Its text becomes the detail of the journal entry, where evaluated()
  // finds it.
  std::expected<void, Error> eval(std::string_view script) override {
    return simple(Op::kEval, std::string(script));
  }
  std::expected<void, Error> load(std::string_view url) override {
    return impl_->load(label_, std::string(url));
  }
  // Treats a reload as a navigation to the current URL: it is recorded as kReload, offered to the
  // host, and then loaded, which adds a kLoad entry.
  std::expected<void, Error> reload() override {
    if (auto failure = impl_->record(label_, Op::kReload)) return std::unexpected(*failure);
    std::string url;
    {
      std::lock_guard lock(impl_->mutex);
      url = impl_->webviews.at(label_).url;
    }
    // The navigation handler may close this web view, and the core then drops this object.
    const std::shared_ptr<Impl> impl = impl_;
    // From the host call on, only these locals may be used, since `this` may already be destroyed.
    const std::string label = label_;
    BackendHost* host = impl->attached();
    // A refused reload is not an error: the call succeeds and no load starts.
    if (host == nullptr || !host->navigation_requested(label, url)) return {};
    return impl->load(label, url);
  }
  std::expected<void, Error> show() override {
    return change(Op::kShow, {}, [](WebViewState& s) { s.visible = true; });
  }
  std::expected<void, Error> hide() override {
    return change(Op::kHide, {}, [](WebViewState& s) { s.visible = false; });
  }
  std::expected<void, Error> focus() override {
    return change(Op::kFocus, {}, [](WebViewState& s) { s.focused = true; });
  }
  // The journal detail joins both values, for example "10,20 800x600".
  std::expected<void, Error> set_bounds(LogicalPosition position, LogicalSize size) override {
    return change(Op::kSetBounds, position_text(position) + " " + size_text(size),
                  [&](WebViewState& s) {
                    s.bounds = NativeWindow::Bounds{position, size};
                  });
  }
  // The state entry stays with `closed` set, so it can still be read and loads queued for it are
  // dropped by finish_loads().
  std::expected<void, Error> close() override {
    return change(Op::kClose, {}, [](WebViewState& s) {
      s.closed = true;
      s.visible = false;
    });
  }

 private:
  std::expected<void, Error> simple(Op op, std::string detail) {
    if (auto failure = impl_->record(label_, op, std::move(detail))) {
      return std::unexpected(*failure);
    }
    return {};
  }
  // Records first and locks second, because record() takes the same mutex. An injected failure
  // leaves the state as it was. `apply` runs under the lock and so must not call anything that
  // locks it again.
  template <class F>
  std::expected<void, Error> change(Op op, std::string detail, F apply) {
    if (auto failure = impl_->record(label_, op, std::move(detail))) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(impl_->mutex);
    apply(impl_->webviews.at(label_));
    return {};
  }

  std::shared_ptr<Impl> impl_;
  std::string label_;
};

class HeadlessWindow final : public NativeWindow {
 public:
  HeadlessWindow(std::shared_ptr<Impl> impl, std::string label)
      : impl_(std::move(impl)), label_(std::move(label)) {}

  std::expected<std::unique_ptr<NativeWebView>, Error> create_webview(
      const WebViewSettings& settings, std::optional<Bounds> bounds) override {
    // The entry is filed under the new web view's label, with the window's label as the detail. An
    // injected failure must therefore name the web view.
    if (auto failure = impl_->record(settings.label, Op::kCreateWebView, label_)) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(impl_->mutex);
    WebViewState state;
    state.settings = settings;
    state.window_label = label_;
    // settings.visible matters only for a web view with bounds; one without them starts out
    // visible.
    state.visible = bounds ? settings.visible : true;
    state.bounds = bounds;
    // Using a label again replaces the old state. The load numbers are kept apart and go on rising
    // instead of starting over.
    impl_->webviews.insert_or_assign(settings.label, std::move(state));
    return std::make_unique<HeadlessWebView>(impl_, settings.label);
  }

  std::expected<void, Error> show() override {
    return change(Op::kShow, {}, [](WindowState& s) { s.visible = true; });
  }
  std::expected<void, Error> hide() override {
    // A hidden window cannot keep the focus, so both flags drop together.
    return change(Op::kHide, {}, [](WindowState& s) {
      s.visible = false;
      s.focused = false;
    });
  }
  std::expected<void, Error> focus() override {
    if (auto failure = impl_->record(label_, Op::kFocus)) return std::unexpected(*failure);
    std::lock_guard lock(impl_->mutex);
    // Walks all windows, so the focus leaves the one that had it as this one gains it.
    for (auto& [label, state] : impl_->windows) state.focused = label == label_;
    return {};
  }
  std::expected<bool, Error> is_visible() override {
    return read<bool>(Op::kIsVisible, [](const WindowState& s) { return s.visible; });
  }
  std::expected<bool, Error> is_focused() override {
    return read<bool>(Op::kIsFocused, [](const WindowState& s) { return s.focused; });
  }
  std::expected<void, Error> set_size(LogicalSize size) override {
    return change(Op::kSetSize, size_text(size), [&](WindowState& s) { s.size = size; });
  }
  std::expected<void, Error> set_position(LogicalPosition position) override {
    return change(Op::kSetPosition, position_text(position),
                  [&](WindowState& s) { s.position = position; });
  }
  std::expected<void, Error> set_always_on_top(bool on_top) override {
    return change(Op::kSetAlwaysOnTop, on_top ? "true" : "false",
                  [&](WindowState& s) { s.always_on_top = on_top; });
  }
  // Scales the stored logical size: 800 by 600 at a factor of 1.5 gives 1200 by 900. lround rounds
  // halves away from zero, so a width of 101 becomes 152, from 151.5.
  std::expected<PhysicalSize, Error> inner_size() override {
    return read<PhysicalSize>(Op::kInnerSize, [impl = impl_.get()](const WindowState& s) {
      const double scale = impl->scale;
      return PhysicalSize{static_cast<unsigned>(std::lround(s.size.width * scale)),
                          static_cast<unsigned>(std::lround(s.size.height * scale))};
    });
  }
  std::expected<PhysicalPosition, Error> outer_position() override {
    return read<PhysicalPosition>(Op::kOuterPosition, [impl = impl_.get()](const WindowState& s) {
      const double scale = impl->scale;
      // A window that was never given a position reports the default LogicalPosition, scaled like
      // any other.
      const LogicalPosition p = s.position.value_or(LogicalPosition{});
      return PhysicalPosition{static_cast<int>(std::lround(p.x * scale)),
                              static_cast<int>(std::lround(p.y * scale))};
    });
  }
  std::expected<double, Error> scale_factor() override {
    return read<double>(Op::kScaleFactor,
                        [impl = impl_.get()](const WindowState&) { return impl->scale; });
  }
  // The answer comes from set_monitors() and is the same for each window.
  std::expected<std::optional<Monitor>, Error> current_monitor() override {
    return read<std::optional<Monitor>>(
        Op::kCurrentMonitor,
        [impl = impl_.get()](const WindowState&) { return impl->current_monitor; });
  }
  std::expected<std::optional<Monitor>, Error> primary_monitor() override {
    return read<std::optional<Monitor>>(
        Op::kPrimaryMonitor,
        [impl = impl_.get()](const WindowState&) { return impl->primary_monitor; });
  }
  std::expected<void, Error> destroy() override {
    if (auto failure = impl_->record(label_, Op::kDestroy)) return std::unexpected(*failure);
    std::lock_guard lock(impl_->mutex);
    WindowState& state = impl_->windows.at(label_);
    state.destroyed = true;
    state.visible = false;
    state.focused = false;
    // Closes the window's web views along with it. This changes their state only: no kClose entry
    // appears in the journal for them.
    for (auto& [label, webview] : impl_->webviews) {
      if (webview.window_label == label_) webview.closed = true;
    }
    return {};
  }
  void* native_handle() override { return nullptr; }

 private:
  template <class F>
  std::expected<void, Error> change(Op op, std::string detail, F apply) {
    if (auto failure = impl_->record(label_, op, std::move(detail))) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(impl_->mutex);
    apply(impl_->windows.at(label_));
    return {};
  }
  // `get` runs with the mutex held, which is why the callers' lambdas read fields such as `scale`
  // directly and must not lock.
  template <class T, class F>
  std::expected<T, Error> read(Op op, F get) {
    if (auto failure = impl_->record(label_, op)) return std::unexpected(*failure);
    std::lock_guard lock(impl_->mutex);
    return get(impl_->windows.at(label_));
  }

  std::shared_ptr<Impl> impl_;
  std::string label_;
};

}  // namespace

// ---- PendingReply

struct PendingReply::State {
  // The state is shared between the PendingReply and the closure that delivers the answer,
  // possibly from another thread, so each access takes this lock.
  mutable std::mutex mutex;
  mutable std::condition_variable ready;
  std::optional<Reply> reply;
  // Counts every delivery, so a command answered twice shows up as 2.
  std::size_t replies = 0;
  // Set by the first delivery and then left alone, whereas `reply` holds the latest one.
  std::optional<std::chrono::steady_clock::time_point> arrived;
};

PendingReply::PendingReply() : state_(std::make_shared<State>()) {}

bool PendingReply::ready() const {
  std::lock_guard lock(state_->mutex);
  return state_->reply.has_value();
}

std::optional<Reply> PendingReply::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->reply;
}

std::size_t PendingReply::replies() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies;
}

std::optional<std::chrono::steady_clock::time_point> PendingReply::arrived() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrived;
}

// Returns at once if a reply is there, and otherwise waits up to `bound`; an empty result means
// that time ran out. It does not pump, so a reply that needs the main queue cannot arrive while
// the main thread waits here.
std::optional<Reply> PendingReply::wait(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait_for(lock, bound, [&] { return state_->reply.has_value(); });
  return state_->reply;
}

// ---- Headless

Headless::Headless() : impl_(std::make_shared<Impl>()) {}
Headless::~Headless() = default;

std::shared_ptr<Headless> Headless::create() { return std::shared_ptr<Headless>(new Headless()); }

// Makes the calling thread the main thread. The host is kept by address, so detach() has to come
// before it is destroyed.
void Headless::attach(BackendHost& host) {
  std::lock_guard lock(impl_->mutex);
  impl_->host = &host;
  impl_->main_thread = std::this_thread::get_id();
}

// From here on attached() gives null, and simulated events are dropped, return false or report
// that the application has ended.
void Headless::detach() {
  std::lock_guard lock(impl_->mutex);
  impl_->host = nullptr;
}

bool Headless::is_main_thread() const {
  std::lock_guard lock(impl_->mutex);
  return std::this_thread::get_id() == impl_->main_thread;
}

// The count is raised under the lock, so a wake that comes just before run() starts to wait is
// seen by its predicate and not lost.
void Headless::wake() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->wakes;
  }
  impl_->woken.notify_all();
}

// Records the call, then builds the state from the settings. A failure leaves no state behind, and
// a label used before gets a fresh entry.
std::expected<std::unique_ptr<NativeWindow>, Error> Headless::create_window(
    const WindowSettings& settings) {
  if (auto failure = impl_->record(settings.label, Op::kCreateWindow)) {
    return std::unexpected(*failure);
  }
  std::lock_guard lock(impl_->mutex);
  WindowState state;
  state.settings = settings;
  state.visible = settings.visible;
  // A window created hidden does not get the focus, even if its settings ask for it.
  state.focused = settings.visible && settings.focus;
  state.always_on_top = settings.always_on_top;
  state.size = settings.inner_size;
  state.position = settings.position;
  impl_->windows.insert_or_assign(settings.label, std::move(state));
  return std::make_unique<HeadlessWindow>(impl_, settings.label);
}

// Pumps before it looks at `quit`, so work queued ahead of the quit still runs. `quit` stays set,
// and a later run() pumps once and returns again.
int Headless::run() {
  for (;;) {
    pump();
    std::unique_lock lock(impl_->mutex);
    if (impl_->quit) return impl_->quit_code.value_or(0);
    // The predicate is tested before sleeping, so a wake or quit that came between pump() and the
    // lock ends the wait immediately.
    impl_->woken.wait(lock, [&] { return impl_->quit || impl_->wakes > 0; });
  }
}

void Headless::quit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->quit = true;
    // A later quit() overwrites the code of an earlier one.
    impl_->quit_code = code;
  }
  impl_->woken.notify_all();
}

void Headless::restart() {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->restarts;
  }
  // quit() locks the mutex itself, so the block above must have released it.
  quit(0);
}

std::string Headless::ipc_transport() const {
  // Nothing runs page scripts here; tests call invoke() and post_message() directly.
  return "function(m){}";
}

// Hotkeys have no label of their own, so their text from hotkey_text() takes its place in the
// journal and in fail().
std::expected<void, Error> Headless::register_hotkey(const Hotkey& hotkey) {
  if (auto failure = impl_->record(hotkey_text(hotkey), Op::kRegisterHotkey)) {
    return std::unexpected(*failure);
  }
  return {};
}

std::expected<void, Error> Headless::unregister_hotkey(const Hotkey& hotkey) {
  if (auto failure = impl_->record(hotkey_text(hotkey), Op::kUnregisterHotkey)) {
    return std::unexpected(*failure);
  }
  return {};
}

// Reports the key event to the host without checking that the hotkey was registered here.
void Headless::press_shortcut(const Hotkey& hotkey, ShortcutState state) {
  if (BackendHost* host = impl_->attached()) host->shortcut_event(hotkey, state);
}

// Repeats until a pass finds neither wakes nor finished loads, so work that queues more work is
// carried through. One wake whose action starts one load gives 1 + 1, then an empty pass, and
// returns 2. The sum counts wakes, not the actions run for them.
std::size_t Headless::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::size_t wakes = 0;
    {
      std::lock_guard lock(impl_->mutex);
      wakes = impl_->wakes;
      // Cleared before the queue is drained: a wake raised by an action in this pass then counts
      // for the next one and keeps the loop going.
      impl_->wakes = 0;
    }
    if (BackendHost* host = impl_->attached()) host->drain_main_queue();
    const std::size_t loads = impl_->finish_loads();
    ran += wakes + loads;
    if (wakes == 0 && loads == 0) return ran;
  }
}

// `done` is tested after the first pump even when `bound` is zero. It is called without the lock,
// so it may use this object's own accessors.
bool Headless::pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(impl_->mutex);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps at most 5 ms at a time, because `done` may depend on something that changes without a
    // wake. The deadline caps the last sleep.
    impl_->woken.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
        [&] { return impl_->wakes > 0; });
  }
}

// `times` limits how many calls fail; 0 makes them fail until clear_failures(). A second fail()
// for the same label and operation replaces the first, including its remaining count.
void Headless::fail(std::string label, Op op, std::string message, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.insert_or_assign({std::move(label), op},
                                   Impl::Failure{std::move(message), times});
}

void Headless::clear_failures() {
  std::lock_guard lock(impl_->mutex);
  impl_->failures.clear();
}

std::vector<Record> Headless::journal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->journal;
}

std::vector<Record> Headless::journal(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Record> out;
  for (const Record& r : impl_->journal) {
    if (r.label == label) out.push_back(r);
  }
  return out;
}

void Headless::clear_journal() {
  std::lock_guard lock(impl_->mutex);
  impl_->journal.clear();
}

// Scripts in the order they were evaluated. Calls that failed by injection are left out, though
// they are in the journal.
std::vector<std::string> Headless::evaluated(std::string_view webview_label) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const Record& r : impl_->journal) {
    if (r.op == Op::kEval && !r.failed && r.label == webview_label) out.push_back(r.detail);
  }
  return out;
}

// Gives a copy, also for a destroyed window; nullopt means that no window was created under this
// label.
std::optional<WindowState> Headless::window_state(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return it->second;
}

std::optional<WebViewState> Headless::webview_state(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->webviews.find(label);
  if (it == impl_->webviews.end()) return std::nullopt;
  return it->second;
}

bool Headless::quit_called() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quit;
}

std::optional<int> Headless::quit_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->quit_code;
}

int Headless::restarts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->restarts;
}

// Plays a navigation begun by the page: the host is asked first, and the load starts only if it
// agrees. False covers an unknown or closed web view, a detached host, a refusal and a failed
// load.
bool Headless::navigate(std::string_view label, std::string_view url) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->webviews.find(label);
    if (it == impl_->webviews.end() || it->second.closed) return false;
  }
  BackendHost* host = impl_->attached();
  if (host == nullptr || !host->navigation_requested(label, url)) return false;
  // load() looks at the web view again, since the host's handler may have closed it after the test
  // above.
  return impl_->load(std::string(label), std::string(url)).has_value();
}

// Simulates a reload from the page's side, so unlike the native reload() it leaves no kReload
// entry, only the kLoad of the navigation.
void Headless::reload(std::string_view label) {
  std::string url;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->webviews.find(label);
    if (it == impl_->webviews.end() || it->second.closed) return;
    // Copied out so that navigate(), which takes the lock itself, runs after this block.
    url = it->second.url;
  }
  (void)navigate(label, url);
}

// Raising the load number makes a queued load stale, so finish_loads() drops it without a
// "finished" event. The host hears only that the process ended.
void Headless::end_web_process(std::string_view label, WebProcessEnd reason) {
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->webviews.find(label);
    if (it == impl_->webviews.end() || it->second.closed) return;
    ++it->second.process_ends;
    // A load under way dies with the process.
    ++impl_->load_sequence[std::string(label)];
  }
  if (BackendHost* host = impl_->attached()) host->web_process_ended(label, reason);
}

void Headless::fail_load(std::string_view label) {
  std::string url;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->webviews.find(label);
    if (it == impl_->webviews.end() || it->second.closed) return;
    url = it->second.url;
    // Makes the queued load stale, so that "failed" is not followed by "finished" for the same
    // load.
    ++impl_->load_sequence[std::string(label)];
  }
  if (BackendHost* host = impl_->attached()) host->page_load(label, PageLoadEvent::kFailed, url);
}

void Headless::finish_loads() { impl_->finish_loads(); }

void Headless::request_new_window(std::string_view label, std::string_view url) {
  if (BackendHost* host = impl_->attached()) host->new_window_requested(label, url);
}

// Passes on the host's decision; without a host the download counts as refused.
bool Headless::request_download(std::string_view label, std::string_view url) {
  BackendHost* host = impl_->attached();
  return host != nullptr && host->download_requested(label, url);
}

bool Headless::request_close(std::string_view window_label) {
  BackendHost* host = impl_->attached();
  return host != nullptr && host->close_requested(window_label);
}

void Headless::second_launch(std::vector<std::string> argv, std::string cwd) {
  if (BackendHost* host = impl_->attached()) host->second_launch(std::move(argv), std::move(cwd));
}

void Headless::reopen() {
  if (BackendHost* host = impl_->attached()) host->reopen();
}

// Returns the host's answer and does not stop run() by itself; that takes a quit().
bool Headless::request_exit(std::optional<int> code) {
  BackendHost* host = impl_->attached();
  return host != nullptr && host->exit_requested(code);
}

// Plays a page's command call. The result can be polled or waited on, and stays empty until the
// host answers.
PendingReply Headless::invoke(std::string_view label, std::string command,
                              base::json::Value payload, std::optional<std::string> page_url) {
  PendingReply pending;
  const std::string url = impl_->page_url(label, std::move(page_url));
  auto state = pending.state();
  // Captures the shared state, not `pending`, so a reply that comes after the caller dropped its
  // PendingReply still has somewhere to go.
  auto deliver = [state](Reply reply) {
    // Taken before the lock, so time spent waiting for the mutex does not count towards the
    // arrival.
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(state->mutex);
      state->reply = std::move(reply);
      ++state->replies;
      // Only the first reply sets the time. If replies come at 10 ms and 30 ms, `arrived` keeps
      // the first while `reply` holds the second.
      if (!state->arrived) state->arrived = now;
    }
    state->ready.notify_all();
  };
  BackendHost* host = impl_->attached();
  if (host == nullptr) {
    // Answers right away with an error, so that a wait() on the result returns at once instead of
    // running into its bound.
    deliver(std::unexpected(std::string("the application has ended")));
    return pending;
  }
  host->invoke(label, url, std::move(command), std::move(payload), std::move(deliver));
  return pending;
}

// Without a given page URL the message comes from the web view's current one, or from an empty one
// if the label is unknown.
void Headless::post_message(std::string_view label, std::string_view message,
                            std::optional<std::string> page_url) {
  const std::string url = impl_->page_url(label, std::move(page_url));
  if (BackendHost* host = impl_->attached()) host->ipc_message(label, url, message);
}

std::expected<AssetResponse, Error> Headless::fetch(std::string_view url) {
  BackendHost* host = impl_->attached();
  if (host == nullptr)
    return std::unexpected(Error(ErrorKind::kClosed, "the application has ended"));
  return host->serve(url);
}

// Collects held bytes as a page would: the host gets the label, page URL and id and may refuse,
// and its error is passed on. Otherwise read_held() turns what it handed over into the result.
std::expected<std::string, Error> Headless::take_held(std::string_view label, std::string_view id,
                                                      std::optional<std::string> page_url) {
  BackendHost* host = impl_->attached();
  if (host == nullptr)
    return std::unexpected(Error(ErrorKind::kClosed, "the application has ended"));
  const std::string url = impl_->page_url(label, std::move(page_url));
  auto held = host->take_held(label, url, id);
  if (!held) return std::unexpected(held.error());
  return read_held(*held);
}

// An empty optional makes the matching query succeed without a monitor. To make the query itself
// fail, use fail().
void Headless::set_monitors(std::optional<Monitor> current, std::optional<Monitor> primary) {
  std::lock_guard lock(impl_->mutex);
  impl_->current_monitor = std::move(current);
  impl_->primary_monitor = std::move(primary);
}

// Stored sizes and positions are logical and stay as they are; only later physical readings
// change. The host is not told.
void Headless::set_scale_factor(double factor) {
  std::lock_guard lock(impl_->mutex);
  impl_->scale = factor;
}

}  // namespace platform::webview::headless
