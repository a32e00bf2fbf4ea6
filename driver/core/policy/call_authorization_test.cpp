// Per-call authorization: the own-process guard, the context's lifetime before any policy is
// loaded, the policy layers, the risk class and the capability manifest, in that order.
#include "driver/core/policy/call_authorization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stop_token>
#include <string>

#include "driver/core/policy/manifest.h"
#include "testing/json_text.h"
#include "testing/test_certs.h"

namespace qor::core::authorization {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using policy::AuthorizationError;
using policy::ConfiguredPolicyLayer;
using policy::ConfiguredPolicyLayers;
using session_authorization::EffectiveAuthorizationContext;
using Kind = AuthorizationError::Kind;

using fixtures::json_value;

// Fixture that builds the inputs of the gate: policy layers from YAML text, a context with an
// optional manifest, and a fake clock shared by both context and manifest. Outcomes are reduced to
// one string, so a test compares the exact admission or refusal text, which also shows which check
// answered.
class CallAuthorizationTest : public ::testing::Test {
 protected:
  // Layers whose user layer is the given YAML policy (none when empty); counts the loads.
  ConfiguredPolicyLayers layers(std::string yaml = {}) {
    // The result is built in place, as the once-flags inside the layers rule out copying or moving
    // them. The loader captures the fixture by pointer and the YAML by value, so it stays valid
    // after this call returns.
    return ConfiguredPolicyLayers(
        [this, yaml](std::string_view variable)
            -> std::expected<std::optional<ConfiguredPolicyLayer>, std::string> {
          // Counted before the variable is looked at, so a slot that turns out empty counts as
          // well: the first authorized call raises the count by 2.
          ++loads_;
          if (yaml.empty() || variable != policy::kUserPolicyVariable) {
            return std::nullopt;
          }
          const fs::path path = dir_.write("policy.yaml", yaml);
          return ConfiguredPolicyLayer{policy::policy_sha256(path).value(),
                                       policy::PolicyEngine::load(path).value()};
        });
  }

  EffectiveAuthorizationContext context(PermissionMode mode, std::string_view manifest_yaml = {}) {
    EffectiveAuthorizationContext context;
    // The context only points at the fixture's clock, so moving clock_ later in a test changes
    // what an existing context sees.
    context.clock = &clock_;
    context.mode = mode;
    if (!manifest_yaml.empty()) {
      dir_.write("manifest.yaml", manifest_yaml);
      // The manifest is loaded against the same fake clock, which lets a test age it by setting
      // the time. A manifest that fails to load makes value() throw, so the test fails here and
      // not with a misleading refusal.
      context.manifest =
          session_manifest::load_manifest((dir_.path() / "manifest.yaml").string(), clock_).value();
    }
    return context;
  }

  std::string refusal(std::string_view tool, const Value& args,
                      const EffectiveAuthorizationContext& context,
                      ConfiguredPolicyLayers& policy_layers) {
    // Calls the overload that takes layers, so the process-wide layers and the real environment
    // variables play no part.
    auto result = authorize_tool_call_with_context(tool, args, context, policy_layers);
    return result ? "admitted " + std::string(risk_class_name(*result))
                  : result.error().to_string();
  }

