// Request-bound consent: canonical request digests, the broker's approval with its deadline, and
// the grant table with its per-adapter rules, its cache and its issue lock.
#include "driver/core/policy/consent.h"

#include <limits>
#include <utility>

#include "base/crypto.h"
#include "driver/core/async/timeout.h"
#include "driver/core/call_args.h"
#include "driver/core/policy/adapters.h"

namespace qor::core::consent {

namespace {

using authorization::StandardModeRule;
using Code = ConsentError::Code;

// The result converts to both `std::expected` types used below, so `approve` and `authorize` can
// refuse with the same call.
std::unexpected<ConsentError> refuse(Code code, std::string detail = {}) {
  return std::unexpected(ConsentError{code, std::move(detail)});
}

// An absent digest becomes JSON null and an empty one stays an empty string, so the two cases give
// different request digests.
base::json::Value optional_text(const std::optional<std::string>& text) {
  return text ? base::json::Value(*text) : base::json::Value(nullptr);
}

// Keeps the provider alive for as long as its answer is awaited, even past the broker.
async::Task<std::expected<ProviderDecision, std::string>> ask(
    std::shared_ptr<ProtectedConsentProvider> provider, ConsentRequest request) {
  // Both parameters are taken by value and so live in the coroutine frame, which is what keeps the
  // provider and the request valid across the suspension.
  co_return co_await provider->confirm(std::move(request));
}

}  // namespace

// Only the provider and manifest cases append `detail`; the other texts ignore it.
std::string ConsentError::to_string() const {
  switch (code) {
    case Code::kNoProvider:
      return "no request-bound confirmation provider is available";
    case Code::kDeclined:
      return "confirmation was declined";
    case Code::kCanceled:
      return "confirmation was canceled";
    case Code::kProviderFailed:
      return "confirmation provider failed: " + detail;
    case Code::kDigestMismatch:
      return "confirmation response did not match the exact request digest";
    case Code::kExpired:
      return "confirmation expired before activation";
    case Code::kOutsideManifest:
      return "protected resource is outside the capability manifest: " + detail;
  }
  // Reached only when `code` holds a value outside the enumerators, since each of them returns
  // above.
  return "unknown consent error";
}

// This is the input of `digest_request`, so a field added to the struct but not here would not be
// covered by the digest. The digest itself is left out because it is computed from this form.
base::json::Value ConsentRequest::to_json() const {
  return base::json::Value{
      {"schema", schema},
      {"nonce", nonce},
      {"generation", generation},
      {"daemon_instance", daemon_instance},
      {"permission_mode", std::string(authorization::permission_mode_name(permission_mode))},
      {"managed_policy_sha256", optional_text(managed_policy_sha256)},
      {"user_policy_sha256", optional_text(user_policy_sha256)},
      {"operation", operation},
      {"risk_class", std::string(authorization::risk_class_name(risk_class))},
      {"public_session", public_session},
      {"transport_session", transport_session},
      {"resource", resource},
      {"human_summary", human_summary},
      {"expires_unix_ms", expires_unix_ms},
  };
}

std::string digest_request(const ConsentRequest& request) {
  return base::sha256_hex(base::json::write(request.to_json()));
}

// The adapter id is part of the hashed form, so one resource under two adapters yields two digests
// and a grant for one doesn't match the other.
std::string digest_resource(std::string_view adapter_id, const base::json::Value& resource) {
  const base::json::Value form{{"adapter_id", std::string(adapter_id)}, {"resource", resource}};
  return base::sha256_hex(base::json::write(form));
}

// With no sessions in the context and a fallback of "s1" the result is ("s1", "s1"); with no
// fallback either, both are "compatibility". A transport session in the context is kept even when
// the public one comes from the fallback.
std::pair<std::string, std::string> consent_sessions(const EffectiveAuthorizationContext& context,
                                                     const std::optional<std::string>& fallback) {
  std::string public_session = context.public_session ? *context.public_session
                               : fallback             ? *fallback
                                                      : std::string("compatibility");
  // Copies the public session, so this has to happen before the return statement moves it away.
  std::string transport_session =
      context.transport_session ? *context.transport_session : public_session;
  return {std::move(public_session), std::move(transport_session)};
}

// Storing and revoking both build their key here, so they agree on the session fallback. The
// policy digests and the mode are not part of the key; `lookup` compares them on the entry
// instead.
ResourceGrantKey resource_grant_key(const EffectiveAuthorizationContext& context,
                                    const std::optional<std::string>& fallback_session,
                                    std::string_view adapter_id, std::string_view resource_digest) {
  auto [public_session, transport_session] = consent_sessions(context, fallback_session);
  return ResourceGrantKey{context.runtime_scope_key(), context.runtime_session_key(public_session),
                          std::move(transport_session), std::string(adapter_id),
                          std::string(resource_digest)};
}

ApprovalBroker::ApprovalBroker(std::string daemon_instance, std::uint64_t first_generation,
                               std::shared_ptr<ProtectedConsentProvider> provider,
                               const base::Clock& clock, async::AsyncSleeper& sleeper)
    : daemon_instance_(std::move(daemon_instance)),
      generation_(first_generation),
      provider_(std::move(provider)),
      clock_(clock),
      sleeper_(sleeper) {}

// Only builds and seals the request; nobody is asked until `approve` gets it.
ConsentRequest ApprovalBroker::request_bound(PermissionMode mode, std::string operation,
                                             RiskClass risk_class, std::string public_session,
                                             std::string transport_session,
                                             base::json::Value resource, std::string human_summary,
                                             std::optional<std::string> managed_digest,
                                             std::optional<std::string> user_digest) {
  const std::uint64_t now = session_authorization::now_unix_ms(clock_);
  ConsentRequest request;
  // Tests against the maximum before adding, because an unsigned sum that wrapped would give a
  // deadline in the past. A clock at 1,000,000 gives 1,120,000; one within 120,000 of the maximum
  // gives the maximum.
  request.expires_unix_ms = now > std::numeric_limits<std::uint64_t>::max() - kRequestLifetimeMs
                                ? std::numeric_limits<std::uint64_t>::max()
                                : now + kRequestLifetimeMs;
  // The fresh nonce makes two requests for the same resource differ in digest, so an answer to one
  // can't be matched to the other.
  request.nonce = base::uuid_v4();
  // `fetch_add` returns the value before the increment, so the first request carries
  // `first_generation` itself, and concurrent callers get different numbers.
  request.generation = generation_.fetch_add(1);
  request.daemon_instance = daemon_instance_;
  request.permission_mode = mode;
  request.managed_policy_sha256 = std::move(managed_digest);
  request.user_policy_sha256 = std::move(user_digest);
  request.operation = std::move(operation);
  request.risk_class = risk_class;
  request.public_session = std::move(public_session);
  request.transport_session = std::move(transport_session);
  request.resource = std::move(resource);
  request.human_summary = std::move(human_summary);
  // Must stay the last assignment: a field changed after it would make `approve` refuse the
  // request with a digest mismatch.
  request.digest = digest_request(request);
  return request;
}

// A deadline equal to the current time counts as expired, so a returned value is at least 1. With
// a deadline of 5000, a clock at 4999 gives 1 and a clock at 5000 gives nothing.
std::optional<std::uint64_t> ApprovalBroker::remaining(const ConsentRequest& request) const {
  const std::uint64_t now = session_authorization::now_unix_ms(clock_);
  if (request.expires_unix_ms <= now) {
    return std::nullopt;
  }
  return request.expires_unix_ms - now;
}

// Checks the request, waits for the provider under the time left, then checks the answer before
// making a grant. Each failure returns its own error code, and no grant exists until the last
// check has passed.
async::Task<std::expected<ProtectedGrant, ConsentError>> ApprovalBroker::approve(
    ConsentRequest request) {
  if (!provider_) {
    co_return refuse(Code::kNoProvider);
  }
  if (request.expires_unix_ms < session_authorization::now_unix_ms(clock_)) {
    co_return refuse(Code::kExpired);
  }
  // Recomputes the digest from the fields, so a request altered since `request_bound` is refused
  // before the provider sees it.
  if (digest_request(request) != request.digest) {
    co_return refuse(Code::kDigestMismatch);
  }
  const std::optional<std::uint64_t> limit = remaining(request);
  if (!limit) {
    co_return refuse(Code::kExpired);
  }
  // The digest and the deadline are copied out here because `request` is moved into the provider
  // call below, yet both are needed to judge the answer.
  const std::string digest = request.digest;
  const std::uint64_t expires = request.expires_unix_ms;
  auto answer = co_await async::with_timeout(ask(provider_, std::move(request)), sleeper_, *limit);
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the provider's own failure text.
  if (!answer) {
    co_return refuse(Code::kProviderFailed, "request timed out");
  }
  if (!*answer) {
    co_return refuse(Code::kProviderFailed, answer->error());
  }
  const ProviderDecision& decision = **answer;
  // Compared before the outcome is read, so even a decline that names another request is reported
  // as a mismatch.
  if (decision.request_digest != digest) {
    co_return refuse(Code::kDigestMismatch);
  }
  if (decision.outcome == ProviderOutcome::kCanceled) {
    co_return refuse(Code::kCanceled);
  }
  if (decision.outcome == ProviderOutcome::kDeclined) {
    co_return refuse(Code::kDeclined);
  }
  // The wait was bounded through the sleeper, while the deadline is wall-clock time, so the clock
  // is read again after the answer arrives.
  if (expires < session_authorization::now_unix_ms(clock_)) {
    co_return refuse(Code::kExpired);
  }
  ProtectedGrant grant;
  grant.request_digest = digest;
  grant.provider_identity = provider_->identity();
  grant.grant_id = base::uuid_v4();
  co_return grant;
}

ProtectedResourceGrants::ProtectedResourceGrants(std::shared_ptr<ApprovalBroker> broker)
    : broker_(std::move(broker)) {}

// Callers may still hold copies from earlier admissions; these share the revoked flag, so they see
// the revocation after the table is gone.
ProtectedResourceGrants::~ProtectedResourceGrants() {
  std::lock_guard lock(mutex_);
  for (const auto& [key, grant] : grants_) {
    grant.grant.revoke();
  }
}

// Settles what it can from the adapter's rule, the mode and the manifest, and turns to
// `request_grant` only for the grant verdict. An empty `Admission` means admitted without a grant,
// which differs from a refusal.
async::Task<std::expected<Admission, ConsentError>> ProtectedResourceGrants::authorize(
    ProtectedResourceRequest request, SharedContext context) {
  const auto* adapter = authorization::find_enforcement_adapter(request.adapter_id);
  if (adapter == nullptr) {
    co_return refuse(Code::kProviderFailed,
                     "protected resource adapter '" + request.adapter_id + "' is not registered");
  }
  // A manifest in the context is applied in every mode and ahead of the shortcut below, so a
  // resource outside it is refused whatever the adapter's rule says.
  if (context->manifest) {
    auto inside =
        context->manifest->authorize_protected_resource(request.adapter_id, request.resource);
    if (!inside) {
      co_return refuse(Code::kOutsideManifest, inside.error());
    }
  }
  const PermissionMode mode = context->mode;
  // Returns before the rule switch, so a `process_control` resource with a true `driver_owned`
  // member is admitted in standard mode without a grant.
  if (request.adapter_id == "process_control" && mode == PermissionMode::kStandard &&
      call_args::is_true(call_args::member(request.resource, "driver_owned"))) {
    co_return Admission();
  }

  enum class Verdict { kAdmitted, kManifestRequired, kDenied, kGrant };
  // Starting from denied means a rule value that matches no case is refused.
  Verdict verdict = Verdict::kDenied;
  switch (adapter->standard_mode_rule) {
    case StandardModeRule::kBuiltInStandard:
      verdict = mode == PermissionMode::kBounded ? Verdict::kManifestRequired : Verdict::kAdmitted;
      break;
    // The one rule that can lead to a confirmation, and only in standard mode. Bounded mode relies
    // on the manifest instead, and the remaining mode is admitted directly.
    case StandardModeRule::kExplicitStandardGrant:
      verdict = mode == PermissionMode::kStandard  ? Verdict::kGrant
                : mode == PermissionMode::kBounded ? Verdict::kManifestRequired
                                                   : Verdict::kAdmitted;
      break;
    case StandardModeRule::kDriverOwnershipInStandard:
      verdict = mode == PermissionMode::kStandard  ? Verdict::kDenied
                : mode == PermissionMode::kBounded ? Verdict::kManifestRequired
                                                   : Verdict::kAdmitted;
      break;
    case StandardModeRule::kUnrestrictedOnly:
      // Bounded mode is denied here even when a manifest covers the resource.
      verdict = mode == PermissionMode::kUnrestricted ? Verdict::kAdmitted : Verdict::kDenied;
      break;
    case StandardModeRule::kNeverAgentControllable:
      verdict = Verdict::kDenied;
      break;
  }
  switch (verdict) {
    case Verdict::kAdmitted:
      co_return Admission();
    case Verdict::kManifestRequired:
      // Presence is enough at this point, because a manifest that rejected the resource has
      // already ended the call above.
      if (context->manifest) {
        co_return Admission();
      }
      co_return refuse(Code::kOutsideManifest, "bounded mode has no approved capability manifest");
    case Verdict::kDenied:
      co_return refuse(Code::kProviderFailed,
                       "adapter '" + request.adapter_id + "' is denied in " +
                           std::string(authorization::permission_mode_name(mode)) + " mode");
    case Verdict::kGrant:
      break;
  }

  // The digest and the key read `request` and `context`, so both must be complete before the call
  // below moves those away.
  std::string resource_digest = digest_resource(request.adapter_id, request.resource);
  ResourceGrantKey key =
      resource_grant_key(*context, request.fallback_session, request.adapter_id, resource_digest);
  co_return co_await request_grant(std::move(request), std::move(context), std::move(key),
                                   std::move(resource_digest));
}

async::Task<std::expected<Admission, ConsentError>> ProtectedResourceGrants::request_grant(
    ProtectedResourceRequest request, SharedContext context, ResourceGrantKey key,
    std::string resource_digest) {
  // Tried without the issue lock, so a call with a usable grant doesn't wait behind a confirmation
  // pending for another resource.
  if (auto cached = lookup(key, *context)) {
    co_return Admission(std::move(*cached));
  }
  // Held until this coroutine finishes, across the provider's answer too, which is what limits the
  // table to one open confirmation. `mutex_` is taken only for short sections without a
  // suspension, since a `std::mutex` must be unlocked by the thread that locked it.
  async::LockGuard issuing = co_await issue_lock_.lock();
  // Whoever held the lock before may have obtained the grant this call needs.
  if (auto cached = lookup(key, *context)) {
    co_return Admission(std::move(*cached));
  }
  auto [public_session, transport_session] = consent_sessions(*context, request.fallback_session);
  ConsentRequest consent = broker_->request_bound(
      context->mode, request.adapter_id, request.risk_class, std::move(public_session),
      std::move(transport_session), std::move(request.resource), std::move(request.human_summary),
      context->managed_policy_digest, context->user_policy_digest);
  auto approved = co_await broker_->approve(std::move(consent));
  // A refusal is not stored, so the next call for the same resource asks again.
  if (!approved) {
    co_return std::unexpected(approved.error());
  }
  // Read after the approval, so the time spent waiting for the answer doesn't count against the
  // grant's lifetimes. Both lifetimes run on the monotonic clock, unlike the request's deadline.
  const std::int64_t now = broker_->clock().monotonic_ms();
  ResourceGrant grant{request.adapter_id,
                      std::move(resource_digest),
                      std::move(*approved),
                      context->managed_policy_digest,
                      context->user_policy_digest,
                      now,
                      now,
                      request.idle_lifetime,
                      request.maximum_lifetime,
                      context->mode};
  {
    std::lock_guard lock(mutex_);
    // Stores a copy; the caller's copy shares its revoked flag, so a later revocation through the
    // table reaches both.
    grants_.insert_or_assign(std::move(key), grant);
  }
  co_return Admission(std::move(grant));
}

std::optional<ResourceGrant> ProtectedResourceGrants::lookup(
    const ResourceGrantKey& key, const EffectiveAuthorizationContext& context) {
  const std::int64_t now = broker_->clock().monotonic_ms();
  std::lock_guard lock(mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) {
    return std::nullopt;
  }
  ResourceGrant& entry = it->second;
  // Both comparisons are strict, so a grant whose elapsed time equals its lifetime is already
  // stale. A change of mode or of either policy digest also ends it, even within its lifetimes.
  const bool usable = !entry.grant.is_revoked() &&
                      elapsed_between(entry.last_used_at_ms, now) < entry.idle_lifetime &&
                      elapsed_between(entry.issued_at_ms, now) < entry.maximum_lifetime &&
                      entry.mode == context.mode &&
                      entry.managed_policy_digest == context.managed_policy_digest &&
                      entry.user_policy_digest == context.user_policy_digest;
  if (!usable) {
    // Erasing alone would leave copies handed out earlier looking valid; setting the shared flag
    // first ends those as well.
    entry.grant.revoke();
    grants_.erase(it);
    return std::nullopt;
  }
  // Each hit restarts the idle period but leaves `issued_at_ms` alone, so frequent use can't carry
  // a grant past `maximum_lifetime`.
  entry.last_used_at_ms = now;
  return entry;
}

// The context, fallback session, adapter and resource must match those given to `authorize`, or
// the key differs and nothing is found. A second call for the same grant returns nothing.
std::optional<ProtectedGrant> ProtectedResourceGrants::revoke_resource(
    const EffectiveAuthorizationContext& context,
    const std::optional<std::string>& fallback_session, std::string_view adapter_id,
    const base::json::Value& resource) {
  const ResourceGrantKey key = resource_grant_key(context, fallback_session, adapter_id,
                                                  digest_resource(adapter_id, resource));
  std::lock_guard lock(mutex_);
  // `extract` takes the entry out of the map but keeps it alive in the node, so it can still be
  // revoked and returned.
  auto node = grants_.extract(key);
  if (node.empty()) {
    return std::nullopt;
  }
  node.mapped().grant.revoke();
  return node.mapped().grant;
}

}  // namespace qor::core::consent
