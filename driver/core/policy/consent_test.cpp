// Request-bound consent with a scripted provider on a fake clock: the canonical digest, every
// refusal of the broker, the per-adapter rules, the grant cache and its lifetimes, and the issue
// lock under concurrent, waiting and cancelled requests.
#include "driver/core/policy/consent.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>

#include "base/crypto.h"
#include "driver/core/async/oneshot.h"
#include "driver/core/policy/manifest.h"
#include "testing/json_text.h"
#include "testing/test_certs.h"

namespace qor::core::consent {
namespace {

using async::Oneshot;
using async::Task;
using async::TaskResult;
using base::json::Value;
using Code = ConsentError::Code;
using Answer = std::expected<ProviderDecision, std::string>;
using Outcome = std::expected<Admission, ConsentError>;

// Runs the approval broker and the grant table as coroutines on one io_context that the fixture
// polls by hand. A scripted provider either answers in place or parks the request, and time stands
// still until a test moves the fake clock or the fake sleeper. `start` spawns a task and drains
// the context, so an empty result means the task is parked. The provider's list of recorded
// requests doubles as a prompt counter: cached grants, plain admissions and early refusals leave
// it unchanged. Tests that leave `respond` unset must answer and drain again before they read a
// result.
constexpr std::int64_t kSecond = 1000;

using fixtures::json_value;

// Answers through `respond` when it is set; otherwise waits until the test answers.
class FakeProvider final : public ProtectedConsentProvider {
 public:
  std::string identity() const override { return "desk-prompt"; }

  Task<Answer> confirm(ConsentRequest request) override {
    // Recorded before an answer is given, so a parked or cancelled request still counts as a
    // prompt.
    requests.push_back(request);
    if (respond) {
      co_return respond(request);
    }
    Oneshot<Answer> answer;
    // The stored copy and the local one share their state: a test sets the copy in `answers`, and
    // that wakes the wait on the local one.
    answers.push_back(answer);
    // Cancellation reaches the provider as an exception out of the wait. It is counted and
    // rethrown, because swallowing it would leave the coroutine without an answer to return.
    try {
      co_return co_await answer.wait();
    } catch (...) {
      ++cancelled;
      throw;
    }
  }

  // Echoes the digest of the request it was given, since the broker refuses an approval that
  // carries another one.
  static Answer approve(const ConsentRequest& request) {
    return ProviderDecision{request.digest, ProviderOutcome::kApproved};
  }

  std::function<Answer(const ConsentRequest&)> respond;
  std::vector<ConsentRequest> requests;
  // Grows only for parked requests, so its indexes match those of `requests` as long as `respond`
  // stays unset for the whole test.
  std::vector<Oneshot<Answer>> answers;
  int cancelled = 0;
};

class ConsentTest : public ::testing::Test {
 protected:
  // Fills the generation with 0, 1, 2 and so on. The contexts of one test copy it as their runtime
  // scope, so separately built contexts can find the same cached grants.
  ConsentTest() {
    for (std::size_t i = 0; i < generation_.bytes.size(); ++i) {
      generation_.bytes[i] = static_cast<std::uint8_t>(i);
    }
  }

  // Once poll() runs out of work the io_context counts as stopped and a later poll() would return
  // at once, hence the restart first. Nothing here blocks: a parked task simply stays parked.
  void drain() {
    io_.restart();
    io_.poll();
  }

  // Runs the task until it cannot go on; its result, once it has one.
  template <class T>
  std::shared_ptr<std::optional<TaskResult<T>>> start(Task<T> task,
                                                      async::TaskHandle* handle = nullptr) {
    // Shared with the completion callback, which may run in a later drain, long after this
    // function has returned. The layers are: an empty optional while the task runs, then a
    // TaskResult that holds an error if the task itself was cut short, then the task's own value.
    // So `**result` is the TaskResult and `***result` the value.
    auto result = std::make_shared<std::optional<TaskResult<T>>>();
    auto spawned = async::spawn(io_.get_executor(), std::move(task),
                                [result](TaskResult<T> r) { *result = std::move(r); });
    if (handle != nullptr) {
      *handle = spawned;
    }
    drain();
    return result;
  }

