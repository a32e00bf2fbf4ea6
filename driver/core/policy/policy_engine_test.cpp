// Loading permission policies by path and evaluating YAML policies.
#include "driver/core/policy/policy_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/json_text.h"
#include "testing/test_certs.h"

namespace qor::core::policy {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using Chain = std::vector<std::string>;

using fixtures::json_value;

class PolicyEngineTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view name, std::string_view text) { return dir_.write(name, text); }

  std::expected<PolicyEngine, PolicyError> load_yaml(std::string_view text) {
    return PolicyEngine::load(write("policy.yaml", text));
  }

  PolicyEngine yaml(std::string_view text) {
    auto engine = load_yaml(text);
    EXPECT_TRUE(engine) << engine.error().full();
    return std::move(engine.value());
  }

  fixtures::TempDir dir_;
};

TEST_F(PolicyEngineTest, ThePathChoosesTheForm) {
  const fs::path yml = write("policy.YML", "allow: [click]\n");
  const auto loaded = PolicyEngine::load(yml);
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_EQ(loaded->evaluate("click", json_value("{}")), PolicyDecision::allowed());

  struct Case {
    fs::path path;
    std::string message;
  };
  const fs::path json_file = write("policy.json", "{}");
  const fs::path bare = write("policy", "allow: [click]\n");
  const fs::path dotfile = write(".yaml", "allow: [click]\n");
  const fs::path missing = dir_.path() / "missing.yaml";
  // A module no evaluator accepts, so the outcome does not depend on the Rego build.
  const fs::path rego = write("policy.Rego", "this is not Rego {\n");
  const Case cases[] = {
      {json_file, "unsupported policy format for " + json_file.string() +
                      "; expected .yaml, .yml, .rego, or a directory"},
      {bare, "policy file has no supported extension: " + bare.string()},
      {dotfile, "policy file has no supported extension: " + dotfile.string()},
      {missing, "configured permission policy path does not exist: " + missing.string()},
      {rego, "failed to load Rego policy " + rego.string()},
  };
  for (const Case& c : cases) {
    const auto engine = PolicyEngine::load(c.path);
    ASSERT_FALSE(engine) << c.path;
    EXPECT_EQ(engine.error().message(), c.message);
  }
}

TEST_F(PolicyEngineTest, AFolderLoadsItsRegoFilesInPathOrder) {
  const fs::path only_yaml = dir_.path() / "only-yaml";
  fs::create_directories(only_yaml / "sub");
  dir_.write("only-yaml/policy.yaml", "allow: [click]\n");
  dir_.write("only-yaml/sub/nested.rego", "package qor.policy\n");  // folders are not searched
  fs::create_symlink(dir_.path() / "policy.rego", only_yaml / "link.rego");  // nor links
  EXPECT_EQ(PolicyEngine::load(only_yaml).error().message(),
            "Rego policy directory " + only_yaml.string() + " contains no .rego files");

  // Both modules are broken: the first one added, a.rego, is the one reported.
  const fs::path folder = dir_.path() / "rego";
  fs::create_directories(folder);
  dir_.write("rego/b.rego", "not rego {\n");
  dir_.write("rego/a.REGO", "not rego either {\n");
  EXPECT_EQ(PolicyEngine::load(folder).error().message(),
            "failed to load Rego policy " + (folder / "a.REGO").string());

  // The first failure in path order is the one named, whether a file cannot be read or does not
  // compile with those before it.
  struct Mixed {
    const char* a;
    const char* b;
    const char* c;
    const char* named;
  };
  const char* ok = "package qor.policy\nallow if input.tool == \"click\"\n";
  const char* broken = "not rego {\n";
  const char* unreadable = "package qor.policy\n# \xff\n";  // not UTF-8: it cannot be read
  const Mixed mixed[] = {
      {ok, broken, unreadable, "b.rego"},
      {ok, unreadable, broken, "b.rego"},
      {broken, unreadable, ok, "a.rego"},
      {ok, ok, "package qor.policy\nallow contains 1\n", "c.rego"},
  };
  int n = 0;
  for (const Mixed& m : mixed) {
    const fs::path dir = dir_.path() / ("mixed" + std::to_string(n++));
    fs::create_directories(dir);
    const std::pair<const char*, const char*> files[] = {
        {"a.rego", m.a}, {"b.rego", m.b}, {"c.rego", m.c}};
    for (const auto& [name, text] : files) dir_.write((dir.filename() / name).string(), text);
    EXPECT_EQ(PolicyEngine::load(dir).error().message(),
              "failed to load Rego policy " + (dir / m.named).string());
  }
}

