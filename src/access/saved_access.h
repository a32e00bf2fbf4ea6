// The company access kept by the system keyring, one item per console origin; the pending access
// of a connection; and AccessOwner, which writes or deletes the item under the connection gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/secret_store.h"
#include "src/access/connection_state.h"

namespace veldro::access_vault {

inline constexpr std::size_t kMinAccessBytes = 8;
inline constexpr std::size_t kMaxAccessBytes = 1024;

inline constexpr const char* kAccessFormatError =
    "Introduce la clave VeldroBot que te ha dado tu empresa.";
inline constexpr const char* kKeychainError =
    "No se pudo acceder al anillo de claves del escritorio. Vuelve a intentarlo.";
// A read with no keyring to ask at all (no Secret Service): nothing is saved, and nothing can be.
inline constexpr const char* kNoKeyring = "En este equipo no se puede guardar el acceso.";
inline constexpr const char* kSavedAccessInvalid = "El acceso guardado no es válido.";
inline constexpr const char* kRememberFailed = "No se pudo recordar el acceso.";
inline constexpr const char* kForgetFailed = "No se pudo olvidar el acceso.";

inline constexpr std::string_view kServicePrefix = "Veldro/Enterprise/";
inline constexpr std::string_view kAccount = "Veldro enterprise access";

// 8 to 1024 bytes of ASCII letters, digits, "-", ".", "_" and "~".
std::expected<void, std::string> validate_access(std::string_view access);

// The access held by a keyring item: its size, then UTF-8, then the access alphabet.
std::expected<std::string, std::string> decode_saved_access(std::string_view bytes);

// "Veldro/Enterprise/" + lower-case hex SHA-256 of the console's ASCII origin, so every address
// of one origin (any path, default port written or not) names the same item.
std::string target_name(const base::Url& console);

// A failed read counts as no saved access.
std::optional<std::string> saved_or_none(
    const std::expected<std::optional<std::string>, std::string>& read);

// The keyring operations on the item of one console address. All of them block.
namespace platform {

struct Query {
  ::platform::SecretName name;
  // The item name of a console address; the address's own refusal sentence when it is invalid.
  static std::expected<Query, std::string> create(std::string_view address);
};

// The saved access, or nothing when there is no item; kNoKeyring without a keyring.
std::expected<std::optional<std::string>, std::string> read(::platform::SecretStore& store,
                                                            std::string_view address);
// Replaces the item in place, or creates it.
std::expected<void, std::string> write(::platform::SecretStore& store, std::string_view address,
                                       std::string_view access);
// Deletes the item; one that is not there counts as deleted. Without a keyring: kNoKeyring (the
// item may still be there when the keyring is back).
std::expected<void, std::string> forget(::platform::SecretStore& store, std::string_view address);

}  // namespace platform
}  // namespace veldro::access_vault

namespace veldro {

// The typed access of one connection, waiting for the page to confirm it. Shared by every owner
// of that connection. Work that throws under the slot's lock breaks the lock for good.
class PendingAccess {
 public:
  PendingAccess() = default;
  explicit PendingAccess(std::optional<std::string> access) : access_(std::move(access)) {}
  PendingAccess(const PendingAccess&) = delete;
  PendingAccess& operator=(const PendingAccess&) = delete;

  // Runs `work` on the slot's content under its lock; false (work not run) on a broken lock.
  bool with_lock(const std::function<void(std::optional<std::string>&)>& work);

 private:
  std::mutex mutex_;
  std::optional<std::string> access_;  // guarded by mutex_
  bool broken_ = false;                // guarded by mutex_
};

// The order of the keyring's calls. Each call takes its place when it is asked for, a step that
// never waits (the main thread takes places), and runs once every call placed before it has run
// or given up its place. So a call is ordered by when it was asked for, not by which thread
// reaches the keyring first: a sign-out's delete placed on the main thread comes before the read
// or write of any connection that began after it. A place dropped unused gives up its turn.
class KeyringPlace {
 public:
  // The next place in the order.
  static KeyringPlace take();
  // Where this place stands in the order: a place taken later has a larger number.
  std::uint64_t number() const { return number_; }

  KeyringPlace(KeyringPlace&& other) noexcept;
  KeyringPlace& operator=(KeyringPlace&&) = delete;
  KeyringPlace(const KeyringPlace&) = delete;
  ~KeyringPlace();

  // Waits for this place's turn, runs `work` (a keyring call) and hands the turn on. Once only;
  // never on the main thread, never holding the gate's lock.
  template <class T>
  T run(const std::function<T()>& work) {
    wait_for_turn();
    struct Done {
      KeyringPlace& place;
      ~Done() { place.leave(); }
    } done{*this};
    return work();
  }

 private:
  explicit KeyringPlace(std::uint64_t number) : number_(number) {}
  void wait_for_turn() const;
  void leave();

  std::uint64_t number_ = 0;
  bool held_ = true;
};

// Performs the confirm-access write and the sign-out delete for one connection generation. The
// keyring is never called under the gate's lock, which the main thread and every cancel take: the
// generation is checked and the slot used under it, the keyring called outside it, and the
// generation checked again afterwards; a write that a cancel, sign-out or newer connection
// overtook is undone. Each call runs in the keyring's order at the place it was given, so a
// sign-out's delete never passes an earlier write and no later read or write passes the delete.
// The operations must not call the gate.
struct AccessOwner {
  enum class Outcome { kDone, kNotCurrent };
  using Read = std::function<std::expected<std::optional<std::string>, std::string>(
      std::string_view address)>;
  using Write = std::function<std::expected<void, std::string>(std::string_view address,
                                                               std::string_view access)>;
  using Delete = std::function<std::expected<void, std::string>(std::string_view address)>;

  // The keyring as an owner uses it: `read` tells what a write replaces, so that it can be put
  // back.
  struct Keyring {
    Read read;
    Write write;
    Delete remove;
  };

  base::Url console;
  ConnectionState connection;
  std::uint64_t generation = 0;

  // Writes the pending access (emptying the slot) when `generation` is current and active at
  // `place`'s turn; an empty slot is done with nothing written. When the generation has moved on
  // by the time the write ends, the item is put back as it was (an item that did not read as an
  // access is deleted) and the answer is kNotCurrent.
  std::expected<Outcome, std::string> confirm(PendingAccess& pending, const Keyring& keyring,
                                              KeyringPlace place = KeyringPlace::take()) const;
  // Empties the slot and deletes the item at `place`'s turn, whatever the gate says by then: the
  // caller decided to forget when it took the place (a sign-out, once its connection ended), and
  // a connection begun since reads and writes only after the delete. Only a write placed after
  // the forget may keep an item.
  std::expected<void, std::string> forget(PendingAccess& pending, const Delete& remove,
                                          KeyringPlace place = KeyringPlace::take()) const;
};

}  // namespace veldro
