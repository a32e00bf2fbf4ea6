// Request-bound consent for protected resources: the broker that seals a request for one exact
// resource with a digest and asks the host's confirmation provider, and the grant table that
// decides per adapter and mode whether a call needs a grant and caches the grants it obtains.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/json.h"
#include "driver/core/async/lock.h"
#include "driver/core/async/sleeper.h"
#include "driver/core/async/task.h"
#include "driver/core/policy/duration.h"
#include "driver/core/policy/risk.h"
#include "driver/core/policy/session_authorization.h"

namespace qor::core::consent {

using authorization::PermissionMode;
using authorization::RiskClass;
using session_authorization::EffectiveAuthorizationContext;
using session_authorization::SharedContext;

inline constexpr std::string_view kConsentRequestSchema = "qor-protected-consent-request-v1";
// How long a request may wait for its answer.
inline constexpr std::uint64_t kRequestLifetimeMs = 120'000;

struct ConsentError {
  enum class Code : std::uint8_t {
    kNoProvider = 0,
    kDeclined = 1,
    kCanceled = 2,
    kProviderFailed = 3,  // with a detail
    kDigestMismatch = 4,
    kExpired = 5,
    kOutsideManifest = 6,  // with a detail
  };
  Code code;
  std::string detail;

  // The fixed English text, with the detail where the code carries one.
  std::string to_string() const;
  friend bool operator==(const ConsentError&, const ConsentError&) = default;
};

// One request for a person's confirmation. Every field but the digest is a member of its
// canonical JSON form.
struct ConsentRequest {
  std::string schema{kConsentRequestSchema};
  std::string nonce;  // fresh version-4 UUID
  std::uint64_t generation = 0;
  std::string daemon_instance;
  PermissionMode permission_mode = PermissionMode::kStandard;
  std::optional<std::string> managed_policy_sha256;
  std::optional<std::string> user_policy_sha256;
  std::string operation;  // the enforcement adapter id
  RiskClass risk_class = RiskClass::kUnclassified;
  std::string public_session;
  std::string transport_session;
  base::json::Value resource;  // the exact resource, as the caller describes it
  std::string human_summary;
  std::uint64_t expires_unix_ms = 0;
  std::string digest;  // digest_request of the fields above

  // The fourteen members (not the digest).
  base::json::Value to_json() const;
};

// SHA-256 (64 lowercase hex digits) over the canonical JSON of the request: compact, members in
// ascending byte order at every level, non-ASCII as UTF-8.
std::string digest_request(const ConsentRequest& request);
// The same over {"adapter_id": adapter id, "resource": resource}.
std::string digest_resource(std::string_view adapter_id, const base::json::Value& resource);

enum class ProviderOutcome { kApproved, kDeclined, kCanceled };

struct ProviderDecision {
  std::string request_digest;  // must echo the digest of the request answered
  ProviderOutcome outcome = ProviderOutcome::kDeclined;
};

// The host's way of asking a person. `confirm` receives the whole request (digest included),
// must show the human summary and the exact resource, and must answer before the request
// expires, after which nobody waits for it (its task is cancelled and its answer dropped).
class ProtectedConsentProvider {
 public:
  virtual ~ProtectedConsentProvider() = default;
  // Copied unchanged onto every grant the provider approves.
  virtual std::string identity() const = 0;
  // A decision, or a failure text.
  virtual async::Task<std::expected<ProviderDecision, std::string>> confirm(
      ConsentRequest request) = 0;
};

// What an approval yields. Copies share the revoked flag.
struct ProtectedGrant {
  std::string request_digest;
  std::string provider_identity;
  std::shared_ptr<std::atomic<bool>> revoked = std::make_shared<std::atomic<bool>>(false);
  std::string grant_id;  // fresh version-4 UUID