  session_authorization::SharedContext context(PermissionMode mode,
                                               std::optional<std::string> user_digest = "user-1",
                                               std::string_view manifest_yaml = {}) {
    // A new object on each call, though equal arguments give equal cache keys. An empty
    // `manifest_yaml` leaves the context without a manifest; an invalid one makes value() throw
    // and fails the test.
    auto context = std::make_shared<EffectiveAuthorizationContext>();
    context->clock = &clock_;
    context->mode = mode;
    context->runtime_scope_id = generation_;
    context->public_session = "work";
    context->transport_session = "direct-1";
    context->user_policy_digest = std::move(user_digest);
    if (!manifest_yaml.empty()) {
      dir_.write("manifest.yaml", manifest_yaml);
      context->manifest =
          session_manifest::load_manifest((dir_.path() / "manifest.yaml").string(), clock_).value();
    }
    return context;
  }

  static ProtectedResourceRequest ask(std::string adapter, Value resource) {
    // Initialized by position, so the order must follow the struct's declaration. The two
    // lifetimes, 30 minutes and 8 hours, have the same type, and swapping them would still
    // compile.
    return {Duration::seconds(1800), Duration::seconds(28800),        std::move(resource),
            std::move(adapter),      "Allow Qor to read the history", std::nullopt,
            RiskClass::kR2};
  }

  // "admitted", "granted <digest>", or the refusal's text.
  std::string authorize(ProtectedResourceRequest request,
                        const session_authorization::SharedContext& ctx) {
    auto result = start(grants_.authorize(std::move(request), ctx));
    // Reached when the provider parks the request. Tests that compare the returned text therefore
    // set `respond` beforehand.
    if (!result->has_value()) return "still waiting";
    return describe(**result);
  }

  // The grant a finished authorization obtained.
  static const ResourceGrant& grant_of(const std::optional<TaskResult<Outcome>>& result) {
    // Unwraps the task, the consent result and the admission in turn; value() throws if one of
    // them holds no value. The caller must know that the task has finished, and the reference
    // lives only as long as `result`.
    return result->value().value().value();
  }

  // Peels the layers from the outside in: a cancelled task, then a refusal by the consent code,
  // then the admission. An admission without a grant inside means that no confirmation was needed,
  // which reads "admitted".
  static std::string describe(const TaskResult<Outcome>& result) {
    if (!result) return "task ended: " + result.error().message;
    if (!*result) return result->error().to_string();
    return result->value() ? "granted" : "admitted";
  }

  asio::io_context io_;
  // Declared ahead of the sleeper and the broker, which are built from it; members are initialized
  // in declaration order. The first value is the wall time in milliseconds, from which request
  // expiries are counted.
  base::FakeClock clock_{1'700'000'000'000, 10'000};
  async::FakeAsyncSleeper sleeper_{clock_};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  // Starts counting generations at 40, so the first request of a test carries 40 and the second
  // 41.
  std::shared_ptr<ApprovalBroker> broker_ =
      std::make_shared<ApprovalBroker>("daemon-7", 40, provider_, clock_, sleeper_);
  ProtectedResourceGrants grants_{broker_};
  session_authorization::DaemonGeneration generation_;
  fixtures::TempDir dir_;
};

TEST_F(ConsentTest, TheDigestCoversTheCanonicalFormOfEveryMember) {
  // The resource is written with "z" before "a" and "é" before "b", to show that the digest does
  // not depend on the order in which a caller builds the object.
  ConsentRequest request = broker_->request_bound(
      PermissionMode::kStandard, "computer_history", RiskClass::kR2, "work", "direct-1",
      json_value(R"({"z": 1, "a": {"é": "ü", "b": [2.5, "x\n"]}})"), "Allow Qor ✓", std::nullopt,
      "user-1");
  // Keys appear in byte order at each level, so "b" precedes "é", whose UTF-8 form starts with a
  // higher byte. The absent managed policy is written as null instead of being left out. The
  // expiry is the fixture's wall time plus 120,000 ms. The nonce differs from request to request
  // and has to be spliced in from the request itself.
  const std::string canonical =
      R"({"daemon_instance":"daemon-7","expires_unix_ms":1700000120000,"generation":40,)"
      R"("human_summary":"Allow Qor ✓","managed_policy_sha256":null,"nonce":")" +
      request.nonce +
      R"(","operation":"computer_history","permission_mode":"standard","public_session":"work",)"
      R"("resource":{"a":{"b":[2.5,"x\n"],"é":"ü"},"z":1},"risk_class":"r2",)"
      R"("schema":"qor-protected-consent-request-v1","transport_session":"direct-1",)"
      R"("user_policy_sha256":"user-1"})";
  EXPECT_EQ(base::json::write(request.to_json()), canonical);
  EXPECT_EQ(request.digest, base::sha256_hex(canonical));
  EXPECT_EQ(request.nonce.size(), 36u);
  // The adapter id is hashed together with the resource, so equal resources under two adapters get
  // different digests and cannot share a grant.
  EXPECT_EQ(
      digest_resource("clipboard", json_value(R"({"kind": "system_clipboard"})")),
      base::sha256_hex(R"({"adapter_id":"clipboard","resource":{"kind":"system_clipboard"}})"));

