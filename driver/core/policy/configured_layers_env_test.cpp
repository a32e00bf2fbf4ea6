// The process's own policy layers, named by the real environment variables. ctest runs this
// file three times, each in its own process with its own environment (see CMakeLists.txt):
// no variable, a managed path that does not exist, and a user policy file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/core/policy/configured_layers.h"

namespace qor::core::policy {
namespace {

using base::json::Value;

std::string variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? "" : value;
}

#if defined(QOR_POLICY_ENV_NONE)
TEST(ProcessPolicyLayers, WithoutVariablesEveryCallPasses) {
  if (!variable(kManagedPolicyVariable).empty() || !variable(kUserPolicyVariable).empty()) {
    GTEST_SKIP() << "a policy variable is set in this environment";
  }
  EXPECT_TRUE(authorize_tool_call("kill_app", Value::object()));
  EXPECT_TRUE(authorize_tool_call("no_such_tool", Value::array()));
}
#elif defined(QOR_POLICY_ENV_MANAGED_MISSING)
TEST(ProcessPolicyLayers, AMissingManagedPathFailsEveryCall) {
  const std::string expected =
      "Policy loading error: managed policy: configured permission policy path does not exist: " +
      variable(kManagedPolicyVariable);
  for (const char* tool : {"click", "kill_app"}) {
    const auto result = authorize_tool_call(tool, Value::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AuthorizationError::Kind::kLoadingError);
    EXPECT_EQ(result.error().to_string(), expected);
  }
}
#elif defined(QOR_POLICY_ENV_USER_FILE)
TEST(ProcessPolicyLayers, TheUserPolicyDecides) {
  ASSERT_FALSE(variable(kUserPolicyVariable).empty());
  EXPECT_TRUE(authorize_tool_call("click", Value::object()));
  EXPECT_EQ(authorize_tool_call("kill_app", Value::object()).error().to_string(),
            "Permission denied: user policy: tool 'kill_app' is explicitly denied");
  EXPECT_EQ(authorize_tool_call("scroll", Value::object()).error().to_string(),
            "Permission denied: user policy: tool 'scroll' is not allowed by the YAML policy");
}
#endif

}  // namespace
}  // namespace qor::core::policy