  base::FakeClock clock_{1'700'000'000'000, 0};
  fixtures::TempDir dir_;
  int loads_ = 0;
};

TEST_F(CallAuthorizationTest, CallsAimedAtTheDriversOwnProcessAreRefusedFirst) {
  const std::string own_pid = std::to_string(::getpid());
  // Both tools are allowed by policy, so a refusal below can only come from the own-process guard.
  auto allow_all = layers("allow: [click, move_cursor]\n");
  const auto unrestricted = context(PermissionMode::kUnrestricted);
  const std::string own =
      "Permission denied: Qor Driver refuses operations that target its own "
      "authorization process";
  EXPECT_EQ(refusal("click", json_value(R"({"pid": )" + own_pid + "}"), unrestricted, allow_all),
            own);
  EXPECT_EQ(refusal("type_text_chars", json_value(R"({"pid": )" + own_pid + "}"), unrestricted,
                    allow_all),
            own);
  // Not a process-targeting tool: it goes on to the layers and the risk class.
  EXPECT_EQ(
      refusal("move_cursor", json_value(R"({"pid": )" + own_pid + "}"), unrestricted, allow_all),
      "admitted r1");
  // With pid 4321 the loop tries "4321" as a string, 4321.0 and -1. None of them is an unsigned
  // JSON integer, so the guard does not match and click goes on to be admitted.
  for (const std::string& pid : {"\"" + own_pid + "\"", own_pid + ".0", std::string("-1")}) {
    EXPECT_EQ(refusal("click", json_value(R"({"pid": )" + pid + "}"), unrestricted, allow_all),
              "admitted r1")
        << pid;
  }
}

// The load count is the real evidence here: the refusal text alone would not show whether the
// policy files had been touched.
TEST_F(CallAuthorizationTest, AnExpiredContextIsRefusedBeforeAnyPolicyIsLoaded) {
  auto policy_layers = layers("allow: [click]\n");
  auto expired = context(PermissionMode::kStandard);
  expired.revoke();
  EXPECT_EQ(refusal("click", json_value("{}"), expired, policy_layers),
            "Permission denied: authorization context expired");
  EXPECT_EQ(loads_, 0);

  // The same layers object is used again, so this call is the one that fills the slots the expired
  // call left untouched.
  auto live = context(PermissionMode::kStandard);
  EXPECT_EQ(refusal("click", json_value("{}"), live, policy_layers), "admitted r1");
  EXPECT_EQ(loads_, 2);  // both slots, once
}

TEST_F(CallAuthorizationTest, ThePolicyLayersSpeakBeforeTheRiskClass) {
  // Neither made-up tool has a risk class. The denied one must show the policy's text, and the
  // allowed one must get through the policy and then fail at the class.
  auto policy_layers = layers("allow: [made_up_tool, click]\ndeny: [other_made_up_tool]\n");
  const auto standard = context(PermissionMode::kStandard);
  EXPECT_EQ(refusal("other_made_up_tool", json_value("{}"), standard, policy_layers),
            "Permission denied: user policy: tool 'other_made_up_tool' is explicitly denied");
  EXPECT_EQ(refusal("made_up_tool", json_value("{}"), standard, policy_layers),
            "Permission denied: tool 'made_up_tool' has no reviewed risk classification");
  EXPECT_EQ(refusal("click", json_value("{}"), standard, policy_layers), "admitted r1");
}

// The first call shows that the policy admits click and leaves the slots filled, so the second
// differs from it only in its stop token.
TEST_F(CallAuthorizationTest, TheCallsCancelReachesItsPolicyDecision) {
  const fs::path path =
      dir_.write("policy.rego", "package qor.policy\n\nallow := input.tool == \"click\"\n");
  ConfiguredPolicyLayers policy_layers(
      [&](std::string_view variable)
          -> std::expected<std::optional<ConfiguredPolicyLayer>, std::string> {
        if (variable != policy::kUserPolicyVariable) return std::nullopt;
        return ConfiguredPolicyLayer{policy::policy_sha256(path).value(),
                                     policy::PolicyEngine::load(path).value()};
      });
  const auto standard = context(PermissionMode::kStandard);
  EXPECT_EQ(refusal("click", json_value("{}"), standard, policy_layers), "admitted r1");
  std::stop_source cancelled;
  // Stop is requested before the call begins, so the outcome does not depend on timing between
  // threads.
  cancelled.request_stop();
  const auto result = authorize_tool_call_with_context("click", json_value("{}"), standard,
                                                       policy_layers, cancelled.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Policy evaluation error: user policy: eval_cancel_error: caller cancelled query "
            "execution");
}

TEST_F(CallAuthorizationTest, TheModeAndTheManifestDecideLast) {
  // With no policy in either slot, each result in the table comes from the risk class, the mode or
  // the manifest. The object holds no per-case state, so all the cases can share it.
  auto none = layers();
  // Carries both limits, so the rows that use it get past the bounded-mode requirement and reach
  // the tool lists.
  const char* kBounded =
      "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [click, type_text]}\n"
      "deny: {tools: [scroll]}\n";
  struct Case {
    PermissionMode mode;
    const char* manifest;
    const char* tool;
    const char* expected;
  };
  // An empty manifest string means that no manifest is attached. In the bounded rows, scroll is on
  // the deny list while press_key is on neither list, hence two different refusals.
  // type_text_chars is admitted although the manifest names only type_text.
  const Case cases[] = {
      {PermissionMode::kBounded, "", "click",
       "Policy loading error: bounded mode capability manifest is unavailable"},
      {PermissionMode::kStandard, "", "scroll", "admitted r1"},
      {PermissionMode::kUnrestricted, "", "kill_app", "admitted r3"},
      {PermissionMode::kBounded, "version: 3\nexpires_after: 1h\nallow: {tools: [click]}\n",
       "click",
       "Permission denied: bounded mode requires capability manifest expires_after and "
       "idle_timeout"},
      {PermissionMode::kBounded, "version: 3\nidle_timeout: 5m\nallow: {tools: [click]}\n", "click",
       "Permission denied: bounded mode requires capability manifest expires_after and "
       "idle_timeout"},
      // Outside bounded mode a manifest without both limits still bounds the tools.
      {PermissionMode::kStandard, "version: 3\nallow: {tools: [click]}\n", "click", "admitted r1"},
      {PermissionMode::kStandard, "version: 3\nallow: {tools: [click]}\n", "scroll",
       "Permission denied: tool 'scroll' is outside the capability manifest"},
      {PermissionMode::kBounded, kBounded, "scroll",
       "Permission denied: capability manifest denies tool 'scroll'"},
      {PermissionMode::kBounded, kBounded, "press_key",
       "Permission denied: tool 'press_key' is outside the capability manifest"},
      {PermissionMode::kBounded, kBounded, "type_text_chars", "admitted r1"},
      {PermissionMode::kBounded, kBounded, "click", "admitted r1"},
  };
  for (const Case& c : cases) {
    // The manifest file is rewritten for each case, but it has already been parsed by the time the
    // context is returned, so cases do not affect each other.
    const auto ctx = context(c.mode, c.manifest);
    EXPECT_EQ(refusal(c.tool, json_value("{}"), ctx, none), c.expected)
        << permission_mode_name(c.mode) << " " << c.tool << " " << c.manifest;
  }
}

TEST_F(CallAuthorizationTest, AManifestPastItsLifetimeRefusesWithItsOwnText) {
  auto none = layers();
  const auto ctx = context(PermissionMode::kStandard,
                           "version: 3\nexpires_after: 30m\nallow: {tools: [click]}\n");
  // The manifest was loaded at 1'700'000'000'000 ms with a life of 30 minutes; 31 minutes are
  // 1'860'000 ms, so it is one minute past its end. The mode is standard, which shows that the
  // lifetime binds outside bounded mode too.
  clock_.set_wall_ms(1'700'000'000'000 + 31 * 60'000);
  EXPECT_EQ(refusal("click", json_value("{}"), ctx, none),
            "Permission denied: capability manifest expired");
}

TEST_F(CallAuthorizationTest, TheManifestJudgesTheCallsArguments) {
  auto none = layers();
  const auto ctx = context(
      PermissionMode::kBounded,
      "version: 3\nexpires_after: 1h\nidle_timeout: 5m\nallow: {tools: [browser_navigate]}\n"
      "resources: {browser: {origins: ['https://example.com']}}\n");
  // The expected class is computed with the same arguments instead of being written out, as this
  // test is about the manifest and not about how navigation is classified.
  EXPECT_EQ(
      refusal("browser_navigate", json_value(R"({"url": "https://example.com/a"})"), ctx, none),
      "admitted " + std::string(risk_class_name(classify_tool_call(
                        "browser_navigate", json_value(R"({"url": "https://example.com/a"})")))));
  // The tool is on the allow list and still refused, because without a url there is no origin to
  // compare with the allowed ones.
  EXPECT_EQ(refusal("browser_navigate", json_value("{}"), ctx, none),
            "Permission denied: bounded browser navigation requires url");
}

}  // namespace
}  // namespace qor::core::authorization
