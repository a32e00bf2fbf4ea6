// The connection flow: opening, waiting for confirmation, undoing, cancelling and forgetting.
#include "src/connection.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "platform/webview/blocking.h"
#include "platform/webview/origin.h"
#include "src/access/console_url.h"
#include "src/access/forget_note.h"
#include "src/desktop/local.h"
#include "src/device_link.h"
#include "src/local_folders/local_folders.h"
#include "src/notch/display.h"
#include "src/notch/morph_state.h"
#include "src/notifications/notification_state.h"
#include "src/shell_commands.h"
#include "src/updater/updater.h"
#include "src/workspace_state.h"

namespace veldro::connection {

namespace wv = platform::webview;
using wv::Reply;

namespace {

Reply fail(std::string text) { return std::unexpected(std::move(text)); }
Reply done() { return base::json::Value(nullptr); }

// The five components of a connection, always in this order.
void detach_components(const wv::App& app) {
  updater::detach(app);
  workspace::detach(app);
  notifications::detach(app);
  desktop::local::detach(app);
  local_folders::detach(app);
}

// The windows a connection leaves behind, "notch" first.
std::vector<wv::Window> connection_windows(const wv::App& app) {
  std::vector<wv::Window> found;
  for (const char* label : {notch::kNotchLabel, static_cast<const char*>(kConsoleLabel)}) {
    if (auto window = app.window(label)) found.push_back(*window);
  }
  return found;
}

// Destroys `windows` and waits on the blocking pool until each is gone. The windows are these
// ones, not their labels: a newer connection's notch is never waited for. The destruction runs
// on the main thread and is waited for there, bounded as the whole close is, so that a main
// thread that does not answer ends the close with its sentence instead of holding it.
std::expected<void, std::string> close_windows(const wv::App& app, const Services& services,
                                               std::vector<wv::Window> windows) {
  if (windows.empty()) return {};
  (void)app.call_on_main(
      [windows] {
        for (const wv::Window& window : windows) (void)window.destroy();
      },
      std::chrono::milliseconds(kCloseBoundMs));
  using Outcome = std::expected<void, std::string>;
  auto waited = on_blocking_pool<Outcome>(
      app, [windows, clock = services.clock, sleeper = services.sleeper]() -> Outcome {
        const std::int64_t start = clock->monotonic_ms();
        for (;;) {
          const bool gone = std::none_of(windows.begin(), windows.end(),
                                         [](const wv::Window& window) { return window.alive(); });
          if (gone) return {};
          if (clock->monotonic_ms() - start > kCloseBoundMs) {
            return std::unexpected(std::string(kPreviousNotClosed));
          }
          sleeper->sleep_for(kClosePollMs);
        }
      });
  if (!waited) return std::unexpected(std::string(kNewSpaceUnprepared));
  return *waited;
}

std::optional<std::string> json_string(std::string_view text) {
  auto written = base::json::write_checked(base::json::Value(std::string(text)));
  if (!written) return std::nullopt;
  return std::move(*written);
}

// The console address with its fragment replaced by "/wimble-notch".
std::optional<std::string> workspace_address(const base::Url& console) {
  std::string href = console.href();
  if (console.fragment()) href.resize(href.size() - console.fragment()->size() - 1);
  auto address = base::Url::parse(href + "#" + std::string(kWorkspaceFragment));
  if (!address) return std::nullopt;
  return address->href();
}

void show_main(const wv::App& app) {
  if (auto main = app.window(notch::kMainLabel)) (void)notch::set_visible(*main, true);
}

// What a connection's undo leaves to do outside the gate's lock.
struct Left {
  std::optional<desktop::local::Detaching> desktop;
  std::vector<wv::Window> windows;
};

// The part of an undo that runs under the gate's lock: the updater, workspace bridge, notices
// and desktop bridge (its first half) detached, local folders too when asked, and the windows
// the connection leaves behind found. Nothing here asks the gate or waits on the main thread.
Left detach_under_gate(const wv::App& app, bool folders) {
  Left left;
  updater::detach(app);
  workspace::detach(app);
  notifications::detach(app);
  left.desktop = desktop::local::prepare_detach(app);
  if (folders) local_folders::detach(app);
  left.windows = connection_windows(app);
  return left;
}

// The wait ended without both signals. Only the connection that still owns the gate
// undoes anything, and it decides and detaches under the gate's lock, so a connection that
// begins meanwhile finds everything done and keeps its own views; the windows found then are
// closed outside the lock (closing waits on the main thread, where the gate is taken too).
Reply undo_unconfirmed(const wv::App& app, const Services& services, ConnectionState& gate,
                       std::uint64_t generation) {
  auto left = gate.with_owned(generation, [&] {
    if (auto morph = app.state<notch::MorphState>()) {
      morph->connected_notch.store(false, std::memory_order_release);
    }
    return detach_under_gate(app, true);
  });
  if (!left) return fail(kNotConfirmedInTime);  // whatever replaced it owns the views now
  desktop::local::finish_detach(*left->desktop);
  if (auto closed = close_windows(app, services, std::move(left->windows)); !closed) {
    return fail(closed.error());
  }
  show_main(app);
  return fail(kNotConfirmedInTime);
}

// Writes the address for the next start while `generation` still owns the gate. The write is
// replaced whole or not at all (one that fails half-way must not lose the last address), and it
// happens outside the gate's lock, which the main thread's navigations and every cancel take, so
// a slow disk holds neither. The slow part (the file written and synced beside the target) runs
// alongside any other connection's; only putting it in place is done in turn, and only while the
// connection still owns the gate, so a newer connection's address is never replaced by an older
// one's and never waits for it. Nothing (nullopt) once not owned. `owned` is told as the address
// is about to be put in place.
std::optional<std::expected<void, std::string>> write_address_if_owned(
    const ConnectionState& gate, std::uint64_t generation, const std::filesystem::path& file,
    std::string_view address, const std::function<void()>& owned) {
  auto staged = base::stage_atomic(file, address);
  if (!staged) return std::expected<void, std::string>(std::unexpected(staged.error()));
  static std::mutex turn;
  std::lock_guard lock(turn);
  if (!gate.owns(generation)) return std::nullopt;  // the staged file is removed unused
  owned();
  if (auto committed = staged->commit(); !committed) return committed;
  staged->settle();
  return std::expected<void, std::string>();
}

}  // namespace

// ---- an access linked that the keyring does not keep

void LinkedAccess::put(const base::Url& console, Held held) {
  std::lock_guard lock(mutex_);
  held_.emplace(console.origin(), std::move(held));
}

std::optional<LinkedAccess::Held> LinkedAccess::find(const base::Url& console) const {
  std::lock_guard lock(mutex_);
  if (!held_ || held_->first != console.origin()) return std::nullopt;
  return held_->second;
}

void LinkedAccess::settle(const base::Url& console, std::string_view access) {
  std::lock_guard lock(mutex_);
  if (held_ && held_->first == console.origin() && held_->second.access == access) held_.reset();
}

void LinkedAccess::clear() {
  std::lock_guard lock(mutex_);
  held_.reset();
}

// ---- the setup panel's work

PanelWork::Scope::Scope(Scope&& other) noexcept
    : work_(std::move(other.work_)), number_(other.number_) {}

PanelWork::Scope::~Scope() {
  if (!work_) return;
  std::lock_guard lock(work_->mutex_);
  std::erase_if(work_->work_, [&](const auto& entry) { return entry.first == number_; });
}

PanelWork::Scope PanelWork::begin(const std::shared_ptr<PanelWork>& work, Kind kind) {
  if (!work) return Scope(nullptr, 0);
  std::lock_guard lock(work->mutex_);
  const std::uint64_t number = ++work->next_;
  work->work_.emplace_back(number, kind);
  return Scope(work, number);
}

std::optional<PanelWork::Kind> PanelWork::under_way() const {
  std::lock_guard lock(mutex_);
  if (work_.empty()) return std::nullopt;
  return work_.back().second;
}

void panel_ended(const wv::App& app, const Services& services, const wv::WebView& main) {
  const auto work = services.panel_work ? services.panel_work->under_way() : std::nullopt;
  if (!work) {
    (void)notch::page_ended(app, main);
    return;
  }
  // The cancel waits for the windows it closes, on the main thread: it runs off it, and the page
  // comes back once it is done, so that its start (which connects with a saved access) never
  // meets the work it ended.
  const char* said = *work == PanelWork::Kind::kLinking ? notch::kPanelEndedLinkingScript
                                                        : notch::kPanelEndedConnectingScript;
  (void)app.spawn_blocking([app, services, main, said](std::stop_token) {
    (void)cancel_connection(app, services);
    (void)app.post([app, main, said] {
      if (main.alive()) notch::reload_panel(app, main, said);
    });
  });
}

// ---- the notch initialisation script

std::string script_head(std::string_view nonce) {
  std::string script;
  script += "Object.defineProperty(window, '__VELDRO_NATIVE_NONCE', { value: '";
  script += nonce;
  script += "', writable: false, configurable: false });";
  script +=
      "Object.defineProperty(window, '__VELDRO_NATIVE_VISIBLE', { value: false, writable: false, "
      "configurable: true });";
  script +=
      "Object.defineProperty(window, '__VELDRO_NATIVE_CONTROL_VERSION', { value: 3, writable: "
      "false, configurable: false });";
  script +=
      "Object.defineProperty(window, '__VELDRO_CONNECTOR_AUTHORIZATION_VERSION', { value: 1, "
      "writable: false, configurable: false });";
  script +=
      "Object.defineProperty(window, '__VELDRO_UPDATE_VERSION', { value: 1, writable: false, "
      "configurable: false });";
  script += "Object.defineProperty(window, '__VELDRO_LOCAL_DESKTOP_VERSION', { value: ";
  script += kLocalDesktopVersion;
  script += ", writable: false, configurable: false });";
  script +=
      "Object.defineProperty(window, '__VELDRO_NOTCH_FIT_VERSION', { value: 1, writable: false, "
      "configurable: false });";
  return script;
}

std::string workspace_address_statement(std::string_view address_json) {
  return "Object.defineProperty(window, '__VELDRO_WORKSPACE_ADDRESS', { value: " +
         std::string(address_json) + ", writable: false, configurable: false });";
}

std::string initial_access_statement(std::string_view access_json) {
  return "Object.defineProperty(window, '__VELDRO_INITIAL_ACCESS', { value: " +
         std::string(access_json) + ", writable: false, configurable: true });";
}

// ---- the navigation guard

notch::NavigationGuard navigation_guard(navigation::Context context) {
  context.owners = window_routes::completed(std::move(context.owners));
  return [context = std::move(context)](const wv::WebView& view, std::string_view target) {
    auto app = view.app();
    auto gate = app ? app->state<ConnectionState>() : nullptr;
    if (!gate) return false;
    return navigation::owned_navigation(*app, *gate, context, target);
  };
}

// ---- commands

Reply open_console(const wv::App& app, const Services& services, const OpenConsoleArgs& args) {
  auto console = console_url::parse_console_url(args.address);
  if (!console) return fail(console.error());
  // A typed access, remembered unless the page says not to.
  std::optional<std::string> typed;
  if (args.access && !args.access->empty()) {
    if (auto valid = access_vault::validate_access(*args.access); !valid) {
      return fail(valid.error());
    }
    typed = *args.access;
  }
  // Without a typed access, one linked that the keyring does not keep, before the saved one.
  std::optional<LinkedAccess::Held> linked;
  if (!typed && services.linked) linked = services.linked->find(*console);
  // What the page's confirmation writes to the keyring: a typed access unless the page says not
  // to remember it, or a linked one that the keyring could not take when it was linked.
  std::optional<std::string> keep;
  if (typed && args.remember.value_or(true)) keep = typed;
  if (linked && linked->remember) keep = linked->access;
  auto pending = std::make_shared<PendingAccess>(keep);
  auto gate = app.state<ConnectionState>();
  if (!gate) return fail(kConnectionCancelled);
  const auto reached = [&services](Step step) {
    if (services.on_step) services.on_step(step);
  };
  // From here on this connection is the current one. Whatever cancels or replaces it (a cancel,
  // a sign-out, a newer connection) moves the gate on first and undoes the connection's pieces
  // afterwards; so each piece is put in place under the gate's lock only while the connection is
  // still the current one, and the one piece that cannot be (the window, made on the main thread)
  // is looked at once it exists.
  const std::uint64_t generation = gate->begin();
  // Else the saved one; a keyring that fails counts as none saved.
  std::optional<std::string> access = typed;
  if (linked) access = linked->access;
  if (!access) {
    auto read = read_saved_access(app, services.secrets, *console);
    if (!read) return fail(kSavedAccessUnread);
    access = access_vault::saved_or_none(*read);
  }
  reached(Step::kAccessKnown);
  // Whatever an earlier connection left goes; cancelled or replaced meanwhile, this one stops.
  auto morph = app.state<notch::MorphState>();
  auto left = gate->with_owned(generation, [&] {
    Left out = detach_under_gate(app, true);
    if (morph) {
      morph->advance();
      morph->connected_notch.store(false, std::memory_order_release);
      morph->setup_shown.store(false, std::memory_order_release);
    }
    return out;
  });
  if (!left) return fail(kConnectionCancelled);
  desktop::local::finish_detach(*left->desktop);
  reached(Step::kEarlierDetached);
  if (auto closed = close_windows(app, services, std::move(left->windows)); !closed) {
    return fail(closed.error());
  }
  reached(Step::kEarlierViewsClosed);
  // A fresh window nonce for this connection's notch.
  const std::string nonce = base::hex_encode(base::uuid_v4_bytes());
  std::string script = script_head(nonce);
  if (!access) return fail(access_vault::kAccessFormatError);
  auto bound = gate->with_owned(
      generation, [&] { return workspace::attach(app, *console, *access, nonce, generation); });
  if (!bound) return fail(kConnectionCancelled);
  if (!*bound) return fail(bound->error());
  reached(Step::kWorkspaceAttached);
  auto address = workspace_address(*console);
  auto address_json = address ? json_string(*address) : std::nullopt;
  if (!address_json) return fail(kSpaceUnprepared);
  script += workspace_address_statement(*address_json);
  auto access_json = json_string(kInitialAccess);
  if (!access_json) return fail(kAccessUnprepared);
  script += initial_access_statement(*access_json);
  if (!gate->with_owned(generation, [&] { updater::attach(app, nonce); })) {
    return fail(kConnectionCancelled);
  }
  reached(Step::kUpdaterAttached);
  // An access to be remembered holds the notch back until the keyring has it (the confirm task
  // lets it show): with no keyring to keep it, the panel says so without the notch showing first.
  if (morph && keep) morph->setup_shown.store(true, std::memory_order_release);
  auto guard = navigation_guard({*console, nonce, pending, generation, services.routes,
                                 services.opener, services.secrets, services.linked});
  auto built = notch::build_notch(app, std::move(script), std::move(guard), generation);
  if (!built) return fail(gate->owns(generation) ? built.error() : kConnectionCancelled);
  // A cancel that came before the window existed could not close it: this connection does.
  if (!gate->owns(generation)) {
    (void)close_windows(app, services, {*built});
    return fail(kConnectionCancelled);
  }
  reached(Step::kNotchBuilt);
  // The collapsed setup panel stays in front until the notch shows itself.
  if (!(morph && morph->connected_notch.load(std::memory_order_acquire)) &&
      gate->owns(generation)) {
    if (auto main = app.window(notch::kMainLabel)) {
      if (auto resized = notch::resize(*main, false, true); !resized) {
        return fail(resized.error().text());
      }
      if (auto shown = notch::set_visible(*main, true); !shown) return fail(shown.error().text());
    }
  }
  reached(Step::kPanelShown);
  // The page's confirmation and the notch's first layout.
  auto confirmed = on_blocking_pool<bool>(
      app, [gate, generation] { return gate->wait(generation, kConfirmationWait); });
  if (!confirmed) return fail(kConfirmationFailed);
  if (!*confirmed) return undo_unconfirmed(app, services, *gate, generation);
  // A linked access has served the connection it was for.
  if (linked) services.linked->settle(*console, linked->access);
  reached(Step::kConfirmed);
  // Connected: folders, then the address for the next start, only while it still is. A failure
  // here leaves the connection up.
  auto dir = app.local_data_dir();
  if (!dir) return fail(dir.error().text());
  if (auto made = base::ensure_private_dir(*dir); !made) return fail(made.error());
  if (!gate->with_owned(generation, [&] { local_folders::attach(app, *console); })) {
    return fail(kConnectionCancelled);
  }
  reached(Step::kFoldersAttached);
  auto written = write_address_if_owned(*gate, generation, *dir / shell::kConsoleUrlFile,
                                        console->href(), [&] { reached(Step::kAddressOwned); });
  if (!written) return fail(kConnectionCancelled);
  if (!*written) return fail(written->error());
  return done();
}

Reply cancel_connection(const wv::App& app, const Services& services) {
  (void)device_link::supersede();
  if (auto gate = app.state<ConnectionState>()) (void)gate->retire_current();
  detach_components(app);
  if (auto closed = close_previous_views(app, services); !closed) return fail(closed.error());
  if (auto morph = app.state<notch::MorphState>()) {
    morph->connected_notch.store(false, std::memory_order_release);
  }
  show_main(app);
  return done();
}

Reply access_saved(const wv::App& app, const Services& services, const AddressArgs& args) {
  auto console = console_url::parse_console_url(args.address);
  if (!console) return fail(console.error());
  auto read = read_saved_access(app, services.secrets, *console);
  if (!read) return fail(kSavedAccessUnchecked);
  if (!*read) return fail(read->error());
  return base::json::Value(read->value().has_value());
}

Reply forget_access(const wv::App& app, const Services& services, const AddressArgs& args) {
  auto console = console_url::parse_console_url(args.address);
  if (!console) return fail(console.error());
  auto gate = app.state<ConnectionState>();
  if (!gate) return fail(access_vault::kForgetFailed);
  // The connection ends and its views go on the main thread, as a sign-out's do, and the delete
  // takes its place in the keyring's order there first; a main thread that does not take the
  // task within the close's bound ends nothing.
  const AccessKeeper keeper = access_keeper(app, services.secrets);
  struct Retired {
    std::optional<std::uint64_t> generation;
    std::shared_ptr<KeyringPlace> place;
  };
  auto retired = app.call_on_main<Retired>(
      [app, gate, keeper, href = console->href()]() -> Retired {
        auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
        auto generation = gate->retire_current();
        if (!generation) return {generation, std::move(place)};
        // On disk before the panel says the access is forgotten.
        (void)keeper.note_forget(href, *place);
        retire_access_views(app, *gate, *generation);
        return {generation, std::move(place)};
      },
      std::chrono::milliseconds(kCloseBoundMs));
  if (!retired || !retired->generation) return fail(access_vault::kForgetFailed);
  if (services.linked) services.linked->clear();
  // The delete waits for its turn here, on this command's own thread, never under the gate's
  // lock.
  PendingAccess nothing;
  const AccessOwner owner{*console, *gate, *retired->generation};
  auto deleted = owner.forget(nothing, keeper, std::move(*retired->place));
  if (!deleted) return fail(deleted.error());
  return done();
}

// ---- shared steps

std::optional<SavedRead> read_saved_access(const wv::App& app,
                                           std::shared_ptr<platform::SecretStore> secrets,
                                           const base::Url& console) {
  // Placed in the keyring's order now, on the caller's thread: a read never passes a delete or
  // write asked for before it.
  auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
  return on_blocking_pool<SavedRead>(
      app, [keeper = access_keeper(app, std::move(secrets)), href = console.href(), place] {
        return keeper.read(href, std::move(*place));
      });
}

AccessKeeper access_keeper(const wv::App& app, std::shared_ptr<platform::SecretStore> secrets) {
  std::optional<std::filesystem::path> note;
  if (auto dir = app.local_data_dir(); dir && base::ensure_private_dir(*dir)) {
    note = *dir / forget_note::kFileName;
  }
  return AccessKeeper(std::move(secrets), std::move(note));
}

void finish_noted_forgets(const wv::App& app, std::shared_ptr<platform::SecretStore> secrets) {
  auto dir = app.local_data_dir();
  if (!dir || forget_note::read(*dir / forget_note::kFileName).empty()) return;
  auto place = std::make_shared<KeyringPlace>(KeyringPlace::take());
  (void)app.spawn_blocking([keeper = access_keeper(app, std::move(secrets)),
                            place](std::stop_token) { keeper.finish_noted(std::move(*place)); });
}

std::expected<void, std::string> close_previous_views(const wv::App& app,
                                                      const Services& services) {
  return close_windows(app, services, connection_windows(app));
}

void retire_access_views(const wv::App& app, ConnectionState& gate, std::uint64_t generation) {
  auto left = gate.with_owned(generation, [&] {
    // The shared folders' loop ends with the connection; their grants stay on disk.
    Left out = detach_under_gate(app, true);
    if (auto morph = app.state<notch::MorphState>()) {
      morph->advance();
      morph->connected_notch.store(false, std::memory_order_release);
      morph->setup_shown.store(true, std::memory_order_release);
    }
    return out;
  });
  if (left) {
    desktop::local::finish_detach(*left->desktop);
    for (const wv::Window& window : left->windows) (void)window.destroy();
  }
  if (!gate.owns(generation)) return;
  if (auto main = app.window(notch::kMainLabel)) notch::show_panel(*main, kSettingsScript);
}

void show_access_save_failure(const wv::App& app) {
  if (auto morph = app.state<notch::MorphState>()) {
    morph->setup_shown.store(true, std::memory_order_release);
  }
  if (auto notch_window = app.window(notch::kNotchLabel)) {
    (void)notch::set_visible(*notch_window, false);
  }
  if (auto main = app.window(notch::kMainLabel)) notch::show_panel(*main, kSaveFailureScript);
}

}  // namespace veldro::connection
