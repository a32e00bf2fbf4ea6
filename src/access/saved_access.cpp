// Saved access: the access format, the keyring item of a console origin, and AccessOwner.
#include "src/access/saved_access.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "src/access/console_url.h"
#include "src/access/forget_note.h"

namespace veldro::access_vault {
namespace {

bool is_access_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool size_ok(std::string_view bytes) {
  return bytes.size() >= kMinAccessBytes && bytes.size() <= kMaxAccessBytes;
}

}  // namespace

std::expected<void, std::string> validate_access(std::string_view access) {
  if (!size_ok(access) || !std::ranges::all_of(access, is_access_byte)) {
    return std::unexpected(kAccessFormatError);
  }
  return {};
}

std::expected<std::string, std::string> decode_saved_access(std::string_view bytes) {
  if (!size_ok(bytes) || !base::json::is_valid_utf8(bytes)) {
    return std::unexpected(kSavedAccessInvalid);
  }
  if (!std::ranges::all_of(bytes, is_access_byte)) return std::unexpected(kAccessFormatError);
  return std::string(bytes);
}

// GLib's SHA-256 (the same lowercase hex) rather than OpenSSL's: the saved access is read before
// the first window, and OpenSSL's first digest loads its algorithm providers, 2 MiB resident, for
// this one name.
std::string target_name(const base::Url& console) {
  const std::string origin = console.origin();
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, origin.data(),
                                             static_cast<gssize>(origin.size()));
  std::string name = std::string(kServicePrefix) + hex;
  g_free(hex);
  return name;
}

std::optional<std::string> saved_or_none(
    const std::expected<std::optional<std::string>, std::string>& read) {
  if (!read) return std::nullopt;
  return *read;
}

namespace platform {

using ::platform::SecretStatus;

std::expected<Query, std::string> Query::create(std::string_view address) {
  auto console = console_url::parse_console_url(address);
  if (!console) return std::unexpected(console.error());
  return Query{{target_name(*console), std::string(kAccount)}};
}

std::expected<std::optional<std::string>, std::string> read(::platform::SecretStore& store,
                                                            std::string_view address) {
  auto query = Query::create(address);
  if (!query) return std::unexpected(query.error());
  auto found = store.find(query->name);
  if (found.status == SecretStatus::kNotFound) return std::nullopt;
  if (found.status == SecretStatus::kUnavailable) return std::unexpected(kNoKeyring);
  if (found.status != SecretStatus::kOk || !found.data) return std::unexpected(kKeychainError);
  if (!size_ok(*found.data)) return std::unexpected(kSavedAccessInvalid);
  auto access = decode_saved_access(*found.data);
  if (!access) return std::unexpected(access.error());
  return *std::move(access);
}

std::expected<void, std::string> write(::platform::SecretStore& store, std::string_view address,
                                       std::string_view access) {
  if (auto valid = validate_access(access); !valid) return valid;
  auto query = Query::create(address);
  if (!query) return std::unexpected(query.error());
  switch (store.update(query->name, access)) {
    case SecretStatus::kOk:
      return {};
    case SecretStatus::kNotFound:
      break;
    default:
      return std::unexpected(kKeychainError);
  }
  switch (store.add(query->name, access)) {
    case SecretStatus::kOk:
      return {};
    case SecretStatus::kDuplicate:
      break;  // another writer added it meanwhile: update theirs
    default:
      return std::unexpected(kKeychainError);
  }
  auto fresh = Query::create(address);
  if (!fresh) return std::unexpected(fresh.error());
  if (store.update(fresh->name, access) != SecretStatus::kOk) {
    return std::unexpected(kKeychainError);
  }
  return {};
}

std::expected<void, std::string> forget(::platform::SecretStore& store, std::string_view address) {
  auto query = Query::create(address);
  if (!query) return std::unexpected(query.error());
  const auto status = store.remove(query->name);
  if (status == SecretStatus::kUnavailable) return std::unexpected(kNoKeyring);
  if (status != SecretStatus::kOk && status != SecretStatus::kNotFound) {
    return std::unexpected(kKeychainError);
  }
  return {};
}

}  // namespace platform
}  // namespace veldro::access_vault

