// The session authorization registry on a fake clock: the binding checks in their order, the
// lifetimes against their ceilings (to the nanosecond), resolving, expiry, revocation and the
// commit of one dispatch.
#include "driver/core/policy/session_authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "driver/core/policy/manifest.h"
#include "testing/test_certs.h"

namespace qor::core::session_authorization {
namespace {

using E = SessionAuthorizationError;
using Mode = PermissionMode;

// Most tests build a registry from open_config on the fixture's fake clock, take a lease and a
// connection from trusted_in_process_binding, bind a request and then resolve, commit or revoke
// what came out. Time moves only when a test moves the clock, and a context already held reads
// that same clock, so a limit can be met to the millisecond. A few tests fill an
// EffectiveAuthorizationContext by hand instead, to look at one check without the registry. The
// constant is in milliseconds, the unit the clock is advanced in.
constexpr std::int64_t kSecond = 1000;

// Goes through a real file because the loader takes a path. A failed load is recorded as a test
// failure and yields null, so the caller carries on with a request that has no manifest.
std::shared_ptr<const SessionManifest> load_manifest_text(fixtures::TempDir& dir,
                                                          const base::Clock& clock,
                                                          std::string_view text) {
  dir.write("manifest.yaml", text);
  auto manifest = session_manifest::load_manifest((dir.path() / "manifest.yaml").string(), clock);
  EXPECT_TRUE(manifest) << manifest.error();
  return manifest.value_or(nullptr);
}

// The widest configuration the tests use: the three modes allowed, the unrestricted risk accepted
// and delegation on. A test narrows the one setting it is about, so a refusal can be traced to
// that setting.
RegistryConfig open_config() {
  RegistryConfig config;
  config.user_policy_digest = "user-digest";
  config.managed_policy_digest = std::nullopt;
  config.session_lifetime_ceiling = Duration::seconds(3600);
  config.idle_lifetime_ceiling = Duration::seconds(600);
  config.allowed_modes = {Mode::kStandard, Mode::kBounded, Mode::kUnrestricted};
  config.unrestricted_risk_accepted = true;
  config.delegation_enabled = true;
  return config;
}

// Both lifetimes sit exactly on the ceilings of open_config, 3600 s and 600 s, so the default
// request also shows that a ceiling is inclusive. The values are positional and must follow the
// field order of DelegatedSessionRequest.
DelegatedSessionRequest request(std::string public_session = "work",
                                std::string transport_session = "direct-1") {
  return {std::move(public_session),
          std::move(transport_session),
          Duration::seconds(3600),
          Duration::seconds(600),
          nullptr,
          Mode::kStandard};
}

class RegistryTest : public ::testing::Test {
 protected:
  // Wall time first, then monotonic time, both in milliseconds. They are far apart, so an expected
  // value shows which of the two a deadline was built from. Each test gets a new fixture and so
  // starts from these readings.
  base::FakeClock clock_{1'700'000'000'000, 50'000};
  fixtures::TempDir dir_;
};

// A row with one defect shows that its check exists; a row with two defects pins the order,
// because the error of the earlier check must win. Swapping two checks in the registry would
// therefore fail a row here even though the request is still refused.
TEST_F(RegistryTest, BindingChecksRunInTheirOrder) {
  struct Case {
    const char* what;
    // Runs before the registry is constructed from the configuration.
    std::function<void(RegistryConfig&)> configure;
    // Runs after the lease and connection were handed out, so it can make them disagree with the
    // registry that issued them.
    std::function<void(DelegatedSessionRequest&, TrustedHostLease&, ActionConnection&)> change;
    // Empty when the bind has to succeed.
    std::optional<E> expected;
  };
  const auto none = [](RegistryConfig&) {};
  const auto same = [](DelegatedSessionRequest&, TrustedHostLease&, ActionConnection&) {};
  const Duration one_ns = Duration::nanos(1);
  const std::vector<Case> cases = {
      {"everything in order", none, same, std::nullopt},
      {"delegation off (before the generation)",
       [](RegistryConfig& c) { c.delegation_enabled = false; },
       [](auto&, TrustedHostLease& l, auto&) { l.generation = DaemonGeneration::random(); },
       E::kDelegationDisabled},
      {"lease of another generation", none,
       [](auto&, TrustedHostLease& l, auto&) { l.generation = DaemonGeneration::random(); },
       E::kOtherGeneration},
      {"connection of another generation", none,
       [](auto&, auto&, ActionConnection& c) { c.generation = DaemonGeneration::random(); },
       E::kOtherGeneration},
      {"connection of another host", none,
       [](auto&, auto&, ActionConnection& c) { c.host_id = HostId::random(); },
       E::kConnectionNotOwned},
      {"mode outside the ceiling", [](RegistryConfig& c) { c.allowed_modes = {Mode::kBounded}; },
       same, E::kModeOutsideCeiling},
      {"no allowed mode at all", [](RegistryConfig& c) { c.allowed_modes.clear(); }, same,
       E::kModeOutsideCeiling},
      {"unrestricted allowed but not accepted",
       [](RegistryConfig& c) { c.unrestricted_risk_accepted = false; },
       [](DelegatedSessionRequest& r, auto&, auto&) { r.mode = Mode::kUnrestricted; },
       E::kUnrestrictedNotAccepted},
      {"unrestricted neither allowed nor accepted",
       [](RegistryConfig& c) {
         // Both mode checks would refuse this request. The expected error shows that the allowed
         // modes are looked at before the acceptance of the risk.
         c.unrestricted_risk_accepted = false;
         c.allowed_modes = {Mode::kStandard};
       },
       [](DelegatedSessionRequest& r, auto&, auto&) { r.mode = Mode::kUnrestricted; },
       E::kModeOutsideCeiling},
      {"session lifetime zero", none,
       [](DelegatedSessionRequest& r, auto&, auto&) { r.session_lifetime = Duration(); },
       E::kInvalidLifetimes},
      {"idle lifetime zero", none,
       [](DelegatedSessionRequest& r, auto&, auto&) { r.idle_lifetime = Duration(); },
       E::kInvalidLifetimes},
      {"session lifetime one nanosecond above its ceiling", none,
       [one_ns](DelegatedSessionRequest& r, auto&, auto&) {
         // One nanosecond over must be refused, which a comparison in whole milliseconds or
         // seconds would miss.
         r.session_lifetime = Duration::seconds(3600).saturating_add(one_ns);
       },
       E::kInvalidLifetimes},
      {"idle lifetime one nanosecond above its ceiling", none,
       [one_ns](DelegatedSessionRequest& r, auto&, auto&) {
         r.idle_lifetime = Duration::seconds(600).saturating_add(one_ns);
       },
       E::kInvalidLifetimes},
      {"idle lifetime equal to the session lifetime", none,
       [](DelegatedSessionRequest& r, auto&, auto&) {
         // Only the session lifetime is lowered, to the 600 s the request already has as its idle
         // lifetime; equality is accepted.
         r.session_lifetime = Duration::seconds(600);
       },
       std::nullopt},
      {"idle lifetime one nanosecond above the session lifetime", none,
       [one_ns](DelegatedSessionRequest& r, auto&, auto&) {
         // Both values are far below their ceilings, so only the comparison of the two with each
         // other can refuse them.
         r.session_lifetime = Duration::seconds(300);
         r.idle_lifetime = Duration::seconds(300).saturating_add(one_ns);
       },
       E::kInvalidLifetimes},
      {"no session ceiling", [](RegistryConfig& c) { c.session_lifetime_ceiling.reset(); }, same,
       E::kInvalidLifetimes},
      {"no idle ceiling", [](RegistryConfig& c) { c.idle_lifetime_ceiling.reset(); }, same,
       E::kInvalidLifetimes},
      {"bounded without a manifest", none,
       [](DelegatedSessionRequest& r, auto&, auto&) { r.mode = Mode::kBounded; },
       E::kManifestRequired},
      {"bounded without a manifest and with bad lifetimes", none,
       [](DelegatedSessionRequest& r, auto&, auto&) {
         // The manifest is missing as well, but the lifetimes are checked first and give the
         // error.
         r.mode = Mode::kBounded;
         r.idle_lifetime = Duration();
       },
       E::kInvalidLifetimes},
  };
  // A registry of its own for each row keeps a successful bind from turning up as a name conflict
  // in a later row.
  for (const Case& c : cases) {
    RegistryConfig config = open_config();
    c.configure(config);
    SessionAuthorizationRegistry registry(config, clock_);
    auto [lease, connection] = registry.trusted_in_process_binding();
    DelegatedSessionRequest req = request();
    c.change(req, lease, connection);
    auto bound = registry.bind_delegated_session(lease, connection, std::move(req));
    if (c.expected) {
      // Stops the test on an unexpected success, since the next line reads an error that would not
      // be there.
      ASSERT_FALSE(bound) << c.what;
      EXPECT_EQ(bound.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(bound) << c.what << ": " << error_text(bound.error());
    }
  }
}

// A bounded session needs more than some manifest: the first text has neither expires_after nor
// idle_timeout and is refused, the second adds both and is accepted.
TEST_F(RegistryTest, AManifestMustSuitTheRequestedMode) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, connection] = registry.trusted_in_process_binding();
  DelegatedSessionRequest req = request();
  req.mode = Mode::kBounded;
  req.manifest = load_manifest_text(dir_, clock_, "version: 3\nallow: {tools: [click]}\n");
  // The refused request leaves nothing behind: the same connection and the same session names are
  // bound successfully below.
  EXPECT_EQ(registry.bind_delegated_session(lease, connection, std::move(req)).error(),
            E::kManifestInvalidForMode);

