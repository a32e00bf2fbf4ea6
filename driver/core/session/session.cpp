// Driver session lifecycle: admission, release, ending, revocation and forgetting by prefix.
// A failed holder cannot leave these tables broken (C++ locks are not poisoned): every critical
// section is a single standard-container operation with the strong guarantee, and callbacks run
// outside them, their failures caught.
#include "driver/core/session/session.h"

#include <vector>

#include "base/clock.h"
#include "driver/core/capture_scope.h"
#include "driver/core/session/session_hooks.h"
#include "driver/core/session/tables.h"

namespace qor::core::session {

namespace detail {

SessionTables& tables() {
  static SessionTables instance;
  return instance;
}

}  // namespace detail

namespace {

using detail::LifecycleRecord;
using detail::tables;

constexpr std::string_view kRuntimePrefix = "__qor_runtime_";

std::int64_t now_ms() { return base::real_clock().monotonic_ms(); }

// These keys never name a tracked session: dispatch refuses them as ended, and ending them does
// nothing.
bool is_default_key(std::string_view key) { return key.empty() || key == "default"; }

// Moves the session into the ended table; whether it was not ended before.
bool mark_session_ended(const std::string& key, SessionEndReason reason) {
  auto& t = tables();
  {
    std::lock_guard activity(t.activity_mutex);
    t.activity.erase(key);
  }
  // Held until the key is in the ended table. Admission takes the same lock first, so it cannot
  // run between the removal of the lifecycle record and the ended entry and take the key for a new
  // one.
  std::lock_guard ended(t.ended_mutex);
  std::optional<LifecycleRecord> record;
  {
    std::lock_guard lifecycle(t.lifecycle_mutex);
    if (auto node = t.lifecycle.extract(key)) {
      record = std::move(node.mapped());
    }
  }
  // Only an implicit session whose owner is its own key may come back after idling out;
  // `recreates_on_next_call` tests the same key and owner equality.
  const bool idle_ended =
      reason == kEndedByIdleness && record && record->implicit && record->owner == key;
  std::lock_guard idle(t.idle_ended_mutex);
  if (t.ended.contains(key)) {
    // Only idleness keeps an idle-ended session recreatable.
    if (reason != kEndedByIdleness) {
      t.idle_ended.erase(key);
    }
    return false;
  }
  // A key that had no lifecycle record is stored with no owner. That compares unequal to every
  // caller's owner, so such a key cannot be recreated.
  t.ended.emplace(key, record ? std::optional<std::string>(record->owner) : std::nullopt);
  if (idle_ended) {
    t.idle_ended.insert(key);
  } else {
    t.idle_ended.erase(key);
  }
  return true;
}

void finish_session_end(const std::string& key, SessionEndReason reason) noexcept {
  const bool newly_ended = mark_session_ended(key, reason);
  // Read before the cleanup calls below, so the observer is told the outcome as it stood when the
  // session ended.
  const std::optional<CursorOutcomeObservation> outcome = cursor_outcome_for(key);
  if (newly_ended) {
    initialize_session_cleanup(key);
  }
  // Runs for a session that had already ended too, which gives an unfinished cleanup another
  // attempt; the observer hears only of the first end.
  retry_session_cleanup(key);
  if (newly_ended) {
    detail::notify_observer(public_session_label(key), reason, outcome);
  }
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The first match wins, so an id holding both ":http-" and ":mcp-" gets {3, 2}; an id with none of
// the markers gets {1, 1}.
TransportMetadata infer_transport_metadata(std::string_view transport_id) {
  if (transport_id.find(":http-") != std::string_view::npos) return {3, 2};
  if (transport_id.find(":mcp-") != std::string_view::npos) return {2, 2};
  if (transport_id.find(":cli-") != std::string_view::npos) return {0, 0};
  return {1, 1};
}

SessionDispatchGuard& SessionDispatchGuard::operator=(SessionDispatchGuard&& other) noexcept {
  if (this != &other) {
    // The admission already held is given back before the other is taken over, or its in-flight
    // count would never fall.
    release();
    key_ = std::move(other.key_);
    // A moved-from optional still holds a value, so without this reset the source would release
    // the same admission a second time.
    other.key_.reset();
  }
  return *this;
}

void SessionDispatchGuard::release() noexcept {
  if (!key_) {
    return;
  }
  // The key is taken out first, which makes a second release a no-op.
  const std::string key = std::move(*key_);
  key_.reset();
  auto& t = tables();
  std::optional<SessionEndReason> pending;
  {
    std::lock_guard lifecycle(t.lifecycle_mutex);
    if (auto it = t.lifecycle.find(key); it != t.lifecycle.end()) {
      LifecycleRecord& record = it->second;
      if (record.in_flight > 0) {
        --record.in_flight;
      }
      {
        std::lock_guard activity(t.activity_mutex);
        // The time is refreshed only while the lifecycle record exists, so a release that comes
        // after the record is gone does not list the key as active again.
        t.activity.insert_or_assign(key, now_ms());
      }
      if (record.in_flight == 0) {
        // Only the last call out carries out a deferred end. With two calls in flight, the first
        // release leaves the count at 1 and the reason in place; the second reaches 0 and takes
        // it, clearing it from the record.
        pending = std::exchange(record.pending_end, std::nullopt);
      }
    }
  }
  // Done after the lifecycle lock is released, because `finish_session_end` takes that lock
  // itself.
  if (pending) {
    finish_session_end(key, *pending);
  }
}

std::expected<SessionDispatchGuard, std::string> begin_session_dispatch(
    std::string_view key, std::optional<std::string> public_label, std::string_view owner,
    bool implicit, TransportMetadata metadata) {
  return begin_session_dispatch_with_ttl(key, std::move(public_label), owner, implicit, metadata,
                                         std::nullopt);
}

// Admits one call to a session, creating its record if needed, and returns a guard whose release
// ends the admission. The error is one of the fixed strings for an ended session, incomplete
// cleanup, another owner or an end in progress.
std::expected<SessionDispatchGuard, std::string> begin_session_dispatch_with_ttl(
    std::string_view key_view, std::optional<std::string> public_label, std::string_view owner,
    bool implicit, TransportMetadata metadata, std::optional<Duration> idle_lifetime) {
  if (is_default_key(key_view)) {
    return std::unexpected(std::string(kSessionEnded));
  }
  const std::string key(key_view);
  const bool recreate = recreates_on_next_call(key, owner);
  // An idle-ended session may return only once its old cleanup is complete. This runs before the
  // table locks are taken, so the answer is checked again under them.
  if (recreate && !retry_session_cleanup(key).complete) {
    return std::unexpected(std::string(kCleanupIncomplete));
  }

  auto& t = tables();
  const std::int64_t now = now_ms();
  bool recreating = false;
  {
    std::lock_guard ended(t.ended_mutex);
    std::lock_guard idle(t.idle_ended_mutex);
    if (auto it = t.ended.find(key); it != t.ended.end()) {
      // The state may have changed since the check above: the session may have been ended for
      // another reason, which removes it from the idle table, or forgotten and ended anew under
      // another owner.
      if (!recreate || !t.idle_ended.contains(key) || it->second != owner) {
        return std::unexpected(std::string(kSessionEnded));
      }
      recreating = true;
    }
    std::lock_guard lifecycle(t.lifecycle_mutex);
    // For an existing record only the idle lifetime can change; label, creation time, implicit
    // flag and transport stay as the first call set them. A new record always passes the two
    // checks below, so a refusal leaves no fresh record behind.
    auto [it, created] = t.lifecycle.try_emplace(key);
    LifecycleRecord& record = it->second;
    if (created) {
      record.owner = std::string(owner);
      record.public_label = std::move(public_label);
      record.created_at_ms = now;
      record.idle_lifetime = idle_lifetime;
      record.implicit = implicit;
      record.transport = metadata;
    }
    if (record.owner != owner) {
      return std::unexpected(std::string(kOtherTransport));
    }
    // Refusing new calls while an end waits means the in-flight count can only fall, so the end is
    // reached.
    if (record.pending_end) {
      return std::unexpected(std::string(kSessionEnding));
    }
    if (idle_lifetime) {
      record.idle_lifetime = idle_lifetime;
    }
    ++record.in_flight;
    // The ended entries go only after every check has passed; a refused call leaves the session
    // ended and still recreatable.
    if (recreating) {
      t.ended.erase(key);
      t.idle_ended.erase(key);
    }
  }
  {
    std::lock_guard activity(t.activity_mutex);
    t.activity.insert_or_assign(key, now);
  }
  // Made before the revive hooks run, so that nothing can leave the admission unreleased.
  SessionDispatchGuard guard(key);
  if (recreating) {
    fire_session_revive_for_owner(key, owner);
  }
  return guard;
}

// Ends the session at once when no call is in flight; otherwise records the reason and leaves the
// work to the last guard released.
void end_session_with_reason(std::string_view key, SessionEndReason reason) {
  if (is_default_key(key)) {
    return;
  }
  auto& t = tables();
  {
    std::lock_guard lifecycle(t.lifecycle_mutex);
    auto it = t.lifecycle.find(key);
    if (it != t.lifecycle.end() && it->second.in_flight > 0) {
      // The first reason given is kept; later requests do not replace it while calls are running.
      if (!it->second.pending_end) {
        it->second.pending_end = reason;
      }
      return;
    }
  }
  // A key without a record gets here as well and is marked ended, so later dispatches under it are
  // refused.
  finish_session_end(std::string(key), reason);
}

bool is_session_ended(std::string_view key) {
  auto& t = tables();
  std::lock_guard ended(t.ended_mutex);
  return t.ended.contains(key);
}

// The answer holds only for the moment it is given, as the locks are released on return.
bool recreates_on_next_call(std::string_view key, std::string_view owner) {
  if (key != owner) {
    return false;
  }
  auto& t = tables();
  std::lock_guard ended(t.ended_mutex);
  auto it = t.ended.find(key);
  if (it == t.ended.end() || it->second != owner) {
    return false;
  }
  std::lock_guard idle(t.idle_ended_mutex);
  return t.idle_ended.contains(key);
}

std::size_t revoke_sessions_with_prefix(std::string_view prefix) {
  auto& t = tables();
  std::vector<std::string> keys;
  {
    std::lock_guard activity(t.activity_mutex);
    // The keys are ordered, so those sharing a prefix stand together from lower_bound on. They are
    // copied out because ending a session erases from this table under the same lock.
    for (auto it = t.activity.lower_bound(prefix);
         it != t.activity.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
  }
  for (const std::string& key : keys) {
    end_session_with_reason(key, kEndedByRevocation);
  }
  // Counts the sessions asked to end, including those whose end still waits for running calls.
  return keys.size();
}

std::size_t forget_ended_sessions_with_prefix(std::string_view prefix) {
  auto& t = tables();
  std::size_t forgotten = 0;
  {
    std::lock_guard ended(t.ended_mutex);
    std::lock_guard idle(t.idle_ended_mutex);
    // Both tables are cleared under both locks, so no idle entry outlives its ended entry. A
    // forgotten key is then admitted as a new session; the count covers the ended table alone.
    forgotten = detail::erase_prefix(t.ended, prefix);
    detail::erase_prefix(t.idle_ended, prefix);
  }
  detail::forget_cleanups_with_prefix(prefix);
  capture_scope::clear_sessions_with_prefix(prefix);
  return forgotten;
}

void suspend_runtime_scope(std::string_view scope_key) {
  auto& t = tables();
  std::lock_guard suspended(t.suspended_mutex);
  t.suspended_scopes.emplace(scope_key);
}

bool is_runtime_scope_suspended(std::string_view scope_key) {
  auto& t = tables();
  std::lock_guard suspended(t.suspended_mutex);
  return t.suspended_scopes.contains(scope_key);
}

// True once per suspension: suspending a scope twice stores one entry, and the first call here
// removes it.
bool forget_suspended_runtime_scope(std::string_view scope_key) {
  auto& t = tables();
  std::lock_guard suspended(t.suspended_mutex);
  auto it = t.suspended_scopes.find(scope_key);
  if (it == t.suspended_scopes.end()) {
    return false;
  }
  t.suspended_scopes.erase(it);
  return true;
}

std::string public_session_label(std::string_view key) {
  constexpr std::size_t kHexDigits = 32;
  if (!key.starts_with(kRuntimePrefix)) {
    return std::string(key);
  }
  const std::string_view rest = key.substr(kRuntimePrefix.size());
  // The size test comes first so that the byte at index 32 exists. The prefix, 32 hex digits and
  // ":chat" give "chat"; a key that departs from this form is returned whole.
  if (rest.size() <= kHexDigits || rest[kHexDigits] != ':') {
    return std::string(key);
  }
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    if (!is_hex_digit(rest[i])) {
      return std::string(key);
    }
  }
  return std::string(rest.substr(kHexDigits + 1));
}

}  // namespace qor::core::session