  void revoke() const { revoked->store(true, std::memory_order_release); }
  bool is_revoked() const { return revoked->load(std::memory_order_acquire); }
};

// One cached grant for one exact resource.
struct ResourceGrant {
  std::string adapter_id;
  std::string resource_digest;
  ProtectedGrant grant;
  std::optional<std::string> managed_policy_digest;
  std::optional<std::string> user_policy_digest;
  std::int64_t issued_at_ms = 0;  // monotonic
  std::int64_t last_used_at_ms = 0;
  Duration idle_lifetime;
  Duration maximum_lifetime;
  PermissionMode mode = PermissionMode::kStandard;
};

struct ResourceGrantKey {
  std::string runtime_scope_key;
  std::string runtime_session_key;
  std::string transport_session;
  std::string adapter_id;
  std::string resource_digest;
  friend auto operator<=>(const ResourceGrantKey&, const ResourceGrantKey&) = default;
};

// The sessions a consent names: the context's, else the caller's fallback, else
// "compatibility"; the transport session falls back to the public one.
std::pair<std::string, std::string> consent_sessions(const EffectiveAuthorizationContext& context,
                                                     const std::optional<std::string>& fallback);

ResourceGrantKey resource_grant_key(const EffectiveAuthorizationContext& context,
                                    const std::optional<std::string>& fallback_session,
                                    std::string_view adapter_id, std::string_view resource_digest);

class ApprovalBroker {
 public:
  // `provider` may be empty (every request is then refused). The clock and the sleeper must
  // outlive the broker and every approval in flight.
  ApprovalBroker(std::string daemon_instance, std::uint64_t first_generation,
                 std::shared_ptr<ProtectedConsentProvider> provider,
                 const base::Clock& clock = base::real_clock(),
                 async::AsyncSleeper& sleeper = async::real_async_sleeper());

  ConsentRequest request_bound(PermissionMode mode, std::string operation, RiskClass risk_class,
                               std::string public_session, std::string transport_session,
                               base::json::Value resource, std::string human_summary,
                               std::optional<std::string> managed_digest,
                               std::optional<std::string> user_digest);

  // Asks the provider and waits at most until the request expires.
  async::Task<std::expected<ProtectedGrant, ConsentError>> approve(ConsentRequest request);

  // Milliseconds left before the request expires; nothing once it has.
  std::optional<std::uint64_t> remaining(const ConsentRequest& request) const;

  const base::Clock& clock() const { return clock_; }

 private:
  const std::string daemon_instance_;
  std::atomic<std::uint64_t> generation_;
  const std::shared_ptr<ProtectedConsentProvider> provider_;
  const base::Clock& clock_;
  async::AsyncSleeper& sleeper_;
};

// What `authorize` is asked about: one exact resource under one adapter.
struct ProtectedResourceRequest {
  Duration idle_lifetime;     // of the grant, if one is issued
  Duration maximum_lifetime;  // of the grant, if one is issued
  base::json::Value resource;
  std::string adapter_id;
  std::string human_summary;
  std::optional<std::string> fallback_session;
  RiskClass risk_class = RiskClass::kUnclassified;
};

// Admitted: with the grant that covers the call, or without one when none is needed.
using Admission = std::optional<ResourceGrant>;

class ProtectedResourceGrants {
 public:
  explicit ProtectedResourceGrants(std::shared_ptr<ApprovalBroker> broker);
  // Revokes every stored grant.
  ~ProtectedResourceGrants();
  ProtectedResourceGrants(const ProtectedResourceGrants&) = delete;
  ProtectedResourceGrants& operator=(const ProtectedResourceGrants&) = delete;

  // Whether the call may touch the resource under `context`. Waits for the issue lock and the
  // provider without blocking a thread; at most one confirmation is outstanding per table, and
  // concurrent calls for one resource lead to one confirmation. The table must outlive the task.
  async::Task<std::expected<Admission, ConsentError>> authorize(ProtectedResourceRequest request,
                                                                SharedContext context);

  // A copy of the usable grant under `key`; a stale one is removed and revoked.
  std::optional<ResourceGrant> lookup(const ResourceGrantKey& key,
                                      const EffectiveAuthorizationContext& context);

  // Removes and revokes the grant for the resource; the removed grant.
  std::optional<ProtectedGrant> revoke_resource(const EffectiveAuthorizationContext& context,
                                                const std::optional<std::string>& fallback_session,
                                                std::string_view adapter_id,
                                                const base::json::Value& resource);

 private:
  async::Task<std::expected<Admission, ConsentError>> request_grant(
      ProtectedResourceRequest request, SharedContext context, ResourceGrantKey key,
      std::string resource_digest);

  const std::shared_ptr<ApprovalBroker> broker_;
  async::AsyncMutex issue_lock_;  // taken before `mutex_`, never under it
  std::mutex mutex_;
  std::map<ResourceGrantKey, ResourceGrant> grants_;
};

}  // namespace qor::core::consent