  req = request();
  req.mode = Mode::kBounded;
  req.manifest = load_manifest_text(
      dir_, clock_, "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n");
  EXPECT_TRUE(registry.bind_delegated_session(lease, connection, std::move(req)));
  auto context = registry.resolve_delegated(connection, "work", "direct-1");
  ASSERT_TRUE(context);
  EXPECT_EQ((*context)->mode, Mode::kBounded);
  EXPECT_NE((*context)->manifest, nullptr);
}

TEST_F(RegistryTest, TheBoundContextCarriesTheRequestAndTheRegistrysDigests) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, connection] = registry.trusted_in_process_binding();
  ASSERT_TRUE(registry.bind_delegated_session(lease, connection, request()));
  auto context = registry.resolve_delegated(connection, "work", "direct-1").value();
  // Built from the wall clock: 1,700,000,000,000 plus 3600 s in milliseconds.
  EXPECT_EQ(context->expires_at_unix_ms, 1'700'000'000'000u + 3'600'000u);
  // Built from the monotonic clock: 50,000 + 3,600,000 = 3,650,000. This is the reading that a
  // later clock value is held against.
  EXPECT_EQ(context->session_deadline_ms, 50'000 + 3'600'000);
  EXPECT_EQ(context->idle_lifetime, Duration::seconds(600));
  EXPECT_EQ(context->user_policy_digest, "user-digest");
  EXPECT_EQ(context->managed_policy_digest, std::nullopt);
  EXPECT_TRUE(context->delegated);
  EXPECT_EQ(context->host_id, lease.host_id);
  EXPECT_EQ(context->runtime_scope_id, registry.generation());
  EXPECT_FALSE(context->is_expired());
}

// Adding a huge lifetime to the current time must stop at the largest value of the type. If the
// sum wrapped, the deadline would lie in the past and the session would be expired at birth.
TEST_F(RegistryTest, TheLargestLifetimesSaturate) {
  RegistryConfig config = open_config();
  config.session_lifetime_ceiling = Duration::max();
  config.idle_lifetime_ceiling = Duration::max();
  SessionAuthorizationRegistry registry(config, clock_);
  auto [lease, connection] = registry.trusted_in_process_binding();
  DelegatedSessionRequest req = request();
  // The ceilings have to be raised to the maximum as well, or the bind would end in
  // kInvalidLifetimes before any sum is made.
  req.session_lifetime = Duration::seconds(std::numeric_limits<std::uint64_t>::max());
  req.idle_lifetime = req.session_lifetime;
  ASSERT_TRUE(registry.bind_delegated_session(lease, connection, std::move(req)));
  auto context = registry.resolve_delegated(connection, "work", "direct-1").value();
  EXPECT_EQ(context->expires_at_unix_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(context->session_deadline_ms, std::numeric_limits<std::int64_t>::max());
  // Half the range keeps the fake clock's own readings from overflowing while still being an
  // enormous idle gap.
  clock_.advance(std::numeric_limits<std::int64_t>::max() / 2);
  EXPECT_FALSE(context->is_expired());
  EXPECT_TRUE(context->commit_authorized_dispatch());
}

TEST_F(RegistryTest, ASessionNameIsFreeOnlyOnceItsContextLeftTheTable) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, first] = registry.trusted_in_process_binding();
  ASSERT_TRUE(registry.bind_delegated_session(lease, first, request("work", "direct-1")));
  auto first_context = registry.resolve_delegated(first, "work", "direct-1").value();

