// The life of one connection to the company console: `open_console` with its steps in order,
// `cancel_connection`, `access_saved` and `forget_access`, and the three steps they share with the
// navigation guard: `close_previous_views`, `retire_access_views` and `show_access_save_failure`;
// and the saved-access read device linking shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/secret_store.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "src/access/connection_state.h"
#include "src/access/saved_access.h"
#include "src/dispatcher.h"
#include "src/navigation_guard.h"
#include "src/notch/window.h"
#include "src/window_routes.h"

namespace veldro::connection {

inline constexpr const char* kNotConfirmedInTime =
    "La empresa no confirmó el acceso a tiempo. Conserva tu clave e inténtalo otra vez.";
inline constexpr const char* kSavedAccessUnread = "No se pudo leer el acceso guardado.";
inline constexpr const char* kConfirmationFailed = "No se pudo confirmar la conexión.";
inline constexpr const char* kSpaceUnprepared = "No se pudo preparar el espacio.";
inline constexpr const char* kAccessUnprepared = "No se pudo preparar el acceso.";
inline constexpr const char* kPreviousNotClosed =
    "No se pudo cerrar el espacio anterior. Vuelve a intentarlo.";
inline constexpr const char* kNewSpaceUnprepared = "No se pudo preparar el nuevo espacio.";
inline constexpr const char* kSavedAccessUnchecked = "No se pudo comprobar el acceso guardado.";

// Shows the setup page's settings view.
inline constexpr std::string_view kSettingsScript =
    "document.dispatchEvent(new Event('veldro-settings'))";
inline constexpr std::string_view kSaveFailureScript =
    "document.dispatchEvent(new Event('veldro-settings'));document.getElementById('status')."
    "textContent='Tu espacio se abrió, pero no se pudo guardar el acceso en el anillo de claves "
    "del escritorio: la próxima vez tendrás que entrar de nuevo. Pliega el panel para volver a tu "
    "espacio.'";

// How long the page and the notch have to confirm a new connection.
inline constexpr std::chrono::milliseconds kConfirmationWait{20'000};
// How long the views of an earlier connection have to go, and how often that is looked at.
inline constexpr std::int64_t kCloseBoundMs = 2'000;
inline constexpr std::int64_t kClosePollMs = 16;

inline constexpr std::string_view kWorkspaceFragment = "/wimble-notch";
inline constexpr std::string_view kInitialAccess = "native-owned-access";
inline constexpr std::string_view kLocalDesktopVersion = "2";
// The label closed wherever a connection's windows are closed, though this program never makes it.
inline constexpr const char* kConsoleLabel = "console";

// The points `open_console` passes, each once the step before it is done, in this order.
enum class Step {
  kAccessKnown,         // the typed access is taken, or the saved one read
  kEarlierDetached,     // what an earlier connection left is detached
  kEarlierViewsClosed,  // its windows are gone
  kWorkspaceAttached,
  kUpdaterAttached,
  kNotchBuilt,
  kPanelShown,       // the collapsed setup panel is in front (or the notch already was)
  kConfirmed,        // the page confirmed the access and the notch presented itself
  kFoldersAttached,  // shared folders serve this connection; the address is written next
  kAddressOwned,     // still the current connection, its written address is put in place now
};

// An access device linking received that the keyring does not keep: one not to be remembered, or
// one the keyring could not take. It serves the connections to its console until one with it is
// confirmed, or a sign-out, a forget or a newer linking lets it go.
class LinkedAccess {
 public:
  struct Held {
    std::string access;
    bool remember = false;  // still to be written to the keyring once a connection confirms it
    friend bool operator==(const Held&, const Held&) = default;
  };
  void put(const base::Url& console, Held held);
  // What is held for `console`'s origin; it stays held.
  std::optional<Held> find(const base::Url& console) const;
  // A connection to `console` with `access` was confirmed: that access goes (one linked since
  // stays).
  void settle(const base::Url& console, std::string_view access);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, Held>> held_;  // origin, what is held
};

// What the setup panel's page has asked for and not had answered yet: a connection (open_console)
// or a sign-in (link_device). A page that ends with its web process sends no pagehide, so the
// native side ends this work as that pagehide would have (panel_ended).
class PanelWork {
 public:
  enum class Kind { kConnecting, kLinking };
  // Under way until dropped.
  class Scope {
   public:
    Scope(Scope&& other) noexcept;
    Scope& operator=(Scope&&) = delete;
    ~Scope();

   private:
    friend class PanelWork;
    Scope(std::shared_ptr<PanelWork> work, std::uint64_t number)
        : work_(std::move(work)), number_(number) {}
    std::shared_ptr<PanelWork> work_;
    std::uint64_t number_ = 0;
  };

  static Scope begin(const std::shared_ptr<PanelWork>& work, Kind kind);
  // The latest work still under way, if any.
  std::optional<Kind> under_way() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<std::pair<std::uint64_t, Kind>> work_;  // guarded by mutex_
};

// What the flow uses of the system and of the route owners: the keyring that keeps saved
// accesses, the owners of the notch's routes, the opener, and the time source and sleeper of its
// waits.
struct Services {
  std::shared_ptr<platform::SecretStore> secrets;
  // Who the notch's navigation guard hands the window-bridge routes to; a missing one is the
  // application's own.
  window_routes::Owners routes;
  // Opens a connector's link page; none: the system opener.
  std::shared_ptr<platform::Opener> opener;
  const base::Clock* clock = &base::real_clock();
  base::Sleeper* sleeper = &base::real_sleeper();
  // Told as `open_console` passes each step, on the command's thread; tests act there (a cancel,
  // say) to meet the flow at that very point. None: nothing is told.
  std::function<void(Step)> on_step;
  // An access device linking received that the keyring does not keep: connections to its
  // console use it instead of the keyring's. None: linking always goes through the keyring.
  std::shared_ptr<LinkedAccess> linked;
  // The setup panel's page's work under way. None: nothing is ended when the page ends.
  std::shared_ptr<PanelWork> panel_work;
};

// ---- the notch initialisation script

// Statements 1 to 7: the window nonce, visibility, and the versions of the native contract.
std::string script_head(std::string_view nonce);
// Statement 8: the workspace address (a JSON string).
std::string workspace_address_statement(std::string_view address_json);
// Statement 9: the initial access (a JSON string).
std::string initial_access_statement(std::string_view access_json);

// ---- the navigation guard of a connection's notch

// The guard handed to the notch window: owned_navigation with the connection's context.
notch::NavigationGuard navigation_guard(navigation::Context context);

// ---- commands

platform::webview::Reply open_console(const platform::webview::App& app, const Services& services,
                                      const OpenConsoleArgs& args);
platform::webview::Reply cancel_connection(const platform::webview::App& app,
                                           const Services& services);
platform::webview::Reply access_saved(const platform::webview::App& app, const Services& services,
                                      const AddressArgs& args);
// Ends the connection and retires its views on the main thread, where the delete takes its place
// in the keyring's order, then deletes the item on the command's own thread, in that place and
// outside the gate's lock.
platform::webview::Reply forget_access(const platform::webview::App& app, const Services& services,
                                       const AddressArgs& args);

// The setup panel's page `main` ended with its web process. Work it had under way is cancelled as
// its pagehide would have (cancel_connection: a device link ends, a connection is undone with the
// keyring write it made), and only then is the page loaded again, saying what happened; without
// work under way, as notch::page_ended does. Main thread.
void panel_ended(const platform::webview::App& app, const Services& services,
                 const platform::webview::WebView& main);

// ---- steps shared with the navigation guard

// Destroys "notch" and "console" and waits, on the blocking pool, up to two seconds for them to
// be gone. Never call it holding the gate's lock: the wait needs the main thread.
std::expected<void, std::string> close_previous_views(const platform::webview::App& app,
                                                      const Services& services);
// Sign-out's undo for the current `generation`: detaches the updater, workspace bridge, notices
// and desktop bridge and resets the notch under the gate's lock, then closes the connection's
// windows outside it; "main" then shows its settings view. Folders stay attached.
void retire_access_views(const platform::webview::App& app, ConnectionState& gate,
                         std::uint64_t generation);
// The connection is up but its access could not be remembered: the setup panel says so.
void show_access_save_failure(const platform::webview::App& app);

// The keeper of this application's saved accesses: its keyring (none: no keyring) and the note of
// deletes still to do in its local data folder. Every read, write and delete of a saved access
// goes through one.
AccessKeeper access_keeper(const platform::webview::App& app,
                           std::shared_ptr<platform::SecretStore> secrets);
// At start, before anything can read the keyring: the deletes noted by an earlier run take the
// first place in the keyring's order and run on the blocking pool, one for each console noted;
// the note keeps the consoles whose delete could not be done (no keyring, or a failing one).
void finish_noted_forgets(const platform::webview::App& app,
                          std::shared_ptr<platform::SecretStore> secrets);

// ---- shared with device linking

// What reading a console's saved access gives: the access, nothing saved, or the keyring's error.
using SavedRead = std::expected<std::optional<std::string>, std::string>;

// The access saved for `console`, read on the blocking pool through the keeper (without a keyring
// nothing is saved; a console whose delete is still noted has nothing saved); nullopt when the
// pool could not run the read.
std::optional<SavedRead> read_saved_access(const platform::webview::App& app,
                                           std::shared_ptr<platform::SecretStore> secrets,
                                           const base::Url& console);

}  // namespace veldro::connection
