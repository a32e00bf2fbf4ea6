// The process-wide session tables shared by session.cpp and session_hooks.cpp (internal).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "driver/core/policy/duration.h"
#include "driver/core/session/session.h"
#include "driver/core/session/session_hooks.h"

namespace qor::core::session::detail {

struct LifecycleRecord {
  std::string owner;  // only this transport may use the session
  std::optional<std::string> public_label;
  std::int64_t created_at_ms = 0;  // monotonic
  std::optional<Duration> idle_lifetime;
  std::uint64_t in_flight = 0;
  bool implicit = false;
  TransportMetadata transport;
  std::optional<SessionEndReason> pending_end;  // applied when the last call leaves
};

// Each table behind its own lock; taken only in the order they are declared.
struct SessionTables {
  std::mutex ended_mutex;
  std::map<std::string, std::optional<std::string>, std::less<>> ended;  // key -> former owner
  std::mutex idle_ended_mutex;
  std::set<std::string, std::less<>> idle_ended;
  std::mutex lifecycle_mutex;
  std::map<std::string, LifecycleRecord, std::less<>> lifecycle;
  std::mutex activity_mutex;
  std::map<std::string, std::int64_t, std::less<>> activity;
  std::mutex suspended_mutex;
  std::set<std::string, std::less<>> suspended_scopes;
};

SessionTables& tables();

// Erases every entry whose key starts with `prefix`; the number erased.
template <class Container>
std::size_t erase_prefix(Container& container, std::string_view prefix) {
  std::size_t erased = 0;
  auto it = container.lower_bound(prefix);
  while (it != container.end()) {
    const std::string_view key = [&]() -> std::string_view {
      if constexpr (requires { it->first; }) {
        return it->first;
      } else {
        return *it;
      }
    }();
    if (!key.starts_with(prefix)) {
      break;
    }
    it = container.erase(it);
    ++erased;
  }
  return erased;
}

// Drops the cleanup progress of every session under the prefix (session_hooks.cpp).
void forget_cleanups_with_prefix(std::string_view prefix);

// Tells the installed observer, if any, that a session ended (session_hooks.cpp).
void notify_observer(const std::string& public_label, SessionEndReason reason,
                     const std::optional<CursorOutcomeObservation>& cursor_outcome) noexcept;

}  // namespace qor::core::session::detail
