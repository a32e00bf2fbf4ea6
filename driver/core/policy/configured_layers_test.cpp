// Configured policy layers: the digest of a policy path, loading one layer from the
// environment, and the managed-then-user authorization with slots filled once.
#include "driver/core/policy/configured_layers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "testing/test_certs.h"

namespace qor::core::policy {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using Kind = AuthorizationError::Kind;

// Fixture for tests that touch policy files or the environment: it gives each test a temporary
// folder and one variable name of its own. Tests set the variable themselves, and the teardown
// removes it so that none inherits a path from the one before.
class ConfiguredLayersTest : public ::testing::Test {
 protected:
  // A variable of this test alone, so loading a layer never reads the real ones.
  static constexpr const char* kVariable = "QOR_POLICY_LAYER_TEST_FILE";
  void TearDown() override { ::unsetenv(kVariable); }

  fixtures::TempDir dir_;
};

// A known-answer test of the hashed layout: 21 bytes of tag, 8 of length, 6 of name, 8 of length
// and 1 of content, 44 in all. The random part of the temporary path does not matter, since only
// the last path component is hashed.
TEST_F(ConfiguredLayersTest, DigestOfOneFileIsItsNameAndContentBehindTheTag) {
  // SHA-256 of "qor-driver-policy-v1\0", 00..06 "p.yaml", 00..01 "x".
  EXPECT_EQ(policy_sha256(dir_.write("p.yaml", "x")),
            "ee4d4341b717d5c9c6c66c7a048134194a7a04aad0f42154d98e488d1da8def0");
}

TEST_F(ConfiguredLayersTest, DigestOfAFolderCoversOnlyItsRegoFilesInOrder) {
  const fs::path folder = dir_.path() / "policies";
  fs::create_directories(folder / "sub");
  // The folder holds nothing but an empty subfolder here, so no file contributes. An empty folder
  // therefore has a valid digest and is not an error.
  EXPECT_EQ(policy_sha256(folder),
            "d0038ed1d58270ed9889262b5374659dc32283fa8694b1f865f39cabe5eaef71");  // the tag alone
  // b is written before a, so the order of creation differs from the order of the names. The YAML
  // file and the nested file are there to be passed over.
  dir_.write("policies/b.REGO", "package b\n");
  dir_.write("policies/a.rego", "package a\n");
  dir_.write("policies/c.yaml", "allow: [click]\n");
  dir_.write("policies/sub/d.rego", "package d\n");
  EXPECT_EQ(policy_sha256(folder),
            "e26fc8f7367ab6f64c82175fc35ca4bc32144d73077b5f7a8e049440e8fdccde");
  // The folder's own name is not hashed.
  const fs::path renamed = dir_.path() / "renamed";
  // A rename keeps the files and their contents, so an equal digest shows that only file names
  // enter it, not the folder's path.
  fs::rename(folder, renamed);
  EXPECT_EQ(policy_sha256(renamed),
            "e26fc8f7367ab6f64c82175fc35ca4bc32144d73077b5f7a8e049440e8fdccde");
}

TEST_F(ConfiguredLayersTest, DigestOfAMissingPathIsAnError) {
  const fs::path missing = dir_.path() / "missing";
  const auto digest = policy_sha256(missing);
  ASSERT_FALSE(digest);
  // The text speaks of a directory because a path that is not a regular file, even one that does
  // not exist, takes the folder branch of policy_sha256.
  EXPECT_EQ(digest.error().message(), "failed to read policy directory " + missing.string());
}

TEST_F(ConfiguredLayersTest, LoadingALayerFromItsVariable) {
  const auto unset = load_configured_layer(kVariable);
  // Two levels are checked: the outer result is a success, and the optional inside it is empty. An
  // unset variable is thus not an error.
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->has_value());

  const fs::path missing = dir_.path() / "missing.yaml";
  ::setenv(kVariable, missing.c_str(), 1);
  EXPECT_EQ(load_configured_layer(kVariable).error(),
            "configured permission policy path does not exist: " + missing.string());
  ::setenv(kVariable, "", 1);
  // Set but empty still counts as configured, so the call fails, and the message ends with the
  // empty path.
  EXPECT_EQ(load_configured_layer(kVariable).error(),
            "configured permission policy path does not exist: ");