  // Both names are new, so the refusal comes from the connection, which can hold one context at a
  // time.
  EXPECT_EQ(registry.bind_delegated_session(lease, first, request("other", "direct-9")).error(),
            E::kConnectionAlreadyBound);
  // Made by hand with a new authority id but the registry's generation and the lease's host, so it
  // passes the ownership checks and gets as far as the name checks.
  ActionConnection second{ConnectionAuthorityId::random(), registry.generation(), lease.host_id};
  // Either name alone is enough for a conflict: here the public name is taken, in the next bind
  // the transport name.
  EXPECT_EQ(registry.bind_delegated_session(lease, second, request("work", "direct-2")).error(),
            E::kSessionAlreadyBound);
  EXPECT_EQ(registry.bind_delegated_session(lease, second, request("other", "direct-1")).error(),
            E::kSessionAlreadyBound);
  // A public name equal to another context's transport name is no conflict.
  ActionConnection third{ConnectionAuthorityId::random(), registry.generation(), lease.host_id};
  EXPECT_TRUE(registry.bind_delegated_session(lease, third, request("direct-1", "work")));
  EXPECT_EQ(registry.revoke_connection(third), true);

  clock_.advance(600 * kSecond);  // the first context's idle lifetime passes
  // Binding clears out the expired context by itself, without a resolve in between, and that frees
  // both names. It also sets the revoked flag, so whoever still holds the old context sees that it
  // is over.
  EXPECT_TRUE(registry.bind_delegated_session(lease, second, request("work", "direct-2")));
  EXPECT_TRUE(first_context->is_revoked());
}

