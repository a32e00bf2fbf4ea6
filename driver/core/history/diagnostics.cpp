// Subscribers of the diagnostics facade, in one process-wide table.
#include "driver/core/history/diagnostics.h"

#include <map>
#include <mutex>
#include <vector>

namespace qor::core::diagnostics {

namespace {

// Keeps the subscribed sinks in one locked table and passes each warning to them. Ids only grow
// and the map is sorted by id, so sinks run in the order they subscribed.
struct Subscribers {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Sink> sinks;
};

Subscribers& subscribers() {
  static Subscribers table;
  return table;
}

}  // namespace

void warn(std::string_view target, std::string_view message) {
  // The sinks are copied under the lock and called after it is released, so a sink may itself warn
  // or subscribe without deadlocking.
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(subscribers().mutex);
    for (const auto& [id, sink] : subscribers().sinks) {
      sinks.push_back(sink);
    }
  }
  for (const Sink& sink : sinks) {
    sink(target, message);
  }
}

Subscription::Subscription(Sink sink) {
  std::lock_guard lock(subscribers().mutex);
  id_ = subscribers().next_id++;
  subscribers().sinks.emplace(id_, std::move(sink));
}

Subscription::~Subscription() {
  std::lock_guard lock(subscribers().mutex);
  subscribers().sinks.erase(id_);
}

}  // namespace qor::core::diagnostics
