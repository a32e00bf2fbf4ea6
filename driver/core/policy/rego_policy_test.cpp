// Rego permission policies: the load-time probe, the input document and the decision texts.
// These need a working Rego evaluator and skip while the build has none.
#include "driver/core/policy/rego_policy.h"

#include <gtest/gtest.h>

#include <thread>

#include "driver/core/policy/policy_engine.h"
#include "testing/json_text.h"
#include "testing/test_certs.h"

namespace qor::core::policy {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

using fixtures::json_value;

bool evaluator_available() {
  rego::Evaluator evaluator;
  return evaluator.add_module("probe.rego", "package probe\n\nx := 1\n").has_value();
}

class RegoPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!evaluator_available()) GTEST_SKIP() << "this build's Rego evaluator accepts no module";
  }

  std::expected<PolicyEngine, PolicyError> load(std::string_view allow_rule) {
    return PolicyEngine::load(
        dir_.write("policy.rego", "package qor.policy\n\n" + std::string(allow_rule) + "\n"));
  }

  fixtures::TempDir dir_;
};

TEST_F(RegoPolicyTest, TheAllowRuleDecides) {
  const auto engine = load(R"(allow := input.tool == "click")");
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_EQ(engine->evaluate("click", json_value("{}")), PolicyDecision::allowed());
  EXPECT_EQ(engine->evaluate("scroll", json_value("{}")),
            PolicyDecision::denied("tool 'scroll' is not allowed by the Rego policy"));
}

TEST_F(RegoPolicyTest, TheInputIsTheCleanedCallWithTheMappedName) {
  const auto engine = load(
      R"(allow := input == {"arguments": {"x": 1}, "server": "qor-driver", "tool": "type_text"})");
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_EQ(engine->evaluate("type_text_chars", json_value(R"({"x":1,"_session_id":"s"})")),
            PolicyDecision::allowed());
  EXPECT_EQ(engine->evaluate("type_text", json_value(R"({"x":2})")).kind,
            PolicyDecision::Kind::kDenied);
}

TEST_F(RegoPolicyTest, UndefinedForTheProbeLoadsAndDeniesWhileUndefined) {
  const auto engine = load("allow := input.arguments.ok");
  ASSERT_TRUE(engine) << engine.error().full();
  EXPECT_EQ(engine->evaluate("click", json_value("{}")),
            PolicyDecision::denied("tool 'click' is not allowed by the Rego policy"));
  EXPECT_EQ(engine->evaluate("click", json_value(R"({"ok":true})")), PolicyDecision::allowed());
  EXPECT_EQ(engine->evaluate("click", json_value(R"({"ok":false})")).kind,
            PolicyDecision::Kind::kDenied);
  const PolicyDecision number = engine->evaluate("click", json_value(R"({"ok":5})"));
  EXPECT_EQ(number.kind, PolicyDecision::Kind::kEvaluationFailed);
  EXPECT_EQ(number.text, "data.qor.policy.allow must evaluate to a boolean, got 5");
}

TEST_F(RegoPolicyTest, ANonBooleanForTheProbeIsRefusedAtLoad) {
  const auto engine = load(R"(allow := "yes")");
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().message().starts_with(
      "data.qor.policy.allow must evaluate to a boolean, got "))
      << engine.error().message();
}

TEST_F(RegoPolicyTest, EvaluationsShareNoState) {
  const auto engine = load(R"(allow := input.arguments.n == 1)");
  ASSERT_TRUE(engine) << engine.error().full();
  std::vector<std::jthread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int n = (t + i) % 2;
        const auto decision = engine->evaluate("click", Value{{"n", n}});
        const bool allowed = decision.kind == PolicyDecision::Kind::kAllowed;
        if (allowed != (n == 1)) ++wrong;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qor::core::policy