TEST_F(RegistryTest, ResolvingChecksTheNamesAndReportsAnExpiryOnce) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, connection] = registry.trusted_in_process_binding();
  ASSERT_TRUE(registry.bind_delegated_session(lease, connection, request("work", "direct-1")));
  // The connection alone does not identify the session: the transport name and the public name
  // must each match what was bound.
  EXPECT_EQ(registry.resolve_delegated(connection, "work", "direct-2").error(),
            E::kSessionMismatch);
  EXPECT_EQ(registry.resolve_delegated(connection, "play", "direct-1").error(),
            E::kSessionMismatch);
  // A copy that keeps the authority id and differs only in its generation, so nothing but the
  // generation can cause the refusal.
  ActionConnection foreign = connection;
  foreign.generation = DaemonGeneration::random();
  EXPECT_EQ(registry.resolve_delegated(foreign, "work", "direct-1").error(), E::kOtherGeneration);

  auto context = registry.resolve_delegated(connection, "work", "direct-1").value();
  clock_.advance(600 * kSecond);
  // The first resolve after the expiry reports it and drops the context from the table, so the
  // second finds nothing to report on.
  EXPECT_EQ(registry.resolve_delegated(connection, "work", "direct-1").error(), E::kContextExpired);
  EXPECT_EQ(registry.resolve_delegated(connection, "work", "direct-1").error(), E::kNoLiveContext);
  // Resolving an expired context leaves its revoked flag alone; the idle latch says why.
  EXPECT_FALSE(context->is_revoked());
  EXPECT_TRUE(context->idle_expired->load());
}