  const fs::path broken = dir_.write("broken.yaml", "allow: 5\n");
  ::setenv(kVariable, broken.c_str(), 1);
  // The file exists and can be hashed, so this error comes from the engine loader, between the two
  // digests.
  EXPECT_EQ(load_configured_layer(kVariable).error(),
            "failed to parse YAML policy " + broken.string());

  const fs::path good = dir_.write("good.yaml", "allow: [click]\n");
  ::setenv(kVariable, good.c_str(), 1);
  const auto layer = load_configured_layer(kVariable);
  // The first test is for the expected, the second for the optional inside it; both must hold
  // before the layer is read.
  ASSERT_TRUE(layer && *layer);
  EXPECT_EQ((*layer)->sha256, policy_sha256(good).value());
  EXPECT_EQ((*layer)->engine.evaluate("click", Value::object()), PolicyDecision::allowed());
}

TEST_F(ConfiguredLayersTest, AFileReplacedWhileLoadingIsRefused) {
  const fs::path path = dir_.write("policy.yaml", "allow: [click]\n");
  ::setenv(kVariable, path.c_str(), 1);
  const auto replaced = load_configured_layer(kVariable, [&](const fs::path& p) {
    auto engine = PolicyEngine::load(p);
    EXPECT_TRUE(base::write_atomic(p, "allow: [click, kill_app]\n"));
    return engine;
  });
  EXPECT_EQ(replaced.error(),
            "configured permission policy changed while it was being loaded: " + path.string());
}

// A layer loader that serves layers by variable and counts what was asked of it.
struct FakeLayers {
  // Three states in one field: an empty outer optional means the layer is not configured, an error
  // is a failed load, and a value is what the loader returns. Tests set only the fields they care
  // about.
  std::optional<std::expected<std::optional<ConfiguredPolicyLayer>, std::string>> managed;
  std::optional<std::expected<std::optional<ConfiguredPolicyLayer>, std::string>> user;
  // Atomic because the concurrency test may reach the loader from several threads.
  std::atomic<int> managed_loads = 0;
  std::atomic<int> user_loads = 0;

  // The returned function keeps a pointer to this object, so a FakeLayers must outlive the layers
  // built from it; the tests declare it first for that reason.
  ConfiguredPolicyLayers::LayerLoader loader() {
    return [this](std::string_view variable)
               -> std::expected<std::optional<ConfiguredPolicyLayer>, std::string> {
      const bool is_managed = variable == kManagedPolicyVariable;
      EXPECT_TRUE(is_managed || variable == kUserPolicyVariable) << variable;
      ++(is_managed ? managed_loads : user_loads);
      const auto& slot = is_managed ? managed : user;
      // An unconfigured field turns into a successful result without a layer, the same answer
      // load_configured_layer gives for an unset variable.
      return slot.value_or(std::optional<ConfiguredPolicyLayer>());
    };
  }
};

class PolicyLayersTest : public ConfiguredLayersTest {
 protected:
  // A layer of one policy file; ".rego" makes it a Rego policy.
  ConfiguredPolicyLayer layer(std::string_view text, std::string_view extension = ".yaml") {
    // The counter gives each layer its own file name, so a managed and a user policy in one test
    // do not overwrite each other.
    const fs::path path = last_path_ =
        dir_.write("layer" + std::to_string(++count_) + std::string(extension), text);
    return ConfiguredPolicyLayer{policy_sha256(path).value(), PolicyEngine::load(path).value()};
  }
  int count_ = 0;
  // Overwritten by each call of layer(), so a test that needs the path must read it before
  // building the next layer.
  fs::path last_path_;  // of the latest layer
};

TEST_F(PolicyLayersTest, WithoutLayersEveryCallPasses) {
  FakeLayers fake;
  ConfiguredPolicyLayers layers(fake.loader());
  // Without a layer neither the tool name nor the shape of the arguments is examined: an array
  // passes as well as an object. The two calls together cost one load per slot.
  EXPECT_TRUE(layers.authorize("kill_app", Value::object()));
  EXPECT_TRUE(layers.authorize("generic_shell", Value::array()));
  EXPECT_EQ(fake.managed_loads, 1);
  EXPECT_EQ(fake.user_loads, 1);
}