namespace veldro {

bool PendingAccess::with_lock(const std::function<void(std::optional<std::string>&)>& work) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  try {
    work(access_);
  } catch (...) {
    broken_ = true;
    throw;
  }
  return true;
}

namespace {

// Places are numbered as taken; `serving` is the place whose turn it is. A place given up before
// its turn is remembered, and skipped when the turn reaches it.
struct KeyringOrder {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next = 0;
  std::uint64_t serving = 0;
  std::set<std::uint64_t> given_up;
};

// Never destroyed: a keyring call abandoned at quit may still end while the process exits.
KeyringOrder& keyring_order() {
  static KeyringOrder* const order = new KeyringOrder;
  return *order;
}

}  // namespace

KeyringPlace KeyringPlace::take() {
  KeyringOrder& order = keyring_order();
  std::lock_guard lock(order.mutex);
  return KeyringPlace(order.next++);
}

KeyringPlace::KeyringPlace(KeyringPlace&& other) noexcept
    : number_(other.number_), held_(std::exchange(other.held_, false)) {}

KeyringPlace::~KeyringPlace() { leave(); }

void KeyringPlace::wait_for_turn() const {
  KeyringOrder& order = keyring_order();
  std::unique_lock lock(order.mutex);
  order.turn.wait(lock, [&] { return order.serving == number_; });
}

void KeyringPlace::leave() {
  if (!std::exchange(held_, false)) return;
  KeyringOrder& order = keyring_order();
  std::lock_guard lock(order.mutex);
  if (order.serving != number_) {
    order.given_up.insert(number_);
    return;
  }
  ++order.serving;
  while (order.given_up.erase(order.serving) != 0) ++order.serving;
  order.turn.notify_all();
}

// ---- writes in flight

struct AccessKeeper::Write::InFlight {
  std::optional<std::filesystem::path> note;
  std::string address;
  std::uint64_t place = 0;
  std::function<bool()> current;
  // Guarded by the registry's mutex.
  bool kept = false;    // decided kept: no cancel can take it back
  bool noting = false;  // a cancel is writing its note
  bool noted = false;   // a cancel noted it
};

namespace {

struct InFlightWrites {
  std::mutex mutex;
  std::condition_variable noted;
  std::vector<std::shared_ptr<AccessKeeper::Write::InFlight>> writes;
};

// Never destroyed: a write abandoned at quit may still end while the process exits.
InFlightWrites& in_flight_writes() {
  static InFlightWrites* const registry = new InFlightWrites;
  return *registry;
}

}  // namespace

AccessKeeper::AccessKeeper(std::shared_ptr<::platform::SecretStore> secrets,
                           std::optional<std::filesystem::path> note)
    : secrets_(std::move(secrets)), note_(std::move(note)) {}

void AccessKeeper::attempts_changed() {
  InFlightWrites& registry = in_flight_writes();
  std::vector<std::shared_ptr<Write::InFlight>> overtaken;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& write : registry.writes) {
      if (write->kept || write->noting || write->noted || write->current()) continue;
      write->noting = true;
      overtaken.push_back(write);
    }
  }
  if (overtaken.empty()) return;
  // On disk outside the registry's lock; the write's turn waits for it before it settles.
  for (const auto& write : overtaken) {
    if (write->note) {
      (void)forget_note::add(*write->note, write->address, forget_note::Why::kOvertakenWrite,
                             write->place);
    }
  }
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& write : overtaken) {
      write->noting = false;
      write->noted = true;
    }
  }
  registry.noted.notify_all();
}

AccessKeeper::Write AccessKeeper::keep(std::string_view address, KeyringPlace place,
                                       std::function<bool()> current) const {
  auto in_flight = std::make_shared<Write::InFlight>();
  in_flight->note = note_;
  in_flight->address = std::string(address);
  in_flight->place = place.number();
  in_flight->current = std::move(current);
  {
    InFlightWrites& registry = in_flight_writes();
    std::lock_guard lock(registry.mutex);
    registry.writes.push_back(in_flight);
  }
  return Write(*this, std::string(address), std::move(place), std::move(in_flight));
}