// The session lifetime of 2000 s is long enough that the idle lifetime of 600 s runs out first,
// which keeps the two limits apart.
TEST_F(RegistryTest, ExpiryIsLatchedAtTheIdleLifetimeAndTheSessionDeadline) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, connection] = registry.trusted_in_process_binding();
  DelegatedSessionRequest req = request();
  req.session_lifetime = Duration::seconds(2000);
  ASSERT_TRUE(registry.bind_delegated_session(lease, connection, std::move(req)));
  auto context = registry.resolve_delegated(connection, "work", "direct-1").value();

  clock_.advance(600 * kSecond - 1);
  EXPECT_FALSE(context->is_expired());
  EXPECT_TRUE(context->commit_authorized_dispatch());  // renews the idle time
  // Now 1,199,998 ms after the bind. Without the renewal by the commit the idle lifetime would
  // have run out at 600,000 ms.
  clock_.advance(600 * kSecond - 1);
  EXPECT_FALSE(context->is_expired());
  clock_.advance(1);  // exactly one idle lifetime since the commit
  EXPECT_TRUE(context->is_expired());
  // The expiry seen above was recorded, so the answer no longer depends on the clock alone.
  clock_.advance(-10 * kSecond);  // a clock that reads earlier does not revive it
  EXPECT_TRUE(context->is_expired());

  // Has no activity record, so only the deadline can end it. It counts as expired at the deadline
  // itself, 5 ms on, and not just after it.
  EffectiveAuthorizationContext deadline_only;
  deadline_only.clock = &clock_;
  deadline_only.session_deadline_ms = clock_.monotonic_ms() + 5;
  EXPECT_FALSE(deadline_only.is_expired());
  clock_.advance(5);
  EXPECT_TRUE(deadline_only.is_expired());
}

TEST_F(RegistryTest, CommitRefusesWithItsOwnTextsAndRenewsOnlyWithinTheIdleLifetime) {
  EffectiveAuthorizationContext context;
  context.clock = &clock_;
  context.idle_lifetime = Duration::seconds(10);
  // The activity record and the idle latch are shared pointers, so copies of a context work on the
  // same state.
  context.last_activity = std::make_shared<ContextActivity>(clock_.monotonic_ms());
  context.idle_expired = std::make_shared<std::atomic<bool>>(false);
  // One second short of the idle lifetime, so the commit succeeds and moves the last activity to
  // the present.
  clock_.advance(9 * kSecond);
  EXPECT_TRUE(context.commit_authorized_dispatch());
  EXPECT_EQ(context.last_activity->last_ms, clock_.monotonic_ms());

  EffectiveAuthorizationContext revoked = context;  // shares the flags
  // Revoking the copy must stop the original. The activity was renewed a moment ago, so the
  // refusal below can only come from the revocation.
  revoked.revoke();
  EXPECT_TRUE(context.is_revoked());
  EXPECT_EQ(context.commit_authorized_dispatch().error(), "authorization context expired");

  EffectiveAuthorizationContext manifest_bound;
  manifest_bound.clock = &clock_;
  manifest_bound.manifest =
      load_manifest_text(dir_, clock_, "version: 3\nidle_timeout: 90s\nallow: {tools: [click]}\n");
  // One second more than the 90 s the manifest allows since it was loaded. The refusal names the
  // manifest, which tells it from an expired or revoked context.
  clock_.advance(91 * kSecond);
  EXPECT_EQ(manifest_bound.commit_authorized_dispatch().error(),
            "capability manifest idle timeout exceeded");

  // A host's own context without idle bookkeeping never idles out.
  EffectiveAuthorizationContext plain;
  // The lifetime of 1 s has no effect alone: with no activity record there is no starting point to
  // measure the idle time from, even after an hour.
  plain.clock = &clock_;
  plain.idle_lifetime = Duration::seconds(1);
  clock_.advance(3600 * kSecond);
  EXPECT_FALSE(plain.is_expired());
  EXPECT_TRUE(plain.commit_authorized_dispatch());
}

