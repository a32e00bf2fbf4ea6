// Small secrets kept by the system for the user (the login keyring): one item per service and
// account name. An interface with an in-memory fake for tests and a Secret Service implementation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The answers the callers tell apart. A store never prompts the user: an item or collection that
// would need unlocking answers kFailure. kUnavailable: there is no keyring to ask at all (no
// Secret Service on the session bus, or no session bus), so nothing can be kept there either.
enum class SecretStatus { kOk, kNotFound, kDuplicate, kFailure, kUnavailable };

struct SecretName {
  std::string service;
  std::string account;
  friend auto operator<=>(const SecretName&, const SecretName&) = default;
};

struct SecretLookup {
  SecretStatus status = SecretStatus::kFailure;
  std::optional<std::string> data;  // the item's bytes, with kOk
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The item's bytes; kNotFound when there is none.
  virtual SecretLookup find(const SecretName& name) = 0;
  // Replaces the bytes of the existing item; kNotFound when there is none.
  virtual SecretStatus update(const SecretName& name, std::string_view data) = 0;
  // Creates the item; kDuplicate when it exists already.
  virtual SecretStatus add(const SecretName& name, std::string_view data) = 0;
  // Deletes the item; kNotFound when there is none.
  virtual SecretStatus remove(const SecretName& name) = 0;
};

// The desktop's Secret Service (D-Bus), items stored in its default collection. Every call
// blocks; a locked collection or item answers kFailure, a session without the service kUnavailable.
std::unique_ptr<SecretStore> make_secret_service_store();

// In memory, behaving like a keychain (update of a missing item is kNotFound, add of an existing
// one kDuplicate), with answers that tests can script and a log of the calls. Thread-safe.
class FakeSecretStore final : public SecretStore {
 public:
  enum class Op { kFind, kUpdate, kAdd, kRemove };

  SecretLookup find(const SecretName& name) override;
  SecretStatus update(const SecretName& name, std::string_view data) override;
  SecretStatus add(const SecretName& name, std::string_view data) override;
  SecretStatus remove(const SecretName& name) override;

  // The next call of `op` answers `status` (and `data`, for a find) without touching the items.
  void script(Op op, SecretStatus status, std::optional<std::string> data = std::nullopt);
  // Runs at the start of every call, outside the store's lock: e.g. another writer adding the
  // item between two calls.
  void before_each_call(std::function<void(Op, const SecretName&)> hook);
  // While held, every call waits (after the hook); once resumed the calls run in the order they
  // came, as a keyring daemon that stalls answers its queued requests when it goes on.
  void hold();
  // Holds only the changes (update, add, remove), as a keyring whose collection waits to be
  // unlocked: reads go on, and the held changes run in their order once resumed.
  void hold_changes();
  void resume();
  // The calls that came and have not run yet.
  std::size_t waiting() const;
  // Every call answers `status` from now, as it runs, without touching the items (a failing or
  // missing keyring); none: the items answer again. A scripted answer comes first.
  void answer_all(std::optional<SecretStatus> status);

  void put(const SecretName& name, std::string data);
  std::optional<std::string> item(const SecretName& name) const;
  std::size_t size() const;
  std::vector<Op> calls() const;
  // The names the calls were made for, in order.
  std::vector<SecretName> call_names() const;

 private:
  struct Scripted {
    Op op;
    SecretStatus status;
    std::optional<std::string> data;
  };
  // Runs the call in its turn: records it, then the scripted answer, the answer for all, or
  // `body` on the items, under the store's lock.
  SecretLookup run(Op op, const SecretName& name, const std::function<SecretLookup()>& body);

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;           // guarded by mutex_
  std::uint64_t serving_ = 0;               // guarded by mutex_
  bool held_ = false;                       // guarded by mutex_
  bool changes_held_ = false;               // guarded by mutex_
  std::set<std::uint64_t> aside_;           // changes held, by ticket; guarded by mutex_
  std::optional<SecretStatus> answer_all_;  // guarded by mutex_
  std::map<SecretName, std::string> items_;
  std::deque<Scripted> scripted_;
  std::vector<std::pair<Op, SecretName>> calls_;
  std::function<void(Op, const SecretName&)> hook_;
};

}  // namespace platform