TEST_F(PolicyEngineTest, AnUnreadableRegoFileIsALoadingError) {
  const fs::path fifo = dir_.path() / "pipe.rego";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto engine = PolicyEngine::load(fifo);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().message(), "failed to load Rego policy " + fifo.string());
  EXPECT_NE(engine.error().full().find("not a regular file"), std::string::npos);
}

TEST_F(PolicyEngineTest, YamlLoadingErrorsAreWrappedUnderTheFile) {
  struct Case {
    std::string_view text;
    Chain causes;  // the messages under "failed to parse YAML policy {}"
  };
  const Case cases[] = {
      {"", {"the file holds no YAML document"}},
      {"allow: [click, '']\n", {"YAML tool lists cannot contain an empty tool name"}},
      {"deny: {tools: ['  ']}\n", {"YAML tool lists cannot contain an empty tool name"}},
      {"allow: [{tool: ' '}]\n", {"YAML allow rule has an empty tool name"}},
      {"allow: [{tool: scroll, constraints: {amount: {}}}]\n",
       {"invalid constraint for 'scroll.amount'", "constraint must define at least one check"}},
      {"allow: {rules: [{tool: scroll, constraints: {amount: {min: 5, max: 1}}}]}\n",
       {"invalid constraint for 'scroll.amount'", "min cannot be greater than max"}},
      {"allw: [click]\n", {"unknown field `allw`, expected `allow` or `deny` at line 1 column 1"}},
      {"allow: 5\n",
       {"data did not match any variant of untagged enum RawAllow at line 1 column 8"}},
      {"allow: {tools: [a], more: 1}\n",
       {"data did not match any variant of untagged enum RawAllow at line 1 column 8"}},
      {"allow:\n  - click\n  - [a]\n",
       {"data did not match any variant of untagged enum RawAllowEntry at line 3 column 5"}},
      {"allow: [{constraints: {}}]\n",
       {"data did not match any variant of untagged enum RawAllowEntry at line 1 column 9"}},
      {"deny: {tools: [a], x: 1}\n",
       {"data did not match any variant of untagged enum RawDeny at line 1 column 7"}},
      {"deny: [{tool: a}]\n",
       {"data did not match any variant of untagged enum RawDeny at line 1 column 7"}},
      {"allow: [click]\n---\ndeny: [click]\n",
       {"the file holds more than one YAML document at line 2 column 1"}},
  };
  for (const Case& c : cases) {
    const auto engine = load_yaml(c.text);
    ASSERT_FALSE(engine) << c.text;
    Chain expected = {"failed to parse YAML policy " + (dir_.path() / "policy.yaml").string()};
    expected.insert(expected.end(), c.causes.begin(), c.causes.end());
    EXPECT_EQ(engine.error().chain(), expected) << c.text;
  }
}

TEST_F(PolicyEngineTest, AnInvalidPatternCarriesTheLibrarysError) {
  const auto engine = load_yaml("allow: [{tool: t, constraints: {x: {pattern: 'a('}}}]\n");
  ASSERT_FALSE(engine);
  const Chain& chain = engine.error().chain();
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[1], "invalid constraint for 't.x'");
  EXPECT_EQ(chain[2], "invalid regex pattern");
  EXPECT_NE(chain[3].find("missing )"), std::string::npos) << chain[3];
}

TEST_F(PolicyEngineTest, AYamlFileThatIsNotUtf8CannotBeRead) {
  const auto engine = load_yaml(
      "allow: [cl\xFF"
      "ck]\n");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().chain(),
            (Chain{"failed to read YAML policy " + (dir_.path() / "policy.yaml").string(),
                   "stream did not contain valid UTF-8"}));
}