// Two connections share one lease and a third has its own, so the counts show how far each kind of
// revocation reaches.
TEST_F(RegistryTest, RevocationIsSeenByEveryHolderAndCountsWhatItRemoved) {
  SessionAuthorizationRegistry registry(open_config(), clock_);
  auto [lease, a] = registry.trusted_in_process_binding();
  ActionConnection b{ConnectionAuthorityId::random(), registry.generation(), lease.host_id};
  // A second call hands out another host, which is why revoking the first lease leaves this
  // session alone.
  auto [other_lease, c] = registry.trusted_in_process_binding();
  ASSERT_TRUE(registry.bind_delegated_session(lease, a, request("a", "ta")));
  ASSERT_TRUE(registry.bind_delegated_session(lease, b, request("b", "tb")));
  ASSERT_TRUE(registry.bind_delegated_session(other_lease, c, request("c", "tc")));
  auto context_a = registry.resolve_delegated(a, "a", "ta").value();
  auto context_c = registry.resolve_delegated(c, "c", "tc").value();

  // The host is right and only the generation is wrong; nothing may be removed.
  TrustedHostLease foreign = lease;
  foreign.generation = DaemonGeneration::random();
  EXPECT_EQ(registry.revoke_host(foreign), 0u);
  EXPECT_FALSE(context_a->is_revoked());
  // Takes the sessions of a and b, but not c.
  EXPECT_EQ(registry.revoke_host(lease), 2u);
  EXPECT_TRUE(context_a->is_revoked());
  EXPECT_EQ(context_a->commit_authorized_dispatch().error(), "authorization context expired");
  // The session of a went with its host, so there is nothing left to remove for this connection.
  EXPECT_FALSE(registry.revoke_connection(a));
  // Only c remains to be counted; a second call then finds an empty table.
  EXPECT_EQ(registry.revoke_all(), 1u);
  EXPECT_TRUE(context_c->is_revoked());
  EXPECT_EQ(registry.revoke_all(), 0u);
}

TEST_F(RegistryTest, RuntimeKeysNameTheGeneration) {
  DaemonGeneration generation;
  // Fills the bytes with a0, a1 and so on up to af, so the expected key shows both the byte order
  // and the lowercase two-digit form.
  for (std::size_t i = 0; i < generation.bytes.size(); ++i) {
    generation.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  // Passing the generation in makes the keys predictable.
  SessionAuthorizationRegistry registry(open_config(), clock_, generation);
  auto [lease, connection] = registry.trusted_in_process_binding();
  ASSERT_TRUE(registry.bind_delegated_session(lease, connection, request()));
  auto context = registry.resolve_delegated(connection, "work", "direct-1").value();
  EXPECT_EQ(context->runtime_scope_key(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(context->runtime_session_key("work"),
            "__qor_runtime_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf:work");
  // Sixteen bytes at two digits each; leading zeros must be kept or the length would vary.
  EXPECT_EQ(HostId::random().hex().size(), 32u);
}

TEST_F(RegistryTest, TheWallClockBeforeTheEpochReadsZero) {
  // A plain conversion of -5 to the unsigned result would give a time in the far future, so
  // negative readings are raised to zero.
  clock_.set_wall_ms(-5);
  EXPECT_EQ(now_unix_ms(clock_), 0u);
  clock_.set_wall_ms(1234);
  EXPECT_EQ(now_unix_ms(clock_), 1234u);
}

}  // namespace
}  // namespace qor::core::session_authorization
