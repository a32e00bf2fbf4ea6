// The driver client's in-process backend under a Rego policy: arguments a host gives as JSON text
// reach the policy as that text, so their numbers are judged as written and as received, as a
// call through the C interface is. A program of its own: the process reads its policy once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "driver/core/policy/configured_layers.h"
#include "driver/sdk/driver.h"
#include "driver/sdk/inproc/abi.h"
#include "driver/sdk/inproc/testing_tools.h"
#include "driver/sdk/native_abi.h"
#include "testing/test_certs.h"

namespace qor::sdk {
namespace {

TEST(NativePolicy, ArgumentTextReachesThePolicyAsWritten) {
  const fixtures::TempDir dir;
  const auto policy = dir.write("policy.rego",
                                "package qor.policy\n\nimport rego.v1\n\n"
                                "blocked if input.arguments.id == 18446744073709551617\n"
                                "blocked if input.arguments.amount >= 1000\n\n"
                                "allow if not blocked\n");
  ASSERT_EQ(::setenv(std::string(core::policy::kUserPolicyVariable).c_str(), policy.c_str(), 1), 0);
  auto runtime = runtime::testing_tools::make_testing_runtime();
  auto driver =
      QorDriver::over_native(std::make_shared<NativeAbiDriver>(ffi::make_handle(runtime)));
  TrustedSessionOptions options;
  options.public_session = "work";
  options.ttl_seconds = 3600;
  options.idle_ttl_seconds = 60;
  auto session = driver->create_trusted_session(options);
  ASSERT_TRUE(session) << session.error();

  struct Case {
    const char* arguments;
    bool denied;
  };
  const Case cases[] = {
      {R"({"id": 18446744073709551617})", true},
      {R"({"id": 18446744073709551616})", false},
      {R"({"amount": 999.99999999999999999})", true},
      {R"({"amount": 999.5})", false},
  };
  for (const Case& c : cases) {
    auto result = (*session)->call_tool("get_cursor_position", c.arguments);
    ASSERT_TRUE(result) << c.arguments << ": " << result.error();
    EXPECT_EQ(result->refusal_code == "permission_denied", c.denied) << c.arguments;
    EXPECT_EQ(result->text == "ran get_cursor_position", !c.denied) << c.arguments;
  }
  // A parsed value has only its doubles: they are what the policy judges, and the tool runs on.
  auto parsed = (*session)->invoke("get_cursor_position",
                                   *base::json::parse(R"({"amount": 999.99999999999999999})"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->refusal_code, "permission_denied");
  (*session)->close();
}

}  // namespace
}  // namespace qor::sdk
