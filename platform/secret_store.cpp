// The in-memory secret store used by tests.
#include "platform/secret_store.h"

#include <algorithm>

namespace platform {

std::optional<FakeSecretStore::Scripted> FakeSecretStore::start(Op op, const SecretName& name) {
  std::function<void(Op, const SecretName&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(op, name);
  std::lock_guard lock(mutex_);
  calls_.emplace_back(op, name);
  const auto it =
      std::ranges::find_if(scripted_, [op](const Scripted& entry) { return entry.op == op; });
  if (it == scripted_.end()) return std::nullopt;
  Scripted answer = std::move(*it);
  scripted_.erase(it);
  return answer;
}

SecretLookup FakeSecretStore::find(const SecretName& name) {
  if (auto scripted = start(Op::kFind, name)) return {scripted->status, scripted->data};
  std::lock_guard lock(mutex_);
  const auto it = items_.find(name);
  if (it == items_.end()) return {SecretStatus::kNotFound, std::nullopt};
  return {SecretStatus::kOk, it->second};
}

SecretStatus FakeSecretStore::update(const SecretName& name, std::string_view data) {
  if (auto scripted = start(Op::kUpdate, name)) return scripted->status;
  std::lock_guard lock(mutex_);
  const auto it = items_.find(name);
  if (it == items_.end()) return SecretStatus::kNotFound;
  it->second = data;
  return SecretStatus::kOk;
}

SecretStatus FakeSecretStore::add(const SecretName& name, std::string_view data) {
  if (auto scripted = start(Op::kAdd, name)) return scripted->status;
  std::lock_guard lock(mutex_);
  return items_.try_emplace(name, data).second ? SecretStatus::kOk : SecretStatus::kDuplicate;
}

SecretStatus FakeSecretStore::remove(const SecretName& name) {
  if (auto scripted = start(Op::kRemove, name)) return scripted->status;
  std::lock_guard lock(mutex_);
  return items_.erase(name) ? SecretStatus::kOk : SecretStatus::kNotFound;
}

void FakeSecretStore::script(Op op, SecretStatus status, std::optional<std::string> data) {
  std::lock_guard lock(mutex_);
  scripted_.push_back({op, status, std::move(data)});
}

void FakeSecretStore::before_each_call(std::function<void(Op, const SecretName&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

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