TEST_F(PolicyLayersTest, AManagedLoadingErrorStaysAndTheUserLayerIsNeverLoaded) {
  FakeLayers fake;
  fake.managed =
      std::unexpected(std::string("configured permission policy path does not exist: /m"));
  // This error is set so that it would show if the user slot were ever consulted after the managed
  // one failed.
  fake.user = std::unexpected(std::string("failed to parse YAML policy /u"));
  ConfiguredPolicyLayers layers(fake.loader());
  // Repeated calls check that the stored error is returned again: three refusals come from a
  // single load.
  for (int i = 0; i < 3; ++i) {
    const auto result = layers.authorize("click", Value::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Policy loading error: managed policy: configured permission policy path does not "
              "exist: /m");
  }
  EXPECT_EQ(fake.managed_loads, 1);
  EXPECT_EQ(fake.user_loads, 0);
}

TEST_F(PolicyLayersTest, TheManagedLayerDecidesFirst) {
  FakeLayers fake;
  // The lists give one call for each case: kill_app is denied by the managed policy, scroll is
  // allowed only by the user policy, and click only by the managed one.
  fake.managed = layer("allow: [click]\ndeny: [kill_app]\n");
  fake.user = layer("allow: [scroll]\n");
  ConfiguredPolicyLayers layers(fake.loader());
  EXPECT_EQ(layers.authorize("kill_app", Value::object()),
            std::unexpected(AuthorizationError{
                Kind::kPermissionDenied, "managed policy: tool 'kill_app' is explicitly denied"}));
  // Both layers must allow; the managed one is asked first, even when both deny.
  EXPECT_EQ(layers.authorize("scroll", Value::object()).error().to_string(),
            "Permission denied: managed policy: tool 'scroll' is not allowed by the YAML policy");
  EXPECT_EQ(layers.authorize("click", Value::object()).error().to_string(),
            "Permission denied: user policy: tool 'click' is not allowed by the YAML policy");
}

TEST_F(PolicyLayersTest, AFailedEvaluationRefusesTheCallInEitherLayer) {
  // Each policy passes the load-time probe and fails, or denies, for the call's arguments, while
  // the other layer allows the call. "{}" stands for the policy file.
  Value deep = Value::object();
  // Builds 100 nested objects, each under the key "a", around an empty one. The policy itself
  // allows everything, so only the depth of the input can make the call fail.
  for (int i = 0; i < 100; ++i) deep = Value{{"a", deep}};
  struct Case {
    const char* name;
    std::string policy;
    Value arguments;
    std::string detail;  // after "managed policy: " or "user policy: "
    // Most rows fail in evaluation; the row that ends in a plain denial overrides this.
    Kind kind = Kind::kEvaluationError;
  };
  // In the first row the reported line is 4 because the test puts "package qor.policy" and a blank
  // line ahead of the policy, which makes the second rule the fourth line of the file. In the last
  // row 10 / 0 makes the rule undefined, so the outcome is a denial and not an evaluation error.
  const std::vector<Case> cases = {
      {"conflicting values",
       "allow if input.tool == \"click\"\nallow := false if input.arguments.no\n",
       Value{{"no", true}},
       "{}:4: eval_conflict_error: complete rules must not produce multiple outputs"},
      {"a value that is not a boolean", "default allow := true\nallow := input.arguments.ok\n",
       Value{{"ok", 5}}, "data.qor.policy.allow must evaluate to a boolean, got 5"},
      {"arguments nested too deep", "allow := true\n", deep,
       "rego_input_error: input document: document nested too deeply"},
      // A failing built-in leaves the rule undefined, as evaluators do unless told otherwise.
      {"a failing built-in", "allow := 10 / input.arguments.n > 1\n", Value{{"n", 0}},
       "tool 'click' is not allowed by the Rego policy", Kind::kPermissionDenied},
  };
  for (const Case& c : cases) {
    for (const bool managed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (managed ? " (managed)" : " (user)"));
      // A new fake for each round leaves the previous round's layers behind, so exactly the two
      // layers set below take part.
      FakeLayers fake;
      (managed ? fake.managed : fake.user) = layer("package qor.policy\n\n" + c.policy, ".rego");
      std::string detail = c.detail;
      // Must run before the other layer is created, since layer() replaces last_path_ and the
      // expected text would then name the wrong file.
      if (const auto at = detail.find("{}"); at != std::string::npos) {
        detail.replace(at, 2, last_path_.string());
      }
      (managed ? fake.user : fake.managed) = layer("allow: [click]\n");
      ConfiguredPolicyLayers layers(fake.loader());
      const auto decided = layers.authorize("click", c.arguments);
      // An unexpected admission is turned into the text "allowed", so it shows up as a plain
      // mismatch and error() is never called on a success.
      EXPECT_EQ(decided ? "allowed" : decided.error().to_string(),
                (AuthorizationError{
                     c.kind, std::string(managed ? "managed" : "user") + " policy: " + detail})
                    .to_string());
    }
  }
}