AccessKeeper::Write::Write(AccessKeeper keeper, std::string address, KeyringPlace place,
                           std::shared_ptr<InFlight> in_flight)
    : keeper_(std::move(keeper)),
      address_(std::move(address)),
      place_(std::move(place)),
      in_flight_(std::move(in_flight)) {}

AccessKeeper::Write::~Write() {
  // Never run: nothing was written, so a cancel's note of it is done with.
  if (in_flight_ && finish() && keeper_.note_) {
    (void)forget_note::settle(*keeper_.note_, {address_}, forget_note::Settled::kUndone,
                              place_.number());
  }
}

bool AccessKeeper::Write::finish() {
  InFlightWrites& registry = in_flight_writes();
  std::unique_lock lock(registry.mutex);
  registry.noted.wait(lock, [&] { return !in_flight_->noting; });
  const bool noted = in_flight_->noted;
  std::erase(registry.writes, in_flight_);
  in_flight_.reset();
  return noted;
}

std::expected<AccessKeeper::Write::Outcome, std::string> AccessKeeper::Write::run(
    const std::function<std::optional<std::string>()>& take) {
  using Answer = std::expected<Outcome, std::string>;
  const std::uint64_t number = place_.number();
  const auto& secrets = keeper_.secrets_;
  const auto& note = keeper_.note_;
  const auto settle = [&](forget_note::Settled how) {
    return !note || forget_note::settle(*note, {address_}, how, number).has_value();
  };
  // Nothing written: a cancel's note of this write is done with.
  const auto nothing_written = [&](Answer answer) {
    if (finish()) (void)settle(forget_note::Settled::kUndone);
    return answer;
  };
  return place_.run<Answer>([&]() -> Answer {
    const std::optional<std::string> access = take();
    if (!access) return nothing_written(Outcome::kNothing);
    if (!in_flight_->current()) return nothing_written(Outcome::kNotCurrent);
    if (!secrets)
      return nothing_written(std::unexpected(std::string(access_vault::kKeychainError)));
    // What the write replaces, to put back should it be overtaken. A keyring that cannot be read
    // is not written either.
    auto before = access_vault::platform::read(*secrets, address_);
    if (!before && before.error() == access_vault::kKeychainError) {
      return nothing_written(std::unexpected(before.error()));
    }
    auto written = access_vault::platform::write(*secrets, address_, *access);
    bool kept = false;
    {
      InFlightWrites& registry = in_flight_writes();
      std::lock_guard lock(registry.mutex);
      kept = in_flight_->kept = in_flight_->current();
    }
    if (kept) {
      (void)finish();
      if (!written) return std::unexpected(written.error());
      // The deletes asked for before this write are superseded by it: their lines go now, after
      // the write, in its own turn. A note that cannot change keeps them, and the next start
      // deletes what was written: the access is then not kept.
      if (!settle(forget_note::Settled::kKept)) {
        return std::unexpected(std::string(access_vault::kRememberFailed));
      }
      return Outcome::kKept;
    }
    // Overtaken: whatever the keyring made of the write is undone, even when it answered a
    // failure. The earlier item goes back only when it is an access and nothing was noted for the
    // console before this write (that item would be one signed out of, or one a cancel undid).
    const bool put_back =
        before && *before && !(note && forget_note::noted_before(*note, address_, number));
    const Done undone = put_back ? access_vault::platform::write(*secrets, address_, **before)
                                 : access_vault::platform::forget(*secrets, address_);
    const bool noted = finish();
    if (undone) {
      if (!put_back) {
        (void)settle(forget_note::Settled::kDeleted);
      } else if (noted) {
        (void)settle(forget_note::Settled::kUndone);
      }
    }
    return Outcome::kNotCurrent;
  });
}

// ---- reads, deletes and the start's deletes