  // The same inputs again: a new nonce and the next generation, so another digest.
  ConsentRequest again = broker_->request_bound(
      PermissionMode::kStandard, "computer_history", RiskClass::kR2, "work", "direct-1",
      json_value(R"({"z": 1, "a": {"é": "ü", "b": [2.5, "x\n"]}})"), "Allow Qor ✓", std::nullopt,
      "user-1");
  EXPECT_EQ(again.generation, 41u);
  EXPECT_NE(again.nonce, request.nonce);
  EXPECT_NE(again.digest, request.digest);
}

TEST_F(ConsentTest, TheBrokerAcceptsOnlyAnApprovalOfTheExactDigest) {
  // Built from the same inputs as the requests below. It differs from them by nonce and
  // generation, which makes it a well-formed digest that belongs to another request.
  const std::string first_digest =
      broker_
          ->request_bound(PermissionMode::kStandard, "clipboard", RiskClass::kR2, "work", "t",
                          Value::object(), "s", std::nullopt, std::nullopt)
          .digest;
  struct Case {
    const char* what;
    std::function<Answer(const ConsentRequest&)> respond;
    // Either the refusal's text or "granted", which marks the one case that must yield an
    // approval.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"approved", FakeProvider::approve, "granted"},
      {"declined",
       [](const ConsentRequest& r) {
         return ProviderDecision{r.digest, ProviderOutcome::kDeclined};
       },
       "confirmation was declined"},
      {"canceled",
       [](const ConsentRequest& r) {
         return ProviderDecision{r.digest, ProviderOutcome::kCanceled};
       },
       "confirmation was canceled"},
      {"failed", [](const ConsentRequest&) { return Answer(std::unexpected("prompt closed")); },
       "confirmation provider failed: prompt closed"},
      {"declined with another request's digest",
       [first_digest](const ConsentRequest&) {
         // Expects the mismatch text and not the decline, which pins the order of the checks: the
         // digest is compared before the outcome is looked at.
         return ProviderDecision{first_digest, ProviderOutcome::kDeclined};
       },
       "confirmation response did not match the exact request digest"},
      {"approved with another request's digest",
       [first_digest](const ConsentRequest&) {
         return ProviderDecision{first_digest, ProviderOutcome::kApproved};
       },
       "confirmation response did not match the exact request digest"},
  };
  for (const Case& c : cases) {
    provider_->respond = c.respond;
    // Takes a new request for each case, so `first_digest` stays foreign to all of them.
    auto result = start(broker_->approve(
        broker_->request_bound(PermissionMode::kStandard, "clipboard", RiskClass::kR2, "work", "t",
                               Value::object(), "s", std::nullopt, std::nullopt)));
    // Has to be an ASSERT, because the lines below dereference both layers: the finished task and
    // its value.
    ASSERT_TRUE(result->has_value() && **result) << c.what;
    const auto& approval = ***result;
    if (approval) {
      // Compares the expectation with a constant on purpose: an approval in a case that expects a
      // refusal fails here with that case's label.
      EXPECT_EQ("granted", c.expected) << c.what;
      EXPECT_EQ(approval->provider_identity, "desk-prompt");
      EXPECT_EQ(approval->request_digest, provider_->requests.back().digest);
      EXPECT_EQ(approval->grant_id.size(), 36u);
      EXPECT_FALSE(approval->is_revoked());
    } else {
      EXPECT_EQ(approval.error().to_string(), c.expected) << c.what;
    }
  }
}

TEST_F(ConsentTest, TheBrokerRefusesBeforeAskingWhenTheRequestCannotStand) {
  provider_->respond = FakeProvider::approve;
  // Returns the outcome as text. It dereferences the result without a check, which holds because
  // these requests finish within the first drain.
  auto refusal = [this](ConsentRequest request) {
    auto result = start(broker_->approve(std::move(request)));
    return (**result)->has_value() ? std::string("granted") : (**result)->error().to_string();
  };
  auto fresh = [this] {
    return broker_->request_bound(PermissionMode::kStandard, "clipboard", RiskClass::kR2, "w", "t",
                                  Value::object(), "s", std::nullopt, std::nullopt);
  };
  ConsentRequest altered = fresh();
  // Changes a member after the digest was computed and leaves the old digest in place. The broker
  // has to recompute the digest to notice, since this provider would simply echo the stored one.
  altered.human_summary = "something else";
  EXPECT_EQ(refusal(altered), "confirmation response did not match the exact request digest");

  ConsentRequest at_expiry = fresh();
  // Sets the clock to the expiry itself. The boundary belongs to the expired side: no time remains
  // and the request is refused, just as it is one millisecond later.
  clock_.set_wall_ms(static_cast<std::int64_t>(at_expiry.expires_unix_ms));
  EXPECT_EQ(broker_->remaining(at_expiry), std::nullopt);
  EXPECT_EQ(refusal(at_expiry), "confirmation expired before activation");
  clock_.set_wall_ms(static_cast<std::int64_t>(at_expiry.expires_unix_ms) + 1);
  EXPECT_EQ(refusal(at_expiry), "confirmation expired before activation");
  // The altered request and both expired ones were turned away before the provider saw them.
  EXPECT_TRUE(provider_->requests.empty());

  // A broker may be built without a provider. It then refuses with a code of its own instead of
  // treating the silence as an approval.
  ApprovalBroker without_provider("daemon-7", 0, nullptr, clock_, sleeper_);
  auto none = start(without_provider.approve(fresh()));
  EXPECT_EQ((**none)->error(), (ConsentError{Code::kNoProvider, ""}));
}

TEST_F(ConsentTest, AProviderThatNeverAnswersIsCutOffWhenTheRequestExpires) {
  ConsentRequest request =
      broker_->request_bound(PermissionMode::kStandard, "clipboard", RiskClass::kR2, "w", "t",
                             Value::object(), "s", std::nullopt, std::nullopt);
  // Uses up 20 s of the request's 120 s before approval starts, so 100,000 ms remain. The timeout
  // follows from the time left until the expiry and does not start anew at the full length.
  clock_.set_wall_ms(clock_.wall_ms() + 20 * kSecond);
  auto result = start(broker_->approve(request));
  EXPECT_EQ(sleeper_.requests(), (std::vector<std::uint64_t>{100'000}));
  // One millisecond short of the deadline the task must still wait; the single step that follows
  // ends it.
  sleeper_.advance(100'000 - 1);
  drain();
  EXPECT_FALSE(result->has_value());
  sleeper_.advance(1);
  drain();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((**result)->error().to_string(), "confirmation provider failed: request timed out");
  // The timeout also cancels the provider's own wait, so no prompt coroutine stays behind.
  EXPECT_EQ(provider_->cancelled, 1);
  // The late answer goes nowhere.
  provider_->answers[0].set(FakeProvider::approve(request));
  // Gives a handler that the late answer may have woken the chance to run while the fixture is
  // still alive.
  drain();
}

TEST_F(ConsentTest, AnApprovalThatArrivesAfterTheExpiryIsRefused) {
  ConsentRequest request =
      broker_->request_bound(PermissionMode::kStandard, "clipboard", RiskClass::kR2, "w", "t",
                             Value::object(), "s", std::nullopt, std::nullopt);
  auto result = start(broker_->approve(request));
  // Moves the wall clock without advancing the sleeper, so the timeout does not fire. The refusal
  // therefore comes from a second expiry check, made after the provider has answered.
  clock_.set_wall_ms(static_cast<std::int64_t>(request.expires_unix_ms) + 1);
  provider_->answers[0].set(FakeProvider::approve(request));
  drain();
  EXPECT_EQ((**result)->error().to_string(), "confirmation expired before activation");
}

TEST_F(ConsentTest, EachAdapterIsDecidedByItsRuleAndTheMode) {
  // With a provider that approves whatever it is asked, a row that reads "admitted" or shows a
  // refusal was settled without a prompt.
  provider_->respond = FakeProvider::approve;
  // Valid on its own terms, as five minutes idle fit within one hour, but it names no resources.
  // The clipboard row that uses it must be refused by its content and not for want of a manifest.
  const char* kManifest =
      "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click]}\n";
  using M = PermissionMode;
  struct Case {
    const char* adapter;
    M mode;
    bool manifest;
    const char* resource;
    const char* expected;
  };
  // The process_control rows show that a missing `driver_owned` counts as false in standard mode.
  // An unregistered adapter is refused even in unrestricted mode, and so is `devices`, though with
  // a text of its own.
  const Case cases[] = {
      {"process_control", M::kStandard, false, R"({"driver_owned": true})", "admitted"},
      {"process_control", M::kStandard, false, R"({"driver_owned": false})",
       "confirmation provider failed: adapter 'process_control' is denied in standard mode"},
      {"process_control", M::kStandard, false, "{}",
       "confirmation provider failed: adapter 'process_control' is denied in standard mode"},
      {"process_control", M::kUnrestricted, false, "{}", "admitted"},
      {"clipboard", M::kStandard, false, R"({"kind": "system_clipboard"})", "admitted"},
      {"clipboard", M::kBounded, false, R"({"kind": "system_clipboard"})",
       "protected resource is outside the capability manifest: bounded mode has no approved "
       "capability manifest"},
      {"clipboard", M::kBounded, true, R"({"kind": "system_clipboard"})",
       "protected resource is outside the capability manifest: clipboard resource kind "
       "'system_clipboard' is outside the capability manifest"},
      {"devices", M::kUnrestricted, false, "{}",
       "confirmation provider failed: adapter 'devices' is denied in unrestricted mode"},
      {"browser_unbounded_script", M::kBounded, false, "{}",
       "confirmation provider failed: adapter 'browser_unbounded_script' is denied in bounded "
       "mode"},
      {"browser_unbounded_script", M::kUnrestricted, false, "{}", "admitted"},
      {"computer_history", M::kUnrestricted, false, R"({"kind": "computer_history"})", "admitted"},
      {"computer_history", M::kBounded, false, R"({"kind": "computer_history"})",
       "protected resource is outside the capability manifest: bounded mode has no approved "
       "capability manifest"},
      {"computer_history", M::kStandard, false, R"({"kind": "computer_history"})", "granted"},
      {"shell_access", M::kUnrestricted, false, "{}",
       "confirmation provider failed: protected resource adapter 'shell_access' is not "
       "registered"},
  };
  for (const Case& c : cases) {
    const auto ctx = context(c.mode, "user-1", c.manifest ? kManifest : "");
    EXPECT_EQ(authorize(ask(c.adapter, json_value(c.resource)), ctx), c.expected)
        << c.adapter << " in " << authorization::permission_mode_name(c.mode);
  }
  // Just the computer_history row in standard mode went through the provider.
  EXPECT_EQ(provider_->requests.size(), 1u);
}

TEST_F(ConsentTest, AGrantIsReusedWithinItsLifetimesForTheSameResourceOnly) {
  provider_->respond = FakeProvider::approve;
  const auto ctx = context(PermissionMode::kStandard);
  const Value history = json_value(R"({"kind": "computer_history", "operation": "search"})");
  auto request = [&](const Value& resource) {
    ProtectedResourceRequest r = ask("computer_history", resource);
    r.idle_lifetime = Duration::seconds(300);
    r.maximum_lifetime = Duration::seconds(1000);
    return r;
  };
  EXPECT_EQ(authorize(request(history), ctx), "granted");
  EXPECT_EQ(provider_->requests.size(), 1u);
  // The reference holds until the next prompt, as recording another request may reallocate the
  // vector.
  const ConsentRequest& asked = provider_->requests[0];
  EXPECT_EQ(asked.operation, "computer_history");
  EXPECT_EQ(asked.public_session, "work");
  EXPECT_EQ(asked.transport_session, "direct-1");
  EXPECT_EQ(asked.user_policy_sha256, "user-1");

  // Used every 299 s, the grant lives until its maximum lifetime.
  for (int use = 1; use <= 3; ++use) {
    // The uses fall at 299, 598 and 897 s. Each comes less than 300 s after the one before and so
    // restarts the idle period.
    clock_.advance(299 * kSecond);
    EXPECT_EQ(authorize(request(history), ctx), "granted") << use;
  }
  EXPECT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(
      authorize(request(json_value(R"({"kind": "computer_history", "operation": "list"})")), ctx),
      "granted");
  EXPECT_EQ(provider_->requests.size(), 2u);
  // Brings the total to 1000 s after the grant was issued. The last use was only 103 s ago, so it
  // is the maximum lifetime that ends the grant, and reaching the limit exactly is enough.
  clock_.advance(1000 * kSecond - 3 * 299 * kSecond);
  EXPECT_EQ(authorize(request(history), ctx), "granted");
  EXPECT_EQ(provider_->requests.size(), 3u);

  // A use exactly one idle lifetime after the last one finds the grant stale and revokes it.
  const std::string key_digest = digest_resource("computer_history", history);
  // Rebuilt from the same parts that authorize() uses, which gives the test a view of the cached
  // grant without another prompt.
  const ResourceGrantKey key =
      resource_grant_key(*ctx, std::nullopt, "computer_history", key_digest);
  const auto held = grants_.lookup(key, *ctx).value();
  clock_.advance(300 * kSecond);
  EXPECT_EQ(authorize(request(history), ctx), "granted");
  EXPECT_EQ(provider_->requests.size(), 4u);
  // `held` is a copy taken earlier, yet it sees the revocation: copies of a grant share their
  // revoked state.
  EXPECT_TRUE(held.grant.is_revoked());
}

TEST_F(ConsentTest, ChangingThePolicyDigestOrTheModeMakesCachedGrantsStale) {
  provider_->respond = FakeProvider::approve;
  const Value history = json_value(R"({"kind": "computer_history"})");
  EXPECT_EQ(authorize(ask("computer_history", history), context(PermissionMode::kStandard)),
            "granted");
  // A second context object with equal members finds the first grant, so it is the values that
  // count and not the object's identity.
  EXPECT_EQ(authorize(ask("computer_history", history), context(PermissionMode::kStandard)),
            "granted");
  EXPECT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(
      authorize(ask("computer_history", history), context(PermissionMode::kStandard, "user-2")),
      "granted");
  EXPECT_EQ(provider_->requests.size(), 2u);
  // Having no policy digest is a state of its own and matches neither "user-1" nor "user-2".
  EXPECT_EQ(
      authorize(ask("computer_history", history), context(PermissionMode::kStandard, std::nullopt)),
      "granted");
  EXPECT_EQ(provider_->requests.size(), 3u);

  // The same key looked up under another mode.
  const auto standard = context(PermissionMode::kStandard, std::nullopt);
  const ResourceGrantKey key = resource_grant_key(*standard, std::nullopt, "computer_history",
                                                  digest_resource("computer_history", history));
  const auto held = grants_.lookup(key, *standard).value();
  // The key is unchanged, so the mode is checked apart from it. A failed check does more than
  // miss: it revokes the grant.
  EXPECT_FALSE(grants_.lookup(key, *context(PermissionMode::kUnrestricted, std::nullopt)));
  EXPECT_TRUE(held.grant.is_revoked());
  // Going back to the original mode does not bring the grant back.
  EXPECT_FALSE(grants_.lookup(key, *standard));
}

TEST_F(ConsentTest, ConcurrentRequestsForOneResourceLeadToOneConfirmation) {
  const auto ctx = context(PermissionMode::kStandard);
  const Value history = json_value(R"({"kind": "computer_history"})");
  auto first = start(grants_.authorize(ask("computer_history", history), ctx));
  auto second = start(grants_.authorize(ask("computer_history", history), ctx));
  // The second task waits on the issue lock instead of prompting.
  ASSERT_EQ(provider_->requests.size(), 1u);
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());

  provider_->answers[0].set(FakeProvider::approve(provider_->requests[0]));
  drain();
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_EQ(describe(**first), "granted");
  EXPECT_EQ(describe(**second), "granted");
  // When the lock is released, the second task looks in the cache again and takes the grant that
  // the first has just stored.
  EXPECT_EQ(grant_of(*first).grant.grant_id, grant_of(*second).grant.grant_id);
  EXPECT_EQ(provider_->requests.size(), 1u);
}

TEST_F(ConsentTest, AWaitingConsentThatIsCancelledReleasesTheIssueLock) {
  const auto ctx = context(PermissionMode::kStandard);
  async::TaskHandle waiting;
  auto first =
      start(grants_.authorize(
                ask("computer_history", json_value(R"({"kind": "computer_history"})")), ctx),
            &waiting);
  // Asks for a different resource and still has to wait, so the lock covers the whole table and
  // not one resource.
  auto second = start(grants_.authorize(
      ask("computer_history", json_value(R"({"kind": "computer_history", "operation": "x"})")),
      ctx));
  ASSERT_EQ(provider_->requests.size(), 1u);

  waiting.cancel();
  // Runs both the cancellation and the second task, which takes the released lock and reaches the
  // provider.
  drain();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(describe(**first), "task ended: cancelled");
  EXPECT_EQ(provider_->cancelled, 1);
  // The next request gets the lock and asks.
  ASSERT_EQ(provider_->requests.size(), 2u);
  provider_->answers[1].set(FakeProvider::approve(provider_->requests[1]));
  drain();
  EXPECT_EQ(describe(**second), "granted");
}

TEST_F(ConsentTest, RevokingAResourceOrDroppingTheTableRevokesHeldGrants) {
  provider_->respond = FakeProvider::approve;
  const auto ctx = context(PermissionMode::kStandard);
  const Value history = json_value(R"({"kind": "computer_history"})");
  const Value other = json_value(R"({"kind": "computer_history", "operation": "other"})");
  // A table of its own, so that the test can destroy it while the broker and the copied grants
  // live on.
  auto table = std::make_unique<ProtectedResourceGrants>(broker_);
  auto held = start(table->authorize(ask("computer_history", history), ctx));
  auto kept = start(table->authorize(ask("computer_history", other), ctx));
  const ProtectedGrant first = grant_of(*held).grant;
  const ProtectedGrant second = grant_of(*kept).grant;

  auto removed = table->revoke_resource(*ctx, std::nullopt, "computer_history", history);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->grant_id, first.grant_id);
  EXPECT_TRUE(first.is_revoked());
  // A second revocation finds nothing, because the first removed the entry.
  EXPECT_FALSE(table->revoke_resource(*ctx, std::nullopt, "computer_history", history));
  EXPECT_FALSE(second.is_revoked());
  // Destroying the table must revoke what it still holds; otherwise holders of copies would keep
  // using grants that nobody can withdraw any more.
  table.reset();
  EXPECT_TRUE(second.is_revoked());
}

TEST_F(ConsentTest, TheSessionsOfAConsentFallBackInOrder) {
  EffectiveAuthorizationContext bare;
  EXPECT_EQ(consent_sessions(bare, std::nullopt),
            (std::pair<std::string, std::string>{"compatibility", "compatibility"}));
  EXPECT_EQ(consent_sessions(bare, "fallback"),
            (std::pair<std::string, std::string>{"fallback", "fallback"}));
  bare.public_session = "work";
  // A missing transport session takes the public session's name before the fallback is considered,
  // hence "work" twice.
  EXPECT_EQ(consent_sessions(bare, "fallback"),
            (std::pair<std::string, std::string>{"work", "work"}));
  bare.transport_session = "direct-1";
  EXPECT_EQ(consent_sessions(bare, "fallback"),
            (std::pair<std::string, std::string>{"work", "direct-1"}));
}

}  // namespace
}  // namespace qor::core::consent