TEST_F(PolicyLayersTest, ACancelledCallEndsTheDecisionOfEitherLayer) {
  std::stop_source cancelled;
  cancelled.request_stop();
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed" : "user");
    FakeLayers fake;
    (managed ? fake.managed : fake.user) =
        layer("package qor.policy\n\nallow := input.tool == \"click\"\n", ".rego");
    (managed ? fake.user : fake.managed) = layer("allow: [click]\n");
    ConfiguredPolicyLayers layers(fake.loader());
    // Run without a token first, to show that both layers allow click; the refusal that follows is
    // then due to the cancel alone.
    EXPECT_TRUE(layers.authorize("click", Value::object()));
    // When the user layer holds the Rego policy, the managed YAML layer comes first and still lets
    // the cancelled call through, so the error names the user policy.
    const auto decided = layers.authorize("click", Value::object(), cancelled.get_token());
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().to_string(),
              std::string("Policy evaluation error: ") + (managed ? "managed" : "user") +
                  " policy: eval_cancel_error: caller cancelled query execution");
  }
}

// The managed policy allows click, so the prefix shows that the failure is credited to the layer
// that could not be loaded.
TEST_F(PolicyLayersTest, AUserLoadingErrorIsReportedAsTheUserPolicy) {
  FakeLayers fake;
  fake.managed = layer("allow: [click]\n");
  fake.user = std::unexpected(std::string("failed to parse YAML policy /u.yaml"));
  ConfiguredPolicyLayers layers(fake.loader());
  EXPECT_EQ(layers.authorize("click", Value::object()).error().to_string(),
            "Policy loading error: user policy: failed to parse YAML policy /u.yaml");
}

TEST_F(PolicyLayersTest, ConcurrentFirstCallersShareOneLoad) {
  FakeLayers fake;
  fake.managed = layer("allow: [click]\n");
  ConfiguredPolicyLayers layers(fake.loader());
  std::atomic<int> allowed = 0;
  {
    // The threads live in an inner scope because the jthread destructor joins: at its closing
    // brace all eight calls have finished, and the counters can be compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Counting the admissions shows that callers which waited for the load also got the
        // finished layer, not an empty or partial one.
        if (layers.authorize("click", Value::object())) ++allowed;
      });
    }
  }
  EXPECT_EQ(allowed, 8);
  EXPECT_EQ(fake.managed_loads, 1);
  EXPECT_EQ(fake.user_loads, 1);
}

// The layer name in the second text is part of the detail: to_string adds only the prefix for the
// kind, and authorize puts the layer in front.
TEST(AuthorizationError, DisplayTexts) {
  EXPECT_EQ((AuthorizationError{Kind::kPermissionDenied, "x"}).to_string(), "Permission denied: x");
  EXPECT_EQ((AuthorizationError{Kind::kEvaluationError, "user policy: y"}).to_string(),
            "Policy evaluation error: user policy: y");
  EXPECT_EQ((AuthorizationError{Kind::kLoadingError, "z"}).to_string(), "Policy loading error: z");
}

}  // namespace
}  // namespace qor::core::policy
