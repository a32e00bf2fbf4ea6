// Rego permission policies: the load-time probe, the input document and the decision texts.
// These need a working Rego evaluator and skip while the build has none.
#include "driver/core/policy/rego_policy.h"

#include <gtest/gtest.h>

#include <stop_token>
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

// A policy that loops over every pair of 1,000 numbers for a click: about 3,000,000 steps' worth
// of work (none for the probe at load).
constexpr std::string_view kLongDecision = R"(allow if {
	input.tool == "click"
	some i in numbers.range(1, 1000)
	some j in numbers.range(1, 1000)
	i + j < 0
})";

TEST_F(RegoPolicyTest, ACancelledCallEndsItsDecision) {
  const auto engine = load(std::string("import rego.v1\n\n") + std::string(kLongDecision));
  ASSERT_TRUE(engine) << engine.error().full();
  std::stop_source cancelled;
  cancelled.request_stop();
  const PolicyDecision decision =
      engine->evaluate("click", json_value("{}"), cancelled.get_token());
  EXPECT_EQ(decision.kind, PolicyDecision::Kind::kEvaluationFailed);
  EXPECT_EQ(decision.text, "eval_cancel_error: caller cancelled query execution");
  // A stop that is never requested ends nothing.
  EXPECT_EQ(engine->evaluate("scroll", json_value("{}"), std::stop_source().get_token()),
            PolicyDecision::denied("tool 'scroll' is not allowed by the Rego policy"));
}

// A clock that moves on 12 s each time it is read.
class SlowClock final : public base::Clock {
 public:
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override { return now_ += 12'000; }

 private:
  mutable std::int64_t now_ = 0;
};

TEST_F(RegoPolicyTest, ADecisionEndsAtItsTimeLimitWhateverItsSteps) {
  // The decision reads the clock once to start and then as its work goes on: past the guard's
  // 30 s (three reads later) it ends.
  const SlowClock clock;
  const auto policy =
      RegoPolicy::load_files({dir_.write("slow.rego", "package qor.policy\n\nimport rego.v1\n\n" +
                                                          std::string(kLongDecision) + "\n")},
                             clock);
  ASSERT_TRUE(policy) << policy.error().full();
  const PolicyDecision decision = policy->evaluate("click", json_value("{}"));
  EXPECT_EQ(decision.kind, PolicyDecision::Kind::kEvaluationFailed);
  EXPECT_EQ(decision.text, "eval_limit_error: evaluation exceeded its time limit");
  // A short decision reads it twice, well within the limit.
  const auto quick = RegoPolicy::load_files(
      {dir_.write("quick.rego", "package qor.policy\n\nallow := input.tool == \"click\"\n")},
      clock);
  ASSERT_TRUE(quick) << quick.error().full();
  EXPECT_EQ(quick->evaluate("click", json_value("{}")), PolicyDecision::allowed());
}

// A clock that moves on 100 ms each time it is read (about every tenth of a millisecond of a
// decision's work): a machine crowded a thousand times over.
class CrowdedClock final : public base::Clock {
 public:
  std::int64_t wall_ms() const override { return 0; }
  std::int64_t monotonic_ms() const override { return now_ += 100; }

