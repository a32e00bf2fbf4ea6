// The in-memory backend: windows and web views that record every call in order, failure
// injection per label and operation, simulated page events (loads, navigations, new-window and
// download requests, close requests, second launches, reopen, exit) and page-side command
// calls, and a deterministic pump of the main queue. Tests drive the application with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/webview/backend.h"

namespace platform::webview::headless {

enum class Op {
  kCreateWindow,
  kCreateWebView,
  kShow,
  kHide,
  kFocus,
  kIsVisible,
  kIsFocused,
  kSetSize,
  kSetPosition,
  kSetAlwaysOnTop,
  kInnerSize,
  kOuterPosition,
  kScaleFactor,
  kCurrentMonitor,
  kPrimaryMonitor,
  kDestroy,
  kUrl,
  kEval,
  kLoad,
  kReload,
  kSetBounds,
  kClose,
  kRegisterHotkey,  // label: the hotkey's canonical text
  kUnregisterHotkey,
};
std::string_view op_name(Op op);

// One recorded call. `label` is the window's label for window operations and the web view's
// label for web-view operations; `detail` holds the script, URL, size and the like.
struct Record {
  std::string label;
  Op op;
  std::string detail;
  bool failed = false;  // answered with an injected failure
  friend bool operator==(const Record&, const Record&) = default;
};

struct WindowState {
  WindowSettings settings;
  bool visible = false;
  bool focused = false;
  bool always_on_top = false;
  LogicalSize size;
  std::optional<LogicalPosition> position;
  bool destroyed = false;
};

struct WebViewState {
  // init_scripts holds every main-frame script and frame_scripts every all-frames script, in
  // order.
  WebViewSettings settings;
  std::string window_label;
  std::string url;
  std::uint64_t loads = 0;         // finished page loads
  std::uint64_t process_ends = 0;  // web processes of its pages that ended
  bool visible = true;
  bool focused = false;
  bool closed = false;
  std::optional<NativeWindow::Bounds> bounds;
};

// The answer to a simulated page-side call; fills in when the command replies.
class PendingReply {
 public:
  PendingReply();
  bool ready() const;
  std::optional<Reply> get() const;
  // How many replies arrived (a command answers once).
  std::size_t replies() const;
  // When the first reply arrived, read on the thread that delivered it: a caller that looks
  // later still learns how long the command took.
  std::optional<std::chrono::steady_clock::time_point> arrived() const;
  // Waits for the reply from a worker thread (the caller keeps pumping if the body posts to the
  // main thread: use Headless::pump_until instead).
  std::optional<Reply> wait(std::chrono::milliseconds bound) const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

class Headless final : public Backend {
 public:
  static std::shared_ptr<Headless> create();
  ~Headless() override;

  // ---- Backend
  void attach(BackendHost& host) override;
  void detach() override;
  bool is_main_thread() const override;
  void wake() override;
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(
      const WindowSettings& settings) override;
  int run() override;  // pumps until quit()
  void quit(int code) override;
  void restart() override;
  std::string ipc_transport() const override;
  // Tests take held reply bytes themselves (take_held), as the page-side transport would.
  bool takes_held_bytes() const override { return true; }
  std::expected<void, Error> register_hotkey(const Hotkey& hotkey) override;
  std::expected<void, Error> unregister_hotkey(const Hotkey& hotkey) override;

  // ---- main queue (call on the main thread). Once the application is gone (detached), the
  // simulated events below do nothing and report refusal.
  // Runs queued tasks, including tasks they queue, until none is left; returns how many ran.
  std::size_t pump();
  // Pumps until `done()` holds or `bound` of real time passed (for replies of worker threads).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound);

  // ---- failure injection: the next calls of `op` on `label` fail with `message`
  // (`times` 0 means every call until cleared).
  void fail(std::string label, Op op, std::string message = "injected failure", int times = 0);
  void clear_failures();

  // ---- what happened
  std::vector<Record> journal() const;
  std::vector<Record> journal(std::string_view label) const;
  void clear_journal();
  std::vector<std::string> evaluated(std::string_view webview_label) const;  // successful evals
  std::optional<WindowState> window_state(std::string_view label) const;
  std::optional<WebViewState> webview_state(std::string_view label) const;
  bool quit_called() const;
  std::optional<int> quit_code() const;
  int restarts() const;

  // ---- simulated events (main thread)
  // The page navigates itself to `url`: the navigation handler decides; when allowed the page
  // loads (started now, finished on the next pump). Returns whether it was allowed.
  bool navigate(std::string_view label, std::string_view url);
  // The page reloads (a new document: channels of the old one die).
  void reload(std::string_view label);
  // The web process of web view `label` ends (`reason`): its page is gone. A load that had not
  // finished never does; the next load of the web view brings a page back.
  void end_web_process(std::string_view label, WebProcessEnd reason = WebProcessEnd::kCrashed);
  // The load of web view `label` under way fails (page-load "failed" with its address): it never
  // finishes.
  void fail_load(std::string_view label);
  // Finishes every load that has started (pump() does this too): page-load "finished".
  void finish_loads();
  void request_new_window(std::string_view label, std::string_view url);
  bool request_download(std::string_view label, std::string_view url);
  // The user asks to close the window: true when it closed.
  bool request_close(std::string_view window_label);
  void second_launch(std::vector<std::string> argv, std::string cwd);
  void reopen();
  // The system asks to end: false when prevented.
  bool request_exit(std::optional<int> code = std::nullopt);
  // A page of web view `label` calls `command`. `page_url` defaults to the web view's current
  // address (a remote address simulates a remote page in the same web view).
  PendingReply invoke(std::string_view label, std::string command,
                      base::json::Value payload = base::json::Value::object(),
                      std::optional<std::string> page_url = std::nullopt);
  // The same through the page-side message text (as the IPC script sends it); the reply is
  // evaluated into the page and shows in evaluated().
  void post_message(std::string_view label, std::string_view message,
                    std::optional<std::string> page_url = std::nullopt);
  // The system delivers an event of a hotkey (the framework passes on only registered ones).
  void press_shortcut(const Hotkey& hotkey, ShortcutState state = ShortcutState::kPressed);
  // A request of the embedded origin, as the web view would make it.
  std::expected<AssetResponse, Error> fetch(std::string_view url);
  // The page of web view `label` takes the reply bytes held under `id`, as the page-side
  // transport does; `page_url` defaults to the web view's current address.
  std::expected<std::string, Error> take_held(std::string_view label, std::string_view id,
                                              std::optional<std::string> page_url = std::nullopt);

  // ---- environment
  void set_monitors(std::optional<Monitor> current, std::optional<Monitor> primary);
  void set_scale_factor(double factor);

  struct Impl;

 private:
  Headless();
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::webview::headless