TEST_F(PolicyEngineTest, YamlDecisions) {
  using D = PolicyDecision;
  struct Case {
    std::string_view policy;
    std::string_view tool;
    std::string_view args;
    D decision;
  };
  const std::string_view scroll =
      "allow: [{tool: scroll, constraints: {amount: {min: 1, max: 10}}}]\n";
  const std::string_view two_rules =
      "allow:\n"
      "  - {tool: type_text, constraints: {text: {max_length: 3}}}\n"
      "  - {tool: type_text, constraints: {text: {pattern: '^ok'}}}\n";
  const Case cases[] = {
      // Lists, deny over allow, exact names.
      {"allow: [click]\ndeny: [click]\n", "click", "{}",
       D::denied("tool 'click' is explicitly denied")},
      {"allow: {tools: [click]}\ndeny: {tools: [kill_app]}\n", "kill_app", "{}",
       D::denied("tool 'kill_app' is explicitly denied")},
      {"allow: ['  click']\n", "click", "{}",
       D::denied("tool 'click' is not allowed by the YAML policy")},
      {"deny: [kill_app]\n", "click", "{}",
       D::denied("tool 'click' is not allowed by the YAML policy")},
      {"allow: [type_text]\n", "type_text_chars", "{}", D::allowed()},
      {"allow: [type_text_chars]\n", "type_text_chars", "{}",
       D::denied("tool 'type_text' is not allowed by the YAML policy")},
      // A rule without constraints admits any arguments object, and only an object.
      {"allow: [{tool: click}]\n", "click", R"({"x":1})", D::allowed()},
      {"allow: [{tool: click}]\n", "click", "[1]",
       D::denied("tool 'click' argument constraints were not satisfied: arguments must be a JSON "
                 "object")},
      // Bounds.
      {scroll, "scroll", R"({"amount":5})", D::allowed()},
      {scroll, "scroll", R"({"amount":1})", D::allowed()},
      {scroll, "scroll", R"({"amount":0})",
       D::denied("tool 'scroll' argument constraints were not satisfied: argument 'amount' must "
                 "be >= 1")},
      {scroll, "scroll", R"({"amount":10.5})",
       D::denied("tool 'scroll' argument constraints were not satisfied: argument 'amount' must "
                 "be <= 10")},
      {scroll, "scroll", R"({"amount":"5"})",
       D::denied("tool 'scroll' argument constraints were not satisfied: argument 'amount' must "
                 "be a number")},
      {scroll, "scroll", R"({"other":5})",
       D::denied("tool 'scroll' argument constraints were not satisfied: missing required "
                 "argument 'amount'")},
      {"allow: [{tool: zoom, constraints: {f: {min: 1.5}}}]\n", "zoom", R"({"f":1.25})",
       D::denied("tool 'zoom' argument constraints were not satisfied: argument 'f' must be >= "
                 "1.5")},
      // Texts: characters, not bytes; a pattern matches anywhere.
      {two_rules, "type_text", R"({"text":"h\u00e9\u00e9"})", D::allowed()},
      {two_rules, "type_text", R"({"text":"a long ok"})",
       D::denied("tool 'type_text' argument constraints were not satisfied: argument 'text' must "
                 "be at most 3 characters; argument 'text' does not match the required pattern")},
      {two_rules, "type_text", R"({"text":"ok, long enough"})", D::allowed()},
      {two_rules, "type_text", R"({"text":5})",
       D::denied("tool 'type_text' argument constraints were not satisfied: argument 'text' must "
                 "be a string; argument 'text' must be a string")},
      {"allow: [{tool: t, constraints: {s: {pattern: 'b+'}}}]\n", "t", R"({"s":"cabbage"})",
       D::allowed()},
      // Allowed values compare as JSON values: 1 is not 1.0, nor "1".
      {"allow: [{tool: t, constraints: {n: {allowed: [1]}}}]\n", "t", R"({"n":1})", D::allowed()},
      {"allow: [{tool: t, constraints: {n: {allowed: [1]}}}]\n", "t", R"({"n":1.0})",
       D::denied("tool 't' argument constraints were not satisfied: argument 'n' is not in the "
                 "allowed values")},
      {"allow: [{tool: t, constraints: {n: {allowed: ['1']}}}]\n", "t", R"({"n":1})",
       D::denied("tool 't' argument constraints were not satisfied: argument 'n' is not in the "
                 "allowed values")},
      {"allow: [{tool: t, constraints: {n: {allowed: [{a: [1, true, null]}]}}}]\n", "t",
       R"({"n":{"a":[1,true,null]}})", D::allowed()},
      // Constrained arguments are checked in ascending name order.
      {"allow: [{tool: t, constraints: {b: {min: 1}, a: {min: 1}}}]\n", "t", "{}",
       D::denied("tool 't' argument constraints were not satisfied: missing required argument "
                 "'a'")},
      // Reserved runtime arguments never reach a rule.
      {"allow: [{tool: t, constraints: {_session_id: {allowed: [s]}}}]\n", "t",
       R"({"_session_id":"s"})",
       D::denied("tool 't' argument constraints were not satisfied: missing required argument "
                 "'_session_id'")},
      // In a policy a repeated key keeps its last value.
      {"allow: [click]\nallow: [scroll]\n", "click", "{}",
       D::denied("tool 'click' is not allowed by the YAML policy")},
      {"allow: [click]\nallow: [scroll]\n", "scroll", "{}", D::allowed()},
  };
  for (const Case& c : cases) {
    const PolicyEngine engine = yaml(c.policy);
    EXPECT_EQ(engine.evaluate(c.tool, json_value(c.args)), c.decision)
        << c.policy << c.tool << " " << c.args << " -> "
        << engine.evaluate(c.tool, json_value(c.args)).text;
  }
}

}  // namespace
}  // namespace qor::core::policy
