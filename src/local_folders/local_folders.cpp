// Folder sharing's state for one connection, its routes and its page event.
#include "src/local_folders/local_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "src/access/console_url.h"
#include "src/desktop/relay_client.h"
#include "src/local_folders/add.h"
#include "src/local_folders/loop.h"

namespace veldro {

// The services are const from here on, so the accessors below read them without the mutex. Empty
// members stay empty: each accessor picks between the substitute and the real one on every call.
LocalFolders::LocalFolders(local_folders::Services services) : services(std::move(services)) {}

platform::Opener& LocalFolders::opener() const {
  return services.opener ? *services.opener : *platform::system_opener();
}

platform::FolderPicker& LocalFolders::picker() const {
  if (services.picker) return *services.picker;
  // Built on the first call that finds no substitute, once for the whole program and shared by
  // every instance; a test that supplies its own picker never creates it. C++ makes the
  // initialisation of a local static safe when threads race to it.
  static const std::shared_ptr<platform::FolderPicker> gtk = platform::make_gtk_folder_picker();
  return *gtk;
}

const base::Clock& LocalFolders::clock() const {
  return services.clock ? *services.clock : base::real_clock();
}

base::Sleeper& LocalFolders::sleeper() const {
  return services.sleeper ? *services.sleeper : base::real_sleeper();
}

// Gives null when no HTTPS transport can be made for the origin, so callers must check before
// using it.
std::shared_ptr<const relay::Transport> LocalFolders::transport(std::string_view origin) const {
  if (services.transport) return services.transport(origin);
  auto https = relay::Https::create(origin);
  if (!https) return nullptr;
  return std::make_shared<relay::Https>(std::move(*https));
}

std::uint64_t LocalFolders::random() const {
  if (services.random) return services.random();
  return relay::backoff_random();
}

namespace local_folders {
namespace {

using base::json::Value;
using platform::webview::App;

bool worker_id(std::string_view text) {
  // 35 characters: the three of "wk-" and 32 lowercase hex digits. The length is tested first, so
  // substr(3) stays in range.
  return text.size() == 35 && text.starts_with("wk-") && hex32(text.substr(3));
}

// Empty pieces are kept, so the count shows the exact shape of the route: "a//b" gives "a", "" and
// "b", and an empty text gives one empty piece. The pieces are views into the caller's text, which
// must outlive them.
std::vector<std::string_view> split(std::string_view rest) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return pieces;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

// Copies just the fields event_detail reads, so the slow work in show needs no hold on the mutex;
// generation, stop flag, origin and path keep their defaults in the copy. The number is raised
// under the same lock, so a higher number always means a later snapshot.
Publication take_publication(LocalFolders& state) {
  std::lock_guard lock(state.mutex);
  Publication publication;
  publication.inner.saved = state.inner.saved;
  publication.inner.message = state.inner.message;
  publication.inner.online = state.inner.online;
  publication.inner.picking = state.inner.picking;
  publication.inner.enabled = state.inner.enabled;
  publication.number = ++state.publications;
  return publication;
}

void show(const App& app, LocalFolders& state, const Publication& publication) {
  std::vector<FolderState> states;
  if (publication.inner.saved) {
    for (const store::Grant& grant : publication.inner.saved->folders) {
      // Read before publish_mutex is taken: a folder that hangs here delays its own publication
      // and no other. The order follows the grants, since event_detail matches the two by index.
      states.push_back(folder_state(grant.path));
    }
  }
  const std::string script = std::string(kEventStart) +
                             base::json::write(event_detail(publication.inner, states)) +
                             std::string(kEventEnd);
  // Evaluations are queued to the main thread in call order: checking and evaluating under one
  // lock keeps an older publication from landing after a newer one.
  std::lock_guard lock(state.publish_mutex);
  // If number 7 has been shown and number 6 finishes its folder reads late, 6 is dropped. The
  // number is recorded even when there is no notch page to receive the script.
  if (publication.number <= state.shown) return;
  state.shown = publication.number;
  if (auto notch = app.webview("notch")) (void)notch->eval(script);
}

std::string_view state_name(FolderState state) {
  switch (state) {
    case FolderState::kReady:
      return "ready";
    case FolderState::kPermission:
      return "permission";
    case FolderState::kMissing:
      break;
  }
  return "missing";
}

bool hex32(std::string_view text) { return base::is_lower_hex(text, 32); }

bool pairing_code(std::string_view text) { return relay::pairing_code_valid(text); }

void detach(const App& app) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  Inner& inner = state->inner;
  // Taken before the reset below, which would put it back to 0. Going from 4 to 5 makes every
  // later presence or current call that still carries 4 fail its comparison.
  const std::uint64_t generation = inner.generation + 1;
  // Must come before the reset, which drops this pointer to the flag. The release store pairs with
  // the acquire load in current.
  if (inner.stop) inner.stop->store(true, std::memory_order_release);
  inner = Inner{};
  inner.generation = generation;
}

void attach(const App& app, const base::Url& console) {
  detach(app);
  auto state = app.state<LocalFolders>();
  if (!state) return;
  const std::string origin = console.origin();
  std::optional<std::filesystem::path> path;
  if (auto dir = app.local_data_dir()) path = *dir / kGrantsFile;
  {
    std::lock_guard lock(state->mutex);
    std::optional<store::Saved> saved;
    if (path) saved = store::load(*path);
    // A record of another console is left out of memory only; its file is not touched here. The
    // path is kept either way, so a later save has a target.
    if (saved && saved->origin != origin) saved.reset();
    state->inner.saved = std::move(saved);
    state->inner.origin = origin;
    state->inner.path = std::move(path);
  }
  start(app);
}

bool offer(const App& app, const base::Url& url, const base::Url& console, std::string_view nonce) {
  const std::string path = url.pathname();
  if (!std::string_view(path).starts_with(kRoutePrefix)) return false;
  // The nonce must itself be 32 hex digits, so an empty one can never match an empty piece of the
  // path below.
  if (!console_url::same_origin(console, url) || url.scheme() != "https" || url.has_credentials() ||
      url.query() || url.fragment() || !hex32(nonce)) {
    return true;
  }
  // What follows the prefix "/__veldro-window__/folders-" starts with the action:
  // "add/<nonce>/<worker>/<code>" gives four pieces. They point into the local path, so start_add
  // is handed strings of its own.
  const auto pieces = split(std::string_view(path).substr(kRoutePrefix.size()));
  if (pieces.size() < 2 || pieces[1] != nonce) return true;
  const std::string_view action = pieces[0];
  if (pieces.size() == 4) {
    if (action == "remove" && worker_id(pieces[2]) && store::valid_id(pieces[3])) {
      remove(app, pieces[2], pieces[3]);
    } else if (action == "add" && worker_id(pieces[2]) && pairing_code(pieces[3])) {
      start_add(app, std::string(pieces[2]), std::string(pieces[3]));
    }
  } else if (pieces.size() == 5) {
    // The add route with the interface's language, which the folder chooser speaks.
    const std::string_view language = pieces[4];
    if (action == "add" && worker_id(pieces[2]) && pairing_code(pieces[3]) &&
        (language == "es" || language == "en")) {
      start_add(app, std::string(pieces[2]), std::string(pieces[3]),
                language == "en" ? PickerLanguage::kEnglish : PickerLanguage::kSpanish);
    }
  } else if (pieces.size() == 3) {
    if (action == "settings") {
      settings(app, pieces[2]);
    } else if (action == "status" && worker_id(pieces[2])) {
      // The worker is checked for form only: the whole current state is published, whichever
      // worker was named.
      emit(app);
    }
  }
  return true;
}

void emit(const App& app) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  // Numbered before any hand-over to another thread, so publications keep the order of the emit
  // calls even if the blocking tasks finish in another order.
  Publication publication = take_publication(*state);
  // A folder on a hung network mount blocks whoever reads its state: never the main thread.
  if (app.is_main_thread()) {
    (void)app.spawn_blocking([app, state, publication = std::move(publication)](std::stop_token) {
      show(app, *state, publication);
    });
    return;
  }
  show(app, *state, publication);
}

void set_picking(const App& app, bool picking, std::optional<std::string> message) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    state->inner.picking = picking;
    state->inner.message = std::move(message);
  }
  // Called once the lock is released: emit takes the same mutex, which is not recursive, and would
  // deadlock inside the block.
  emit(app);
}

