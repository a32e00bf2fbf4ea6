// The add-folder flow and the folder chooser's round trip through the main thread.
#include "src/local_folders/add.h"

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "src/desktop/relay_client.h"
#include "src/local_folders/local_folders.h"
#include "src/local_folders/loop.h"

namespace veldro::local_folders {
namespace {

using platform::webview::App;
namespace stdfs = std::filesystem;

// A channel with room for one choice. The sending side closes it when its last holder goes away,
// answered or not, so a chooser torn down without an answer wakes the waiting flow.
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<Choice> choice;
  bool closed = false;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~Sender() {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->ready.notify_all();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void send(Choice choice) {
    std::lock_guard lock(channel_->mutex);
    if (channel_->choice || channel_->closed) return;
    channel_->choice = std::move(choice);
    channel_->ready.notify_all();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

// The canonical path of the chosen folder, or the sentence that refuses it.
std::expected<stdfs::path, std::string> check_folder(const stdfs::path& chosen) {
  std::error_code error;
  stdfs::path canonical = stdfs::canonical(chosen, error);
  if (error) return std::unexpected(std::string(kFolderUnavailable));
  if (!stdfs::is_directory(canonical, error)) return std::unexpected(std::string(kNotAFolder));
  if (!base::json::is_valid_utf8(canonical.native())) {
    return std::unexpected(std::string(kNameNotText));
  }
  // Reading one entry makes the system ask for access now rather than at the first request.
  if (DIR* dir = ::opendir(canonical.c_str())) {
    (void)::readdir(dir);
    ::closedir(dir);
  }
  return canonical;
}

// The pairing held aside for `worker` on `origin`; with `token`, only that one.
std::vector<Held>::iterator held_for(LocalFolders& state, std::string_view origin,
                                     std::string_view worker, std::string_view token = {}) {
  return std::find_if(state.held.begin(), state.held.end(), [&](const Held& held) {
    return held.pairing.origin == origin && held.pairing.worker == worker &&
           (token.empty() || held.pairing.device_token == token);
  });
}

// Holds `pairing` aside in place of any other of its worker on its console (called with the lock
// held); a pairing already held keeps its count of refusals.
void hold(LocalFolders& state, const store::Saved& pairing) {
  auto same = held_for(state, pairing.origin, pairing.worker);
  if (same != state.held.end()) {
    if (same->pairing.device_token == pairing.device_token) return;
    state.held.erase(same);
  }
  if (state.held.size() >= kMaxHeld) state.held.erase(state.held.begin());
  state.held.push_back(Held{pairing, {}});
}

// Whether the pairing held for `worker` on `origin` may be taken: the relay answered a poll with
// it. A refusal is counted as the loop counts those of the pairing in force, and the one that
// turns it away lets it go (`gone`); any other failure leaves it held for a later add.
enum class Confirmed { kYes, kGone, kNotNow };
Confirmed confirm_held(LocalFolders& state, const store::Saved& held,
                       std::shared_ptr<const relay::Transport> transport, std::stop_token cancel) {
  auto pair = pairing(held);
  std::optional<relay::Client> client;
  if (pair) client = relay::Client::resume(std::move(transport), held.origin, std::move(*pair));
  std::expected<void, relay::Failure> answered = std::unexpected(relay::Failure::kUnknownDevice);
  if (client) answered = confirm(*client, cancel);
  const std::int64_t now = state.clock().monotonic_ms();
  std::lock_guard lock(state.mutex);
  auto entry = held_for(state, held.origin, held.worker, held.device_token);
  if (answered) {
    if (entry != state.held.end()) entry->refusals.clear();
    return Confirmed::kYes;
  }
  // A pairing the relay client cannot use counts as one the relay no longer knows.
  const bool away =
      !client || entry == state.held.end() || entry->refusals.turned_away(answered.error(), now);
  if (!away) return Confirmed::kNotNow;
  if (entry != state.held.end()) state.held.erase(entry);
  return Confirmed::kGone;
}

}  // namespace

void start_add(const App& app, std::string worker, std::string code, PickerLanguage language) {
  (void)app.spawn_blocking(
      [app, worker = std::move(worker), code = std::move(code), language](std::stop_token cancel) {
        add(app, worker, code, cancel, language);
      });
}

void add(const App& app, const std::string& worker, const std::string& code, std::stop_token cancel,
         PickerLanguage language) {
  auto state = app.state<LocalFolders>();
  if (!state) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->mutex);
    if (state->inner.picking || !state->inner.origin) return;
    state->inner.picking = true;
    state->inner.message.reset();
    generation = state->inner.generation;
  }
  emit(app);

