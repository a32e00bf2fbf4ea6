// The process-wide registry of per-runtime-scope stores (such as a runtime's snapshot store),
// held weakly, so that the end of a runtime scope can retire its store if it still exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qor::core::snapshot_store {

class RuntimeStore {
 public:
  virtual ~RuntimeStore() = default;
  // Retires the store; how many entries it dropped.
  virtual std::uint64_t retire() = 0;
};

// Registers the scope's store (replacing an earlier one); the registry does not keep it alive.
void register_runtime_store(std::string_view scope, std::weak_ptr<RuntimeStore> store);

// Removes the scope's entry and, when its store still exists, retires it (outside the registry's
// lock); the store's count, or 0.
std::uint64_t retire_runtime_scope(std::string_view scope);

}  // namespace qor::core::snapshot_store