void presence(const App& app, std::uint64_t generation, bool online, std::optional<bool> enabled) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  bool changed = false;
  {
    std::lock_guard lock(state->mutex);
    Inner& inner = state->inner;
    // Compared under the lock that guards the writes below, so a detach cannot slip in between and
    // have its fresh state overwritten by an old loop.
    if (generation != inner.generation) return;
    if (online != inner.online) {
      inner.online = online;
      // Without a word from the relay the earlier one stays: going offline with none given keeps
      // an enabled of true.
      if (enabled) inner.enabled = enabled;
      changed = true;
    } else if (enabled && enabled != inner.enabled) {
      inner.enabled = enabled;
      changed = true;
    }
  }
  if (changed) emit(app);
}

// The answer holds only for the moment it is given, since a detach may follow as soon as the lock
// is released.
bool current(const App& app, std::uint64_t generation, const std::atomic<bool>& stop) {
  if (stop.load(std::memory_order_acquire)) return false;
  auto state = app.state<LocalFolders>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->inner.generation == generation;
}

Value reported(const App& app) {
  // Without state or a record the result is an empty array, never null. Paths are not included.
  Value folders = Value::array();
  auto state = app.state<LocalFolders>();
  if (!state) return folders;
  std::lock_guard lock(state->mutex);
  if (!state->inner.saved) return folders;
  for (const store::Grant& grant : state->inner.saved->folders) {
    folders.push_back(Value{{"id", grant.id}, {"name", grant.name}});
  }
  return folders;
}

