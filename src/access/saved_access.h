// The company access kept by the system keyring, one item per console origin; the pending access
// of a connection; and AccessOwner, which writes or deletes the item under the connection gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// The one rule of a console's saved access: what a later start finds for it, the keyring's item
// and the note of deletes still to do taken together, is the person's last word on that console
// (the access kept once its write succeeded; nothing once they signed out, or cancelled the
// attempt that wrote it), whatever fails, is held or is cut off in between. Every keyring call of
// saved accesses goes through it, at its place in the keyring's order:
//  - a delete asked for is on disk before it is done, and its line goes only with the item;
//  - a read of a console noted before its turn finds nothing: the noted delete is tried again;
//  - a write to keep an access is in flight from when it is asked for until its turn has settled
//    it. An attempt's end that leaves it no longer current notes a delete of its console on disk
//    at once (`attempts_changed`), and its turn undoes what it wrote. A line goes only in the
//    turn, and after the write, that keeps its access, never with one that fails or is undone;
//  - an undo puts the earlier item back only when nothing was noted for the console before the
//    write: an access signed out of is never written back.
// The keyring is never called under a lock the main thread or a cancel takes.
class AccessKeeper {
 public:
  using Read = std::expected<std::optional<std::string>, std::string>;
  using Done = std::expected<void, std::string>;
  class Write;

  // `secrets`: none means no keyring (nothing is read or kept). `note`: the note's file; none
  // when it cannot be kept (a delete is then this run's alone).
  AccessKeeper(std::shared_ptr<::platform::SecretStore> secrets,
               std::optional<std::filesystem::path> note);

  // The access saved for `address` at `place`'s turn: nothing when none is kept, kNoKeyring
  // without a Secret Service. A console noted before the turn has nothing saved: its delete is
  // tried again first.
  Read read(std::string_view address, KeyringPlace place) const;
  // A write that keeps an access for `address` at `place`'s turn while `current` holds (its
  // connection or linking is still the live one). In flight from now: see Write.
  Write keep(std::string_view address, KeyringPlace place, std::function<bool()> current) const;
  // Notes on disk a delete of `address`'s console asked for at `place`; false when the note could
  // not be written.
  bool note_forget(std::string_view address, const KeyringPlace& place) const;
  // That delete, at `place`'s turn; its note goes with the item. Without a keyring nothing can be
  // deleted now and nothing could have been kept meanwhile: nothing fails, and the note stays.
  Done forget(std::string_view address, KeyringPlace place) const;
  // At start: the deletes noted by an earlier run, at `place`'s turn, one for each console; the
  // note keeps the consoles whose delete could not be done (no keyring, or a failing one).
  void finish_noted(KeyringPlace place) const;

  // Called after every change that may end an attempt a write in flight belongs to (the gate's
  // generation or activity, the linking's attempt): each write in flight no longer current is
  // noted on disk before this returns. Never under the gate's lock.
  static void attempts_changed();

 private:
  std::shared_ptr<::platform::SecretStore> secrets_;
  std::optional<std::filesystem::path> note_;
};

// A keyring write that keeps an access, from when it is asked for until its turn has settled
// whether the access is kept. Dropped unused, it gives up its place.
class AccessKeeper::Write {
 public:
  enum class Outcome {
    kKept,        // written while its attempt was current: the person's last word now
    kNothing,     // nothing to write
    kNotCurrent,  // its attempt had ended: nothing written, or what was written undone
  };
  struct InFlight;

  // At the place's turn: `take` gives the access to write, or nothing. The write is decided kept
  // only when its attempt is still current once the keyring has written it; otherwise the item
  // is put back as it was (or deleted, when the console was noted before the write). A keyring
  // that cannot be read first is not written. Once only.
  std::expected<Outcome, std::string> run(const std::function<std::optional<std::string>()>& take);

  Write(Write&& other) noexcept = default;
  Write& operator=(Write&&) = delete;
  Write(const Write&) = delete;
  ~Write();

 private:
  friend class AccessKeeper;
  Write(AccessKeeper keeper, std::string address, KeyringPlace place,
        std::shared_ptr<InFlight> in_flight);
  // No longer in flight (once any note a cancel is writing for it is on disk): whether a cancel
  // noted it.
  bool finish();

  AccessKeeper keeper_;
  std::string address_;
  KeyringPlace place_;
  std::shared_ptr<InFlight> in_flight_;
};

// Performs the confirm-access write and the sign-out delete for one connection generation,
// through the keeper: the generation is checked and the slot used under the gate's lock, the
// keyring called outside it. The operations must not call the gate.
struct AccessOwner {
  enum class Outcome { kDone, kNotCurrent };

  base::Url console;
  ConnectionState connection;
  std::uint64_t generation = 0;

  // The confirm-access write, asked for now at `place`: in flight until it has run.
  AccessKeeper::Write keep(const AccessKeeper& keeper, KeyringPlace place) const;
  // Writes the pending access (emptying the slot) when `generation` is current and active at the
  // write's turn; an empty slot is done with nothing written. A write its connection's end
  // overtook is undone, and the answer is kNotCurrent.
  std::expected<Outcome, std::string> confirm(PendingAccess& pending,
                                              AccessKeeper::Write write) const;
  // Empties the slot and deletes the item at `place`'s turn, whatever the gate says by then: the
  // caller decided to forget when it took the place (a sign-out, once its connection ended), and
  // a connection begun since reads and writes only after the delete. Only a write placed after
  // the forget may keep an item.
  std::expected<void, std::string> forget(PendingAccess& pending, const AccessKeeper& keeper,
                                          KeyringPlace place) const;
};

}  // namespace veldro
