// The session authorization registry and the expiry, idleness and commit rules of its contexts.
#include "driver/core/policy/session_authorization.h"

#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qor::core::session_authorization {

template <class Tag>
Id128<Tag> Id128<Tag>::random() {
  return Id128{base::uuid_v4_bytes()};
}

template <class Tag>
std::string Id128<Tag>::hex() const {
  return base::hex_encode(bytes);
}

template struct Id128<DaemonGenerationTag>;
template struct Id128<ConnectionAuthorityTag>;
template struct Id128<HostTag>;

std::string_view error_text(SessionAuthorizationError error) {
  using E = SessionAuthorizationError;
  switch (error) {
    case E::kRuntimeNotAcceptingSessions:
      return "the owning runtime is not accepting new sessions";
    case E::kDelegationDisabled:
      return "trusted per-session mode delegation is not enabled for this daemon";
    case E::kModeOutsideCeiling:
      return "the requested session mode is outside the daemon authorization ceiling";
    case E::kUnrestrictedNotAccepted:
      return "unrestricted session mode lacks trusted launch-time risk acceptance";
    case E::kOtherGeneration:
      return "the trusted host or action connection belongs to another daemon generation";
    case E::kConnectionNotOwned:
      return "the action connection is not owned by this trusted host lease";
    case E::kConnectionAlreadyBound:
      return "the action connection already has an authorization context";
    case E::kSessionAlreadyBound:
      return "the public or transport session is already bound to a live authorization context";
    case E::kNoLiveContext:
      return "the action connection has no live authorization context";
    case E::kSessionMismatch:
      return "the public or transport session does not match the bound authorization context";
    case E::kContextExpired:
      return "the authorization context expired";
    case E::kInvalidLifetimes:
      return "session and idle TTLs must be non-zero and within the daemon ceiling";
    case E::kManifestRequired:
      return "bounded mode requires an immutable capability manifest";
    case E::kManifestUnexpected:
      return "the capability manifest is unexpected";
    case E::kManifestInvalidForMode:
      return "the capability manifest is invalid for the selected permission mode";
  }
  return "unknown session authorization error";
}

std::uint64_t now_unix_ms(const base::Clock& clock) {
  const std::int64_t wall = clock.wall_ms();
  return wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
}

bool EffectiveAuthorizationContext::is_revoked() const {
  return revoked->load(std::memory_order_acquire);
}

void EffectiveAuthorizationContext::revoke() const {
  revoked->store(true, std::memory_order_release);
}

bool EffectiveAuthorizationContext::is_expired() const {
  if (is_revoked()) {
    return true;
  }
  const std::int64_t now = clock->monotonic_ms();
  if (session_deadline_ms && now >= *session_deadline_ms) {
    return true;
  }
  if (!last_activity || !idle_lifetime || !idle_expired) {
    return false;
  }
  if (idle_expired->load(std::memory_order_acquire)) {
    return true;
  }
  std::lock_guard lock(last_activity->mutex);
  if (elapsed_between(last_activity->last_ms, now) >= *idle_lifetime) {
    idle_expired->store(true, std::memory_order_release);
    return true;
  }
  return false;
}

std::string EffectiveAuthorizationContext::runtime_scope_key() const {
  return runtime_scope_id.hex();
}

std::string EffectiveAuthorizationContext::runtime_session_key(
    std::string_view session_name) const {
  std::string key(kRuntimeKeyPrefix);
  key += runtime_scope_key();
  key += ':';
  key += session_name;
  return key;
}

std::expected<void, std::string> EffectiveAuthorizationContext::commit_authorized_dispatch() const {
  if (is_expired()) {
    return std::unexpected("authorization context expired");
  }
  if (manifest) {
    if (auto alive = manifest->check_lifetime(); !alive) {
      return std::unexpected(alive.error());
    }
  }
  if (is_revoked()) {
    return std::unexpected("authorization context has been revoked");
  }
  if (last_activity && idle_lifetime && idle_expired) {
    constexpr std::string_view kIdle = "authorization context idle timeout exceeded";
    if (idle_expired->load(std::memory_order_acquire)) {
      return std::unexpected(std::string(kIdle));
    }
    const std::int64_t now = clock->monotonic_ms();
    std::lock_guard lock(last_activity->mutex);
    if (elapsed_between(last_activity->last_ms, now) <= *idle_lifetime) {
      last_activity->last_ms = now;
    } else {
      idle_expired->store(true, std::memory_order_release);
      return std::unexpected(std::string(kIdle));
    }
  }
  if (manifest) {
    if (auto committed = manifest->commit_authorized_dispatch(); !committed) {
      return std::unexpected(committed.error());
    }
  }
  return {};
}

SessionAuthorizationRegistry::SessionAuthorizationRegistry(
    RegistryConfig config, const base::Clock& clock, std::optional<DaemonGeneration> generation)
    : config_(std::move(config)),
      clock_(clock),
      generation_(generation ? *generation : DaemonGeneration::random()) {}

std::pair<TrustedHostLease, ActionConnection>
SessionAuthorizationRegistry::trusted_in_process_binding() const {
  const HostId host = HostId::random();
  const ConnectionAuthorityId authority = ConnectionAuthorityId::random();
  return {TrustedHostLease{host, generation_}, ActionConnection{authority, generation_, host}};
}

