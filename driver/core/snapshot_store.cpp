// The runtime store registry.
#include "driver/core/snapshot_store.h"

#include <map>
#include <mutex>
#include <string>

namespace qor::core::snapshot_store {
namespace {

// Keeps one weak reference per scope name in a single map behind one mutex; registering fills it
// and retiring takes the entry out, so one registration leads to at most one retire call.
struct Stores {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<RuntimeStore>, std::less<>> by_scope;
};

Stores& stores() {
  static Stores registry;
  return registry;
}

}  // namespace

void register_runtime_store(std::string_view scope, std::weak_ptr<RuntimeStore> store) {
  auto& registry = stores();
  std::lock_guard lock(registry.mutex);
  registry.by_scope.insert_or_assign(std::string(scope), std::move(store));
}

std::uint64_t retire_runtime_scope(std::string_view scope) {
  std::shared_ptr<RuntimeStore> store;
  {
    auto& registry = stores();
    std::lock_guard lock(registry.mutex);
    const auto it = registry.by_scope.find(scope);
    if (it == registry.by_scope.end()) return 0;
    // This strong reference keeps the store alive through retire() below, even if its other owners
    // let go meanwhile.
    store = it->second.lock();
    registry.by_scope.erase(it);
  }
  return store ? store->retire() : 0;
}

}  // namespace qor::core::snapshot_store