  std::optional<std::string> failure;
  Choice choice = picker::choose(app, cancel, language);
  if (!choice) {
    failure = std::move(choice.error());
  } else if (*choice) {
    auto added = add_chosen(app, generation, worker, code, **choice, cancel);
    if (!added) failure = std::move(added.error());
  }
  set_picking(app, false, std::move(failure));
}

std::expected<void, std::string> add_chosen(const App& app, std::uint64_t generation,
                                            const std::string& worker, const std::string& code,
                                            const stdfs::path& chosen, std::stop_token cancel) {
  auto state = app.state<LocalFolders>();
  if (!state) return std::unexpected(std::string(kTryAgain));
  std::expected<stdfs::path, std::string> folder = std::unexpected(std::string(kCheckFailed));
  try {
    folder = check_folder(chosen);
  } catch (...) {
    return std::unexpected(std::string(kCheckFailed));
  }
  if (!folder) return std::unexpected(folder.error());

  std::string origin;
  bool reuse = false;
  std::optional<store::Saved> held;
  {
    std::lock_guard lock(state->mutex);
    const Inner& inner = state->inner;
    if (inner.generation != generation)
      return std::unexpected(std::string(kConnectionChangedRetry));
    if (!inner.origin) return std::unexpected(std::string(kConnectionChanged));
    origin = *inner.origin;
    // A record without a usable pairing (the relay refused it) pairs again with the route's code.
    reuse = inner.saved && inner.saved->origin == origin && inner.saved->worker == worker &&
            pairing(*inner.saved);
    // Unless an earlier add paired for this worker here and could not save it.
    if (auto found = held_for(*state, origin, worker); !reuse && found != state->held.end()) {
      held = found->pairing;
    }
  }

  std::optional<store::Saved> paired;
  if (!reuse) {
    auto transport = state->transport(origin);
    if (!transport) return std::unexpected(std::string(kAddressInvalid));
    if (held) {
      switch (confirm_held(*state, *held, transport, cancel)) {
        case Confirmed::kYes:
          paired = std::move(held);
          break;
        case Confirmed::kGone:
          break;
        case Confirmed::kNotNow:
          return std::unexpected(std::string(kPairingRefused));
      }
    }
    if (!paired) {
      auto client = relay::Client::pair_files(std::move(transport), origin, code, cancel);
      if (!client) return std::unexpected(std::string(kPairingRefused));
      const wire::Pair& pair = client->pair();
      if (pair.worker_id != worker) return std::unexpected(std::string(kOtherAccount));
      paired = store::Saved{origin,         pair.company_id,   pair.worker_id,
                            pair.device_id, pair.device_token, {}};
    }
  }

  {
    std::lock_guard lock(state->mutex);
    Inner& inner = state->inner;
    // Until the store holds it, the pairing waits for the next add, whatever ends this one.
    if (paired) hold(*state, *paired);
    if (inner.generation != generation)
      return std::unexpected(std::string(kConnectionChangedRetry));
    // The change is made on a copy and kept only once the store holds it, so a record the store
    // cannot take never stays in memory to fail every later save.
    const bool repaired = paired.has_value();
    std::optional<store::Saved> record = repaired ? std::move(paired) : inner.saved;
    // The folders of the same worker on the same origin, kept while its pairing was gone, are
    // shared again under a new one; another worker's or origin's are dropped.
    if (repaired && inner.saved && inner.saved->origin == record->origin &&
        inner.saved->worker == record->worker) {
      record->folders = inner.saved->folders;
    }
    if (!record) return std::unexpected(std::string(kTryAgain));
    auto& folders = record->folders;
    const bool shared = std::any_of(folders.begin(), folders.end(), [&](const store::Grant& grant) {
      return grant.path == *folder;
    });
    if (!shared) {
      if (folders.size() >= store::kMaxGrants) return std::unexpected(std::string(kTooManyFolders));
      folders.push_back(store::Grant{store::new_id(), store::display_name(*folder), *folder});
    }
    if (auto saved = save(inner, *record); !saved) return std::unexpected(saved.error());
    if (repaired) {
      if (auto kept = held_for(*state, record->origin, record->worker); kept != state->held.end()) {
        state->held.erase(kept);
      }
      // The old pairing's loop ends; the new one starts below.
      if (inner.stop) inner.stop->store(true, std::memory_order_release);
      inner.stop.reset();
    }
    inner.saved = std::move(record);
  }
  start(app);
  return {};
}

namespace picker {

Choice choose(const App& app, std::stop_token cancel, PickerLanguage language) {
  auto channel = std::make_shared<Channel>();
  {
    auto sender = std::make_shared<Sender>(channel);
    auto posted = app.post([app, sender, language] {
      choose_on_main(
          app, [sender](Choice choice) { sender->send(std::move(choice)); }, language);
    });
    if (!posted) return std::unexpected(std::string(kPickerNotOpened));
  }
  std::unique_lock lock(channel->mutex);
  channel->ready.wait(lock, cancel, [&] { return channel->choice || channel->closed; });
  if (channel->choice) return std::move(*channel->choice);
  return std::unexpected(std::string(kPickerClosed));
}

void choose_on_main(const App& app, std::function<void(Choice)> reply, PickerLanguage language) {
  auto state = app.state<LocalFolders>();
  if (!state || !app.is_main_thread()) {
    reply(std::unexpected(std::string(kPickerNotOpened)));
    return;
  }
  const PickerTexts& texts = picker_texts(language);
  platform::FolderRequest request{std::string(texts.title), std::string(texts.accept),
                                  std::string(texts.cancel)};
  state->picker().choose(request, [reply = std::move(reply)](platform::FolderAnswer answer) {
    using Outcome = platform::FolderAnswer::Outcome;
    switch (answer.outcome) {
      case Outcome::kChosen:
        if (answer.path.empty()) break;
        return reply(std::optional<stdfs::path>(std::move(answer.path)));
      case Outcome::kCancelled:
        return reply(std::optional<stdfs::path>());
      case Outcome::kNoPath:
        break;
      case Outcome::kFailed:
        return reply(std::unexpected(std::string(kPickerFailed)));
    }
    reply(std::unexpected(std::string(kFolderInvalid)));
  });
}

}  // namespace picker
}  // namespace veldro::local_folders
