// Saved access: the access format, the keyring item of a console origin, and AccessOwner.
#include "src/access/saved_access.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>

#include "base/json.h"
#include "src/access/console_url.h"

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

std::expected<AccessOwner::Outcome, std::string> AccessOwner::confirm(PendingAccess& pending,
                                                                      const Keyring& keyring,
                                                                      KeyringPlace place) const {
  using Answer = std::expected<Outcome, std::string>;
  return place.run<Answer>([&]() -> Answer {
    ConnectionState gate = connection;
    std::optional<std::string> taken;
    bool slot_usable = false;
    const bool current = gate.with_active(generation, [&] {
      slot_usable = pending.with_lock([&](std::optional<std::string>& access) {
        taken = std::move(access);
        access.reset();
      });
    });
    if (!current) return Outcome::kNotCurrent;
    if (!slot_usable) return std::unexpected(access_vault::kRememberFailed);
    if (!taken) return Outcome::kDone;

    const std::string address = console.href();
    // What the write replaces. An item that does not read as an access is not worth putting
    // back; a keyring that cannot be read is not written either.
    auto before = keyring.read(address);
    if (!before && before.error() == access_vault::kKeychainError) {
      return std::unexpected(before.error());
    }
    auto written = keyring.write(address, *taken);
    if (!gate.is_active(generation)) {
      if (written) {
        if (before && *before) {
          (void)keyring.write(address, **before);
        } else {
          (void)keyring.remove(address);
        }
      }
      return Outcome::kNotCurrent;
    }
    if (!written) return std::unexpected(written.error());
    return Outcome::kDone;
  });
}

std::expected<void, std::string> AccessOwner::forget(PendingAccess& pending, const Delete& remove,
                                                     KeyringPlace place) const {
  using Answer = std::expected<void, std::string>;
  return place.run<Answer>([&]() -> Answer {
    if (!pending.with_lock([](std::optional<std::string>& access) { access.reset(); })) {
      return std::unexpected(access_vault::kForgetFailed);
    }
    return remove(console.href());
  });
}

}  // namespace veldro
