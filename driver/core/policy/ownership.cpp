// ProtectedResourceOwnershipStore: one lock over ownership key -> pid -> fingerprint.
#include "driver/core/policy/ownership.h"

namespace qor::core::consent {

void ProtectedResourceOwnershipStore::mark_driver_owned_process(
    std::string_view ownership_key, const ProcessFingerprint& fingerprint) {
  const std::lock_guard lock(mutex_);
  auto key = owned_.find(ownership_key);
  if (key == owned_.end())
    key = owned_.emplace(std::string(ownership_key), decltype(key->second){}).first;
  key->second.insert_or_assign(fingerprint.pid, fingerprint);
}

bool ProtectedResourceOwnershipStore::is_driver_owned_pid(std::string_view ownership_key,
                                                          std::int64_t pid) const {
  const std::lock_guard lock(mutex_);
  const auto key = owned_.find(ownership_key);
  return key != owned_.end() && key->second.contains(pid);
}

bool ProtectedResourceOwnershipStore::reprove_driver_owned_process(
    std::string_view ownership_key, const ProcessFingerprint& fingerprint) {
  const std::lock_guard lock(mutex_);
  const auto key = owned_.find(ownership_key);
  if (key == owned_.end()) return false;
  const auto recorded = key->second.find(fingerprint.pid);
  if (recorded != key->second.end() && same_process_instance(recorded->second, fingerprint)) {
    return true;
  }
  if (recorded != key->second.end()) key->second.erase(recorded);
  if (key->second.empty()) owned_.erase(key);
  return false;
}

}  // namespace qor::core::consent
