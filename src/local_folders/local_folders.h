// Local folder sharing for one connection: the managed state, attaching and detaching, the
// window-bridge routes of the notch page and the page event that shows the shared folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/url.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "platform/webview/app.h"
#include "src/desktop/relay.h"
#include "src/desktop/wire.h"
#include "src/local_folders/refusals.h"
#include "src/local_folders/store.h"

namespace veldro {
namespace local_folders {

inline constexpr std::string_view kGrantsFile = "local-folders.json";
inline constexpr std::string_view kRoutePrefix = "/__veldro-window__/folders-";
inline constexpr std::string_view kEventStart =
    "window.dispatchEvent(new CustomEvent('veldro-local-folders',{detail:";
inline constexpr std::string_view kEventEnd = "}));";
// The page hides the settings buttons, which name macOS panes, for this platform.
inline constexpr std::string_view kEventPlatform = "linux";
inline constexpr std::string_view kFullDiskPane = "Privacy_AllFiles";
inline constexpr std::string_view kFilesPane = "Privacy_FilesAndFolders";
inline constexpr std::string_view kSettingsTarget =
    "x-apple.systempreferences:com.apple.preference.security?";

// What folder sharing uses of the system; tests substitute each. An empty member means the real
// one.
struct Services {
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::FolderPicker> picker;
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
  // The relay transport of a console origin; none when the relay cannot live there.
  std::function<std::shared_ptr<const relay::Transport>(std::string_view origin)> transport;
  // A random 64-bit number for the back-off.
  std::function<std::uint64_t()> random;
};

struct Inner {
  std::optional<std::string> origin;  // ASCII serialisation of the attached console's origin
  std::optional<std::filesystem::path> path;  // local-folders.json
  std::optional<store::Saved> saved;          // the pairing and grants in force
  std::optional<std::string> message;         // error text shown to the employee
  std::uint64_t generation = 0;               // raised by every detach
  // The stop flag of the loop started under this generation; a new loop starts only while none.
  std::shared_ptr<std::atomic<bool>> stop;
  bool online = false;          // the loop's last exchange with the relay succeeded
  bool picking = false;         // an add-folder flow runs
  std::optional<bool> enabled;  // the relay's word on folder sharing; none until it spoke
};

// A pairing an add made but could not save (its folders empty). The relay keeps every device it
// pairs and offers no way to forget one, so the next add of the same worker on the same console
// takes it instead of pairing again, once the relay has answered a poll with it: a pairing the
// relay no longer takes is let go on the same word as the one in force, and the add pairs anew.
// One per console origin and worker, kept across connections, never stored, never shown.
struct Held {
  store::Saved pairing;
  RefusedPolls refusals;  // the refusals of its confirmations, counted as the loop counts them
};
// Past this many, the pairing held longest is let go.
inline constexpr std::size_t kMaxHeld = 16;

enum class FolderState { kReady, kPermission, kMissing };
std::string_view state_name(FolderState state);

}  // namespace local_folders

// The managed state of folder sharing: one lock over the connection's state, the services, and
// the order of the page events.
struct LocalFolders {
  explicit LocalFolders(local_folders::Services services = {});

  std::mutex mutex;
  local_folders::Inner inner;  // guarded by mutex

  // Publications are numbered under `mutex` when their snapshot is taken; one whose number is
  // not above the last one shown is dropped, so the newest snapshot wins.
  std::uint64_t publications = 0;  // guarded by mutex
  std::mutex publish_mutex;
  std::uint64_t shown = 0;  // guarded by publish_mutex

  // Pairings adds could not save, across connections, the oldest first.
  std::vector<local_folders::Held> held;  // guarded by mutex

  const local_folders::Services services;
  platform::Opener& opener() const;
  platform::FolderPicker& picker() const;
  const base::Clock& clock() const;
  base::Sleeper& sleeper() const;
  std::shared_ptr<const relay::Transport> transport(std::string_view origin) const;
  std::uint64_t random() const;
};

namespace local_folders {

// Detaches, then binds folder sharing to the console's origin: loads the stored record when it
// belongs to that origin and starts the file-request loop. Publishes nothing.
void attach(const platform::webview::App& app, const base::Url& console);

// Starts a new generation, stops the running loop and returns every field to its start value.
// Publishes nothing, leaves the store file as it is and keeps the pairings held aside.
void detach(const platform::webview::App& app);

// True when the navigation is a folder route (its path begins with "/__veldro-window__/folders-"),
// whatever it holds; the route runs only when it is on the console's origin over https, without
// credentials, query or fragment, and carries `nonce` and well-formed segments.
bool offer(const platform::webview::App& app, const base::Url& url, const base::Url& console,
           std::string_view nonce);

// Publishes the state to the notch page. The folders' states are read off the main thread and
// outside the lock.
void emit(const platform::webview::App& app);
// Stores the flag and the message (none clears it) and publishes.
void set_picking(const platform::webview::App& app, bool picking,
                 std::optional<std::string> message);
// Records the loop's view of the relay when `generation` is current; publishes on a change.
void presence(const platform::webview::App& app, std::uint64_t generation, bool online,
              std::optional<bool> enabled);
// Whether work of `generation` with `stop` may go on.
bool current(const platform::webview::App& app, std::uint64_t generation,
             const std::atomic<bool>& stop);
// [{"id","name"}] for the grants in force, in stored order.
base::json::Value reported(const platform::webview::App& app);
// The relay refused `token`: when the record in force holds it, its pairing (device and token) is
// dropped from memory and from the store, while the grants stay for the next pairing. Publishes
// nothing: the loop that was refused publishes as it ends.
void refused(const platform::webview::App& app, std::string_view token);
// The relay pairing a record holds, when it is one the relay client can use.
std::optional<wire::Pair> pairing(const store::Saved& saved);
// Removes the grant from the record of `worker`, saves when it removed one, and publishes.
void remove(const platform::webview::App& app, std::string_view worker, std::string_view id);
// Asks the system opener for the privacy pane; the outcome is ignored.
void settings(const platform::webview::App& app, std::string_view pane);

// Saves the record held in `inner` to its file (called with the lock held).
std::expected<void, std::string> save(const Inner& inner);
// Saves `record` to the file of `inner` (called with the lock held); `inner` keeps what it holds.
std::expected<void, std::string> save(const Inner& inner, const store::Saved& record);
// At start: removes the temporary files that saves cut short by the program's end left beside
// the store, under the lock every save holds.
void remove_leftovers(const platform::webview::App& app);
// Whether the folder can be opened for listing: ready, refused by the system (EACCES, EPERM), or
// anything else.
FolderState folder_state(const std::filesystem::path& folder);

bool hex32(std::string_view text);
bool pairing_code(std::string_view text);

// The event detail for a state whose folders are in `states` (one per grant, in order).
base::json::Value event_detail(const Inner& inner, const std::vector<FolderState>& states);

// The two halves of `emit`: what one publication shows, copied and numbered under the lock; and
// reading the folders' states and evaluating the event, unless a newer publication was shown.
struct Publication {
  Inner inner;  // the fields the event shows
  std::uint64_t number = 0;
};
Publication take_publication(LocalFolders& state);
void show(const platform::webview::App& app, LocalFolders& state, const Publication& publication);

}  // namespace local_folders
}  // namespace veldro