std::expected<void, SessionAuthorizationError> SessionAuthorizationRegistry::check_request(
    const TrustedHostLease& lease, const ActionConnection& connection,
    const DelegatedSessionRequest& request) const {
  using E = SessionAuthorizationError;
  if (!config_.delegation_enabled) {
    return std::unexpected(E::kDelegationDisabled);
  }
  if (lease.generation != generation_ || connection.generation != generation_) {
    return std::unexpected(E::kOtherGeneration);
  }
  if (connection.host_id != lease.host_id) {
    return std::unexpected(E::kConnectionNotOwned);
  }
  if (!config_.allowed_modes.contains(request.mode)) {
    return std::unexpected(E::kModeOutsideCeiling);
  }
  if (request.mode == PermissionMode::kUnrestricted && !config_.unrestricted_risk_accepted) {
    return std::unexpected(E::kUnrestrictedNotAccepted);
  }
  const auto& session_ceiling = config_.session_lifetime_ceiling;
  const auto& idle_ceiling = config_.idle_lifetime_ceiling;
  if (request.session_lifetime.is_zero() || request.idle_lifetime.is_zero() || !session_ceiling ||
      *session_ceiling < request.session_lifetime || !idle_ceiling ||
      *idle_ceiling < request.idle_lifetime || request.idle_lifetime > request.session_lifetime) {
    return std::unexpected(E::kInvalidLifetimes);
  }
  if (request.mode == PermissionMode::kBounded && !request.manifest) {
    return std::unexpected(E::kManifestRequired);
  }
  if (request.manifest && !request.manifest->validate_for_mode(request.mode)) {
    return std::unexpected(E::kManifestInvalidForMode);
  }
  return {};
}

std::expected<void, SessionAuthorizationError> SessionAuthorizationRegistry::bind_delegated_session(
    const TrustedHostLease& lease, const ActionConnection& connection,
    DelegatedSessionRequest request) {
  using E = SessionAuthorizationError;
  if (auto checked = check_request(lease, connection, request); !checked) {
    return checked;
  }
  std::lock_guard lock(mutex_);
  std::erase_if(contexts_, [](const auto& entry) {
    if (!entry.second->is_expired()) {
      return false;
    }
    entry.second->revoke();
    return true;
  });
  if (contexts_.contains(connection.authority_id)) {
    return std::unexpected(E::kConnectionAlreadyBound);
  }
  for (const auto& [id, context] : contexts_) {
    if (context->public_session == request.public_session ||
        context->transport_session == request.transport_session) {
      return std::unexpected(E::kSessionAlreadyBound);
    }
  }
  const std::uint64_t wall = now_unix_ms(clock_);
  const std::uint64_t lifetime_ms = request.session_lifetime.as_millis();
  const std::int64_t now = clock_.monotonic_ms();
  auto context = std::make_shared<EffectiveAuthorizationContext>();
  context->expires_at_unix_ms = lifetime_ms > std::numeric_limits<std::uint64_t>::max() - wall
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : wall + lifetime_ms;
  context->session_deadline_ms = instant_after(now, request.session_lifetime);
  context->idle_lifetime = request.idle_lifetime;
  context->runtime_scope_id = generation_;
  context->public_session = std::move(request.public_session);
  context->transport_session = std::move(request.transport_session);
  context->user_policy_digest = config_.user_policy_digest;
  context->managed_policy_digest = config_.managed_policy_digest;
  context->manifest = std::move(request.manifest);
  context->last_activity = std::make_shared<ContextActivity>(now);
  context->idle_expired = std::make_shared<std::atomic<bool>>(false);
  context->delegated = true;
  context->host_id = lease.host_id;
  context->mode = request.mode;
  context->clock = &clock_;
  contexts_.emplace(connection.authority_id, std::move(context));
  return {};
}

std::expected<SharedContext, SessionAuthorizationError>
SessionAuthorizationRegistry::resolve_delegated(const ActionConnection& connection,
                                                std::string_view public_session,
                                                std::string_view transport_session) {
  using E = SessionAuthorizationError;
  if (connection.generation != generation_) {
    return std::unexpected(E::kOtherGeneration);
  }
  std::lock_guard lock(mutex_);
  auto it = contexts_.find(connection.authority_id);
  if (it == contexts_.end()) {
    return std::unexpected(E::kNoLiveContext);
  }
  const SharedContext& context = it->second;
  if (context->runtime_scope_id != generation_) {
    return std::unexpected(E::kOtherGeneration);
  }
  if (context->is_expired()) {
    contexts_.erase(it);
    return std::unexpected(E::kContextExpired);
  }
  if (context->public_session != public_session ||
      context->transport_session != transport_session) {
    return std::unexpected(E::kSessionMismatch);
  }
  return context;
}

bool SessionAuthorizationRegistry::revoke_connection(const ActionConnection& connection) {
  if (connection.generation != generation_) {
    return false;
  }
  std::lock_guard lock(mutex_);
  auto node = contexts_.extract(connection.authority_id);
  if (node.empty()) {
    return false;
  }
  node.mapped()->revoke();
  return true;
}

std::size_t SessionAuthorizationRegistry::revoke_host(const TrustedHostLease& lease) {
  if (lease.generation != generation_) {
    return 0;
  }
  std::lock_guard lock(mutex_);
  return std::erase_if(contexts_, [&lease](const auto& entry) {
    if (entry.second->host_id != lease.host_id) {
      return false;
    }
    entry.second->revoke();
    return true;
  });
}

std::size_t SessionAuthorizationRegistry::revoke_all() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, context] : contexts_) {
    context->revoke();
  }
  const std::size_t count = contexts_.size();
  contexts_.clear();
  return count;
}

}  // namespace qor::core::session_authorization
