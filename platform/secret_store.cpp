// The in-memory secret store used by tests.
#include "platform/secret_store.h"

#include <algorithm>

namespace platform {

// The common path of find, update, add and remove: hook, wait for a turn, record the call, then
// answer from a script, the blanket status or `body`, in that order of preference.
SecretLookup FakeSecretStore::run(Op op, const SecretName& name,
                                  const std::function<SecretLookup()>& body) {
  std::function<void(Op, const SecretName&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // Runs without the lock and before a ticket is taken, so the hook may use the store, for example
  // to hold it. A call still in its hook is not counted by waiting().
  if (hook) hook(op, name);
  std::unique_lock lock(mutex_);
  // Calls run one at a time in the order they came, and none while the store is held. A change
  // whose turn comes while changes are held stands aside (later reads go on) and runs, in its
  // order, before any call that has not run yet once they resume.
  const std::uint64_t ticket = next_ticket_++;
  const bool change = op != Op::kFind;
  turn_.wait(lock, [&] { return !held_ && serving_ == ticket; });
  if (change && changes_held_) {
    // Passing the turn on lets later reads through. If change 5 is set aside, serving_ becomes 6
    // and read 6 runs; after resume() change 5 runs, and a call 7 waits until aside_ is empty.
    aside_.insert(ticket);
    ++serving_;
    turn_.notify_all();
    turn_.wait(lock, [&] { return !held_ && !changes_held_ && *aside_.begin() == ticket; });
  } else {
    turn_.wait(lock, [&] { return !held_ && (changes_held_ || aside_.empty()); });
  }
  // Ends the turn on every way out, exceptions included. It is declared after `lock`, so it is
  // destroyed while the mutex is still held. A call set aside has already advanced serving_ and
  // must not do so twice.
  struct Next {
    FakeSecretStore& store;
    bool aside;
    std::uint64_t ticket;
    ~Next() {
      if (aside) {
        store.aside_.erase(ticket);
      } else {
        ++store.serving_;
      }
      store.turn_.notify_all();
    }
  } next{*this, aside_.contains(ticket), ticket};
  // Recorded when the call runs, not when it arrives, and also when its answer is scripted.
  calls_.emplace_back(op, name);
  const auto it =
      std::ranges::find_if(scripted_, [op](const Scripted& entry) { return entry.op == op; });
  // A scripted answer is used once and skips `body`, so the items stay untouched: after scripting
  // kDuplicate for kAdd, the first add stores nothing and the second behaves normally.
  if (it != scripted_.end()) {
    SecretLookup answer{it->status, std::move(it->data)};
    scripted_.erase(it);
    return answer;
  }
  if (answer_all_) return {*answer_all_, std::nullopt};
  // Runs with mutex_ held, so bodies use items_ directly and must not call the methods that lock.
  return body();
}

SecretLookup FakeSecretStore::find(const SecretName& name) {
  return run(Op::kFind, name, [&]() -> SecretLookup {
    const auto it = items_.find(name);
    if (it == items_.end()) return {SecretStatus::kNotFound, std::nullopt};
    return {SecretStatus::kOk, it->second};
  });
}

SecretStatus FakeSecretStore::update(const SecretName& name, std::string_view data) {
  return run(Op::kUpdate, name,
             [&]() -> SecretLookup {
               const auto it = items_.find(name);
               if (it == items_.end()) return {SecretStatus::kNotFound, std::nullopt};
               it->second = data;
               return {SecretStatus::kOk, std::nullopt};
             })
      .status;
}

SecretStatus FakeSecretStore::add(const SecretName& name, std::string_view data) {
  return run(Op::kAdd, name,
             [&]() -> SecretLookup {
               // try_emplace leaves an existing value as it was, so a duplicate add does not
               // overwrite.
               const bool added = items_.try_emplace(name, data).second;
               return {added ? SecretStatus::kOk : SecretStatus::kDuplicate, std::nullopt};
             })
      .status;
}

SecretStatus FakeSecretStore::remove(const SecretName& name) {
  return run(Op::kRemove, name,
             [&]() -> SecretLookup {
               const bool removed = items_.erase(name) != 0;
               return {removed ? SecretStatus::kOk : SecretStatus::kNotFound, std::nullopt};
             })
      .status;
}

// Nothing is interrupted: a call that has its turn keeps the mutex until it ends, so only calls
// after it wait.
void FakeSecretStore::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeSecretStore::hold_changes() {
  std::lock_guard lock(mutex_);
  changes_held_ = true;
}

// Lifts both kinds of hold at once and wakes every waiter, as each one tests its own ticket.
void FakeSecretStore::resume() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    changes_held_ = false;
  }
  turn_.notify_all();
}

std::size_t FakeSecretStore::waiting() const {
  std::lock_guard lock(mutex_);
  // Calls not yet served plus those set aside. With change 0 set aside and reads 1 and 2 stopped
  // by hold(), this is (3 - 1) + 1 = 3.
  return static_cast<std::size_t>(next_ticket_ - serving_) + aside_.size();
}

// Stays in force until replaced, unlike a script entry; nullopt brings back the normal behaviour.
// The answers carry no data, even for a find with kOk.
void FakeSecretStore::answer_all(std::optional<SecretStatus> status) {
  std::lock_guard lock(mutex_);
  answer_all_ = status;
}

void FakeSecretStore::script(Op op, SecretStatus status, std::optional<std::string> data) {
  std::lock_guard lock(mutex_);
  scripted_.push_back({op, status, std::move(data)});
}

void FakeSecretStore::before_each_call(std::function<void(Op, const SecretName&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Goes around the queue: it works while the store is held, runs no hook and is not recorded.
// item() and size() do the same for reading.
void FakeSecretStore::put(const SecretName& name, std::string data) {
  std::lock_guard lock(mutex_);
  items_[name] = std::move(data);
}

std::optional<std::string> FakeSecretStore::item(const SecretName& name) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeSecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// In the order the calls ran, so a change set aside comes after the reads that passed it. Entries
// match call_names() index by index.
std::vector<FakeSecretStore::Op> FakeSecretStore::calls() const {
  std::lock_guard lock(mutex_);
  std::vector<Op> ops;
  for (const auto& call : calls_) ops.push_back(call.first);
  return ops;
}

std::vector<SecretName> FakeSecretStore::call_names() const {
  std::lock_guard lock(mutex_);
  std::vector<SecretName> names;
  for (const auto& call : calls_) names.push_back(call.second);
  return names;
}

}  // namespace platform