AccessKeeper::Read AccessKeeper::read(std::string_view address, KeyringPlace place) const {
  const std::uint64_t number = place.number();
  return place.run<Read>([&]() -> Read {
    if (!secrets_) return std::nullopt;
    if (note_ && forget_note::noted_before(*note_, address, number)) {
      // Its delete is still to do: nothing is saved for this console, whatever the item holds.
      auto deleted = access_vault::platform::forget(*secrets_, address);
      if (deleted) {
        (void)forget_note::settle(*note_, {std::string(address)}, forget_note::Settled::kDeleted,
                                  number);
      } else if (deleted.error() == access_vault::kNoKeyring) {
        return std::unexpected(deleted.error());
      }
      return std::nullopt;
    }
    return access_vault::platform::read(*secrets_, address);
  });
}

bool AccessKeeper::note_forget(std::string_view address, const KeyringPlace& place) const {
  return note_ &&
         forget_note::add(*note_, address, forget_note::Why::kDelete, place.number()).has_value();
}

AccessKeeper::Done AccessKeeper::forget(std::string_view address, KeyringPlace place) const {
  const std::uint64_t number = place.number();
  return place.run<Done>([&]() -> Done {
    if (!secrets_) return {};
    auto deleted = access_vault::platform::forget(*secrets_, address);
    if (deleted) {
      if (note_) {
        (void)forget_note::settle(*note_, {std::string(address)}, forget_note::Settled::kDeleted,
                                  number);
      }
      return {};
    }
    if (deleted.error() == access_vault::kNoKeyring) return {};
    return deleted;
  });
}

void AccessKeeper::finish_noted(KeyringPlace place) const {
  if (!note_) return;
  const std::uint64_t number = place.number();
  place.run<bool>([&] {
    const std::vector<std::string> noted = forget_note::read(*note_);
    std::vector<std::string> settled;
    std::set<std::string> consoles;
    for (const std::string& address : noted) {
      // A line that is no console address is dropped.
      auto console = console_url::parse_console_url(address);
      if (!console) {
        settled.push_back(address);
        continue;
      }
      // Each console once, however many lines an earlier run left for it.
      if (!consoles.insert(console->origin()).second) continue;
      auto deleted = secrets_ ? access_vault::platform::forget(*secrets_, address)
                              : Done(std::unexpected(std::string(access_vault::kNoKeyring)));
      // A keyring that is not there or fails now would for the rest too: they wait for a later
      // start, and the first answer of this one does not wait for them.
      if (!deleted) break;
      settled.push_back(address);
    }
    // One change of the note for all of them.
    (void)forget_note::settle(*note_, settled, forget_note::Settled::kDeleted, number);
    return true;
  });
}

// ---- the owner of one connection's access

AccessKeeper::Write AccessOwner::keep(const AccessKeeper& keeper, KeyringPlace place) const {
  return keeper.keep(
      console.href(), std::move(place),
      [gate = connection, generation = generation] { return gate.is_active(generation); });
}

std::expected<AccessOwner::Outcome, std::string> AccessOwner::confirm(
    PendingAccess& pending, AccessKeeper::Write write) const {
  bool current = false;
  bool slot_usable = false;
  auto done = write.run([&]() -> std::optional<std::string> {
    ConnectionState gate = connection;
    std::optional<std::string> taken;
    current = gate.with_active(generation, [&] {
      slot_usable = pending.with_lock([&](std::optional<std::string>& access) {
        taken = std::move(access);
        access.reset();
      });
    });
    return taken;
  });
  if (!current) return Outcome::kNotCurrent;
  if (!slot_usable) return std::unexpected(access_vault::kRememberFailed);
  if (!done) return std::unexpected(done.error());
  return *done == AccessKeeper::Write::Outcome::kNotCurrent ? Outcome::kNotCurrent : Outcome::kDone;
}

std::expected<void, std::string> AccessOwner::forget(PendingAccess& pending,
                                                     const AccessKeeper& keeper,
                                                     KeyringPlace place) const {
  // The pending access is dropped at once; the delete waits for its turn.
  if (!pending.with_lock([](std::optional<std::string>& access) { access.reset(); })) {
    return std::unexpected(access_vault::kForgetFailed);
  }
  return keeper.forget(console.href(), std::move(place));
}

}  // namespace veldro
