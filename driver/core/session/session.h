// Driver session lifecycle: process-wide tables, shared by every runtime in the process and
// keyed by runtime session key, that admit each tool call into its session and release it, end
// sessions on request, on revocation or by idleness, and keep ended sessions ended until they
// are forgotten (an implicit session ended by idleness is recreated by its owner's next call).
// Lock order: ended sessions, idle-ended sessions, lifecycle, activity; the hook and cleanup
// tables of session_hooks.h are never locked under them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "driver/core/policy/duration.h"

namespace qor::core::session {

// Why a session ended; passed unchanged to the session observer.
using SessionEndReason = std::uint8_t;
inline constexpr SessionEndReason kEndedByRevocation = 0;  // revocation by prefix
inline constexpr SessionEndReason kEndedByIdleness = 1;    // makes an implicit session recreatable

// The admission's refusals.
inline constexpr std::string_view kSessionEnded = "session has ended";
inline constexpr std::string_view kCleanupIncomplete =
    "session cleanup is incomplete; retry the call";
inline constexpr std::string_view kOtherTransport = "session is not available to this transport";
inline constexpr std::string_view kSessionEnding = "session is ending";

// The transport of a session's owner: kind 0 command line, 1 unmarked, 2 MCP, 3 HTTP; class 0
// command line, 1 unmarked, 2 MCP or HTTP.
struct TransportMetadata {
  std::uint8_t kind = 1;
  std::uint8_t transport_class = 1;
  friend bool operator==(const TransportMetadata&, const TransportMetadata&) = default;
};

// Inferred from the transport identity by the first marker it contains: ":http-", ":mcp-",
// ":cli-", in that order of precedence.
TransportMetadata infer_transport_metadata(std::string_view transport_id);

// The admission of one tool call into its session; destroying it releases the admission, which
// ends the session when an end was pending and this was its last call.
class SessionDispatchGuard {
 public:
  SessionDispatchGuard(SessionDispatchGuard&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.reset();
  }
  SessionDispatchGuard& operator=(SessionDispatchGuard&& other) noexcept;
  SessionDispatchGuard(const SessionDispatchGuard&) = delete;
  SessionDispatchGuard& operator=(const SessionDispatchGuard&) = delete;
  ~SessionDispatchGuard() { release(); }

  const std::string& key() const { return *key_; }

 private:
  // Only an admission makes a guard.
  friend std::expected<SessionDispatchGuard, std::string> begin_session_dispatch_with_ttl(
      std::string_view, std::optional<std::string>, std::string_view, bool, TransportMetadata,
      std::optional<Duration>);
  explicit SessionDispatchGuard(std::string key) : key_(std::move(key)) {}

  void release() noexcept;
  std::optional<std::string> key_;
};

// Admits a call into the session `key` for `owner` (the transport identity; the key itself for
// an implicit session). Refusals are the four texts above.
std::expected<SessionDispatchGuard, std::string> begin_session_dispatch(
    std::string_view key, std::optional<std::string> public_label, std::string_view owner,
    bool implicit, TransportMetadata metadata);
// The same, storing the idle lifetime of a delegated context with the session.
std::expected<SessionDispatchGuard, std::string> begin_session_dispatch_with_ttl(
    std::string_view key, std::optional<std::string> public_label, std::string_view owner,
    bool implicit, TransportMetadata metadata, std::optional<Duration> idle_lifetime);

// Ends the session now, or when its last admitted call leaves (the first reason given wins).
// Runs the end sequence: cursor outcome, cleanup hooks, observer.
void end_session_with_reason(std::string_view key, SessionEndReason reason);

bool is_session_ended(std::string_view key);
// Whether the owner's next admission recreates the session: an implicit session (key equal to
// owner) that ended by idleness.
bool recreates_on_next_call(std::string_view key, std::string_view owner);

// Ends, with reason 0, every session admitted under the prefix; the number ended.
std::size_t revoke_sessions_with_prefix(std::string_view prefix);
// Forgets the ended sessions under the prefix with their cleanup and capture scopes; the number
// of ended sessions forgotten.
std::size_t forget_ended_sessions_with_prefix(std::string_view prefix);

// Runtime scopes whose calls the dispatch refuses (a host's revoke-all suspends its scope).
void suspend_runtime_scope(std::string_view scope_key);
bool is_runtime_scope_suspended(std::string_view scope_key);
bool forget_suspended_runtime_scope(std::string_view scope_key);

// The session name inside a runtime session key ("__qor_runtime_" + 32 hex digits + ":" +
// name); any other key unchanged.
std::string public_session_label(std::string_view key);

}  // namespace qor::core::session