 private:
  mutable std::int64_t now_ = 0;
};

TEST_F(RegoPolicyTest, ADecisionWithinItsWorkBoundDecidesHoweverLongItsClockRuns) {
  // 10,000 pairs: seconds pass on the clock, and the decision is the one a quiet machine makes.
  const CrowdedClock clock;
  const auto policy = RegoPolicy::load_files(
      {dir_.write("pairs.rego",
                  "package qor.policy\n\nimport rego.v1\n\nallow if {\n\tinput.tool == \"click\"\n"
                  "\tcount([1 | some i in numbers.range(1, 100); some j in numbers.range(1, 100); "
                  "i + j > 0]) == 10000\n}\n")},
      clock);
  ASSERT_TRUE(policy) << policy.error().full();
  const PolicyDecision decision = policy->evaluate("click", json_value("{}"));
  EXPECT_EQ(decision, PolicyDecision::allowed()) << decision.text;
  EXPECT_GT(clock.monotonic_ms(), 3'000);
}

// Deny lists written with regular expressions Go accepts, however large RE2's program of them:
// a decision denies what they match, and fails (closed) when a pattern is past a bound of ours,
// never allowing for want of an answer.
TEST_F(RegoPolicyTest, ADenyListOfRegularExpressionsDeniesWhatTheyMatch) {
  struct Case {
    const char* rules;
    const char* arguments;
    PolicyDecision::Kind want;
  };
  const Case cases[] = {
      {"blocked if regex.match(\"^\\\\pL{1,20}$\", input.arguments.name)", R"({"name": "abc"})",
       PolicyDecision::Kind::kDenied},
      {"blocked if regex.match(\"^\\\\pL{1,20}$\", input.arguments.name)", R"({"name": "abc1"})",
       PolicyDecision::Kind::kAllowed},
      {"blocked if {\n\towner := regex.replace(input.arguments.path, \"^/home/([a-z]+)/.*$\", "
       "\"${1}\")\n\towner == \"root\"\n}",
       R"({"path": "/home/root/.ssh/id_rsa"})", PolicyDecision::Kind::kDenied},
      {"blocked if {\n\towner := regex.replace(input.arguments.path, \"^/home/([a-z]+)/.*$\", "
       "\"${1}\")\n\towner == \"root\"\n}",
       R"({"path": "/home/ana/notes.txt"})", PolicyDecision::Kind::kAllowed},
      // A pattern from the call whose program would pass our bound: no answer is an allow.
      {"blocked if regex.match(input.arguments.p, input.arguments.name)",
       R"({"p": "\\pL{1000}", "name": "abc"})", PolicyDecision::Kind::kEvaluationFailed},
      {"blocked if not regex.is_valid(input.arguments.p)", R"({"p": "\\pL{1000}"})",
       PolicyDecision::Kind::kEvaluationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " " + c.arguments);
    const auto engine =
        load("import rego.v1\n\n" + std::string(c.rules) + "\n\nallow if not blocked");
    ASSERT_TRUE(engine) << engine.error().full();
    const PolicyDecision decision = engine->evaluate("type_text", json_value(c.arguments));
    EXPECT_EQ(decision.kind, c.want) << decision.text;
  }
}

TEST_F(RegoPolicyTest, ADenyListReadsTheArgumentsNumbersAsTheirTextWritesThem) {
  // Given the text the arguments were parsed from, numbers past what a double holds are compared
  // as written: each of these denied amounts and ids read as its double was allowed.
  const auto engine = load(
      "import rego.v1\n\n"
      "blocked if input.arguments.amount > 1000\n"
      "blocked if input.arguments.id == 18446744073709551617\n"
      "blocked if input.arguments.ids[_] in {18446744073709551617}\n\n"
      "allow if not blocked");
  ASSERT_TRUE(engine) << engine.error().full();
  struct Case {
    const char* arguments;
    PolicyDecision::Kind want;
  };
  const Case cases[] = {
      {R"({"amount": 1000.00000000000001})", PolicyDecision::Kind::kDenied},
      {R"({"amount": 1000.000000000000000000000001, "_session_id": "s"})",
       PolicyDecision::Kind::kDenied},
      {R"({"amount": 1000.0})", PolicyDecision::Kind::kAllowed},
      {R"({"amount": 999.99999999999999})", PolicyDecision::Kind::kAllowed},
      {R"({"id": 18446744073709551617})", PolicyDecision::Kind::kDenied},
      {R"({"id": 18446744073709551616})", PolicyDecision::Kind::kAllowed},
      {R"({"ids": [1.5, 18446744073709551617]})", PolicyDecision::Kind::kDenied},
      {R"({"ids": [1.5, 18446744073709551618]})", PolicyDecision::Kind::kAllowed},
  };
  for (const Case& c : cases) {
    const PolicyDecision decision =
        engine->evaluate("type_text", json_value(c.arguments), {}, c.arguments);
    EXPECT_EQ(decision.kind, c.want) << c.arguments << ": " << decision.text;
  }
  // A text that is not the one JSON value it should be fails the decision instead of deciding.
  const PolicyDecision repeated = engine->evaluate("type_text", json_value(R"({"amount": 5.5})"),
                                                   {}, R"({"amount": 5.5, "amount": 1})");
  EXPECT_EQ(repeated.kind, PolicyDecision::Kind::kEvaluationFailed) << repeated.text;
}

TEST_F(RegoPolicyTest, ACallIsAllowedOnlyWhenTheDoublesTheToolReceivesAreAllowedToo) {
  // Each text below writes a number otherwise than the double the tool is handed: the policy
  // reads it as written, as Rego does, and as that double.
  struct Case {
    const char* rule;
    const char* arguments;
    PolicyDecision::Kind want;
  };
  const Case cases[] = {
      {"blocked if input.arguments.amount >= 1000", R"({"amount": 999.99999999999999999})",
       PolicyDecision::Kind::kDenied},
      {"blocked if input.arguments.x == 0", R"({"x": 1e-400})", PolicyDecision::Kind::kDenied},
      {"blocked if input.arguments.id == 18446744073709551616", R"({"id": 18446744073709551617})",
       PolicyDecision::Kind::kDenied},
      {"blocked if input.arguments.ids[_] == 0", R"({"ids": [1, 2.5, 1e-400]})",
       PolicyDecision::Kind::kDenied},
      // Allowed both ways.
      {"blocked if input.arguments.amount >= 1000", R"({"amount": 999.9999999})",
       PolicyDecision::Kind::kAllowed},
      {"blocked if input.arguments.x == 0", R"({"x": 1e-300})", PolicyDecision::Kind::kAllowed},
      // Denied as written: the double is not asked about.
      {"blocked if input.arguments.amount > 1000", R"({"amount": 1000.00000000000001})",
       PolicyDecision::Kind::kDenied},
      // The double's own reading fails closed as any decision does.
      {"blocked if count(numbers.range(1, (input.arguments.id - 18446744073709551617) * "
       "100000000000000000000)) > 5",
       R"({"id": 18446744073709551617})", PolicyDecision::Kind::kEvaluationFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.arguments);
    const auto engine =
        load("import rego.v1\n\n" + std::string(c.rule) + "\n\nallow if not blocked");
    ASSERT_TRUE(engine) << engine.error().full();
    const PolicyDecision decision =
        engine->evaluate("type_text", json_value(c.arguments), {}, c.arguments);
    EXPECT_EQ(decision.kind, c.want) << decision.text;
  }
}

TEST_F(RegoPolicyTest, ANumberPastTheDigitsHeldFailsTheDecisionInsteadOfRounding) {
  // 1000 and a 1 in the 601st place after the point: its double is 1000, which a deny-list of
  // amounts above 1000 would let through, where Rego compares the amount written and denies.
  const std::string amount = "1000." + std::string(600, '0') + "1";
  const auto engine = load(
      "import rego.v1\n\n"
      "blocked if input.arguments.amount > 1000\n"
      "blocked if to_number(input.arguments.text) > 1000\n"
      "blocked if input.arguments.rate > 0\n"
      "blocked if to_number(input.arguments.rate_text) > 0\n\n"
      "allow if not blocked");
  ASSERT_TRUE(engine) << engine.error().full();
  // The same for an exponent past ours, whose double is 0: a deny-list of rates above 0 too.
  const std::string tiny = "1e-20000";
  for (const std::string& arguments :
       {R"({"amount": )" + amount + "}", R"({"text": ")" + amount + R"("})",
        R"({"rate": )" + tiny + "}", R"({"rate_text": ")" + tiny + R"("})"}) {
    const PolicyDecision decision =
        engine->evaluate("type_text", json_value(arguments), {}, arguments);
    EXPECT_EQ(decision.kind, PolicyDecision::Kind::kEvaluationFailed) << decision.text;
    EXPECT_TRUE(decision.text.starts_with("eval_limit_error: ")) << decision.text;
  }
  const std::string held = R"({"amount": 1000.00000000000001, "text": "1000.00000000000001"})";
  EXPECT_EQ(engine->evaluate("type_text", json_value(held), {}, held).kind,
            PolicyDecision::Kind::kDenied);
}

}  // namespace
}  // namespace qor::core::policy
