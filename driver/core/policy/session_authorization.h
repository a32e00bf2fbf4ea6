// Under which authority a delegated driver session runs: the registry that binds one
// authorization context to each action connection of a trusted host, checks requests against
// the ceilings it was built with, and resolves and revokes the contexts.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "driver/core/policy/duration.h"
#include "driver/core/policy/manifest.h"
#include "driver/core/policy/risk.h"

namespace qor::core::session_authorization {

using authorization::PermissionMode;
using session_manifest::SessionManifest;

// Runtime session keys: this prefix, the runtime scope key, a colon and the session name.
inline constexpr std::string_view kRuntimeKeyPrefix = "__qor_runtime_";

// A 128-bit identity, compared over its 16 bytes.
template <class Tag>
struct Id128 {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random (version-4) identity.
  static Id128 random();
  // 32 lowercase hexadecimal digits, no separators.
  std::string hex() const;
  friend auto operator<=>(const Id128&, const Id128&) = default;
};

struct DaemonGenerationTag;
struct ConnectionAuthorityTag;
struct HostTag;
// The identity of one registry; written in hex it is the runtime scope key of its contexts.
using DaemonGeneration = Id128<DaemonGenerationTag>;
// The identity of one action connection.
using ConnectionAuthorityId = Id128<ConnectionAuthorityTag>;
// The identity of one trusted host lease.
using HostId = Id128<HostTag>;

struct TrustedHostLease {
  HostId host_id;
  DaemonGeneration generation;
};

struct ActionConnection {
  ConnectionAuthorityId authority_id;
  DaemonGeneration generation;
  HostId host_id;  // of the lease that owns the connection
};

struct DelegatedSessionRequest {
  std::string public_session;
  std::string transport_session;
  Duration session_lifetime;
  Duration idle_lifetime;
  std::shared_ptr<const SessionManifest> manifest;  // may be empty
  PermissionMode mode = PermissionMode::kStandard;
};

// The codes are part of what hosts are shown.
enum class SessionAuthorizationError : std::uint8_t {
  kRuntimeNotAcceptingSessions = 0,
  kDelegationDisabled = 1,
  kModeOutsideCeiling = 2,
  kUnrestrictedNotAccepted = 3,
  kOtherGeneration = 4,
  kConnectionNotOwned = 5,
  kConnectionAlreadyBound = 6,
  kSessionAlreadyBound = 7,
  kNoLiveContext = 8,
  kSessionMismatch = 9,
  kContextExpired = 10,
  kInvalidLifetimes = 11,
  kManifestRequired = 12,
  kManifestUnexpected = 13,
  kManifestInvalidForMode = 14,
};

// The fixed English text of each error.
std::string_view error_text(SessionAuthorizationError error);
constexpr std::uint8_t error_code(SessionAuthorizationError error) {
  return static_cast<std::uint8_t>(error);
}

// The wall clock as milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_unix_ms(const base::Clock& clock);

// The last admitted activity of a context (monotonic milliseconds) behind its own lock.
struct ContextActivity {
  explicit ContextActivity(std::int64_t at_ms) : last_ms(at_ms) {}
  std::mutex mutex;
  std::int64_t last_ms;
};

// The authority one driver connection's calls run under. Shared (by shared_ptr) between the
// registry and every call in flight; immutable once built except through its shared flags and
// its activity lock. Contexts a host builds for its own calls may leave the optional fields
// empty; each reader says what an empty field means.
struct EffectiveAuthorizationContext {
  std::optional<std::uint64_t> expires_at_unix_ms;  // saturates at 2^64 - 1
  std::optional<std::int64_t> session_deadline_ms;  // monotonic
  std::optional<Duration> idle_lifetime;
  DaemonGeneration runtime_scope_id;
  std::optional<std::string> public_session;
  std::optional<std::string> transport_session;
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
  std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const SessionManifest> manifest;
  std::shared_ptr<ContextActivity> last_activity;   // absent: no idle bookkeeping
  std::shared_ptr<std::atomic<bool>> idle_expired;  // a latch; absent: no idle bookkeeping
  bool delegated = false;
  std::optional<HostId> host_id;
  PermissionMode mode = PermissionMode::kStandard;
  const base::Clock* clock = &base::real_clock();

  // Revoked, past the session deadline, or idle for at least the idle lifetime (which sets the
  // idle latch for good). Never renews the activity.
  bool is_expired() const;
  bool is_revoked() const;
  // Seen at once by every holder, calls in flight included.
  void revoke() const;
  // The 32 lowercase hex digits of the runtime scope id.
  std::string runtime_scope_key() const;
  // "__qor_runtime_" + the runtime scope key + ":" + the session name.
  std::string runtime_session_key(std::string_view session_name) const;
  // Checks the context once more and renews its idle time (and the manifest's); called once for
  // every admitted tool call.
  std::expected<void, std::string> commit_authorized_dispatch() const;
};

using SharedContext = std::shared_ptr<const EffectiveAuthorizationContext>;

// What a registry is built with: the host's configuration.
struct RegistryConfig {
  std::optional<std::string> user_policy_digest;
  std::optional<std::string> managed_policy_digest;
  std::optional<Duration> session_lifetime_ceiling;  // absent: no delegated binding succeeds
  std::optional<Duration> idle_lifetime_ceiling;     // absent: no delegated binding succeeds
  std::set<PermissionMode> allowed_modes;
  bool unrestricted_risk_accepted = false;
  bool delegation_enabled = false;
};

// An in-memory table from action connection to context behind one lock. Any thread may call any
// operation. The registry lock may be held while a context's activity lock is taken, never the
// reverse.
class SessionAuthorizationRegistry {
 public:
  // `generation` is drawn at random unless given; `clock` must outlive the registry and its
  // contexts.
  explicit SessionAuthorizationRegistry(RegistryConfig config,
                                        const base::Clock& clock = base::real_clock(),
                                        std::optional<DaemonGeneration> generation = {});

  const DaemonGeneration& generation() const { return generation_; }

  // A fresh lease and a connection it owns, for a host that binds a session for itself.
  std::pair<TrustedHostLease, ActionConnection> trusted_in_process_binding() const;

  std::expected<void, SessionAuthorizationError> bind_delegated_session(
      const TrustedHostLease& lease, const ActionConnection& connection,
      DelegatedSessionRequest request);
  std::expected<SharedContext, SessionAuthorizationError> resolve_delegated(
      const ActionConnection& connection, std::string_view public_session,
      std::string_view transport_session);

  bool revoke_connection(const ActionConnection& connection);
  std::size_t revoke_host(const TrustedHostLease& lease);
  std::size_t revoke_all();

 private:
  std::expected<void, SessionAuthorizationError> check_request(
      const TrustedHostLease& lease, const ActionConnection& connection,
      const DelegatedSessionRequest& request) const;

  const RegistryConfig config_;
  const base::Clock& clock_;
  const DaemonGeneration generation_;
  std::mutex mutex_;
  std::map<ConnectionAuthorityId, SharedContext> contexts_;
};

}  // namespace qor::core::session_authorization