void refused(const App& app, std::string_view token) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  Inner& inner = state->inner;
  // A pairing made since (by an add) holds another token and stays.
  if (!inner.saved || inner.saved->device_token != token) return;
  // Only the device and its token are emptied; origin, worker and folders stay in the record.
  // Memory keeps this change even if the save fails, and the failure then becomes the message.
  inner.saved->device_id.clear();
  inner.saved->device_token.clear();
  auto saved = save(inner);
  inner.message = saved ? std::nullopt : std::optional<std::string>(saved.error());
}

// Gives none when the stored origin does not parse or the pair fails validation against it, so
// callers need not check the fields themselves.
std::optional<wire::Pair> pairing(const store::Saved& saved) {
  wire::Pair pair{saved.device_id, saved.device_token, saved.origin,
                  saved.company,   saved.worker,       std::nullopt};
  const auto origin = relay::origin(saved.origin);
  if (!origin || !pair.validate(*origin)) return std::nullopt;
  return pair;
}

void remove(const App& app, std::string_view worker, std::string_view id) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  {
    std::lock_guard lock(state->mutex);
    Inner& inner = state->inner;
    // The worker is compared first, so a request naming another worker erases nothing. A
    // successful save also clears any earlier message.
    if (inner.saved && inner.saved->worker == worker &&
        std::erase_if(inner.saved->folders,
                      [&](const store::Grant& grant) { return grant.id == id; }) > 0) {
      auto saved = save(inner);
      inner.message = saved ? std::nullopt : std::optional<std::string>(saved.error());
    }
  }
  // Publishes even when nothing was removed, which brings a page with an outdated list back in
  // step.
  emit(app);
}

void settings(const App& app, std::string_view pane) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  // Any value other than "full" opens the files pane, so text from the route never reaches the
  // opener.
  const std::string_view name = pane == "full" ? kFullDiskPane : kFilesPane;
  // Linux has no such panes: the opener fails there, quietly.
  (void)state->opener().open(std::string(kSettingsTarget) + std::string(name));
}

std::expected<void, std::string> save(const Inner& inner) {
  // Having no record fails with the same text as having no file path, so callers handle one kind
  // of error.
  if (!inner.saved) return std::unexpected(std::string(store::kSaveFailed));
  return save(inner, *inner.saved);
}

std::expected<void, std::string> save(const Inner& inner, const store::Saved& record) {
  if (!inner.path) return std::unexpected(std::string(store::kSaveFailed));
  return store::save(*inner.path, record);
}

void remove_leftovers(const App& app) {
  auto state = app.state<LocalFolders>();
  auto dir = app.local_data_dir();
  if (!state || !dir) return;
  std::lock_guard lock(state->mutex);
  store::remove_temporaries(*dir);
}

FolderState folder_state(const std::filesystem::path& folder) {
  // O_DIRECTORY makes the open fail on anything but a folder, so a path now holding a plain file
  // counts as missing.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return FolderState::kReady;
  }
  // errno is still that of the failed open, as no call comes between. Failures other than these
  // two, such as ENOENT or ENOTDIR, count as missing.
  return errno == EACCES || errno == EPERM ? FolderState::kPermission : FolderState::kMissing;
}

Value event_detail(const Inner& inner, const std::vector<FolderState>& states) {
  Value folders = Value::array();
  if (inner.saved) {
    for (std::size_t i = 0; i < inner.saved->folders.size(); ++i) {
      const store::Grant& grant = inner.saved->folders[i];
      // A grant without a state of its own counts as missing: with three grants and two states,
      // the third is shown so.
      const FolderState state = i < states.size() ? states[i] : FolderState::kMissing;
      folders.push_back(
          Value{{"id", grant.id}, {"name", grant.name}, {"state", state_name(state)}});
    }
  }
  Value detail = Value::object();
  // Null means the relay has not spoken yet, which the page can tell apart from false.
  detail["enabled"] = inner.enabled ? Value(*inner.enabled) : Value(nullptr);
  detail["error"] = inner.message ? Value(*inner.message) : Value(nullptr);
  detail["folders"] = std::move(folders);
  detail["online"] = inner.online;
  // Without a pairing the relay takes (none yet, or one it refused) the folders are not shared
  // until the next add pairs again.
  detail["paired"] = inner.saved && pairing(*inner.saved).has_value();
  detail["picking"] = inner.picking;
  detail["platform"] = kEventPlatform;
  detail["worker"] = inner.saved ? inner.saved->worker : std::string();
  return detail;
}

}  // namespace local_folders
}  // namespace veldro
