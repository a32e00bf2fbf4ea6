// Saved access: the access format, the keyring item of a console origin, and AccessOwner.
#include "src/access/saved_access.h"

#include <glib.h>

#include <algorithm>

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

// The turn every owner's keyring calls take. The main thread and the cancels never take it.
std::mutex& AccessOwner::keyring_turn() {
  static std::mutex turn;
  return turn;
}

std::expected<AccessOwner::Outcome, std::string> AccessOwner::confirm(
    PendingAccess& pending, const Keyring& keyring) const {
  std::lock_guard turn(keyring_turn());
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
  // What the write replaces. An item that does not read as an access is not worth putting back;
  // a keyring that cannot be read is not written either.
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
}

std::expected<AccessOwner::Outcome, std::string> AccessOwner::forget(PendingAccess& pending,
                                                                     const Delete& remove) const {
  std::lock_guard turn(keyring_turn());
  ConnectionState gate = connection;
  bool slot_usable = false;
  const bool current = gate.with_owned(generation, [&] {
    slot_usable = pending.with_lock([](std::optional<std::string>& access) { access.reset(); });
  });
  if (!current) return Outcome::kNotCurrent;
  if (!slot_usable) return std::unexpected(access_vault::kForgetFailed);
  // A newer connection's own reads and writes wait for this turn, so the delete never undoes its
  // write and its read never sees the item this delete removes: once begun, the delete is done
  // whatever began meanwhile.
  auto removed = remove(console.href());
  if (!removed) return std::unexpected(removed.error());
  return Outcome::kDone;
}

}  // namespace veldro
