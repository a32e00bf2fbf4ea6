// Tests of the SDK's small records: completion states, driver metadata and its compatibility
// check, trusted session options, and the private worker's request and answer lines.
#include <gtest/gtest.h>

#include <limits>

#include "driver/sdk/errors.h"
#include "driver/sdk/metadata.h"
#include "driver/sdk/session_options.h"
#include "driver/sdk/worker.h"

namespace qor::sdk {
namespace {

using base::json::Value;

core::daemon::DaemonMetadata good_metadata() {
  return {.driver_version = "9.9.9",
          .contract_version = "0.8.0",
          .tools_list_schema_version = "1",
          .capability_version = "1",
          .mcp_protocol_version = "2025-06-18",
          .pid = 7,
          .embedded = false,
          .host_bundle_id = std::nullopt};
}

TEST(ActionCompletionRead, StringsAndSingleKeyObjects) {
  EXPECT_EQ(read_action_completion(Value("not_started")), ActionCompletion::kNotStarted);
  EXPECT_EQ(read_action_completion(Value("completed")), ActionCompletion::kCompleted);
  EXPECT_EQ(read_action_completion(Value{{"unknown", nullptr}}), ActionCompletion::kUnknown);
  EXPECT_FALSE(read_action_completion(Value("Completed")));
  EXPECT_FALSE(read_action_completion(Value{{"unknown", 1}}));
  EXPECT_FALSE(read_action_completion(Value{{"unknown", nullptr}, {"completed", nullptr}}));
  EXPECT_FALSE(read_action_completion(Value(1)));
}

TEST(DaemonMetadataCheck, FirstMismatchInOrderWins) {
  const struct {
    const char* name;
    void (*change)(core::daemon::DaemonMetadata&);
    std::optional<std::string> error;
  } cases[] = {
      {"all four right, any driver version", [](auto&) {}, std::nullopt},
      {"contract", [](auto& m) { m.contract_version = "0.9.0"; },
       "incompatible daemon: contract version 0.9.0 does not match SDK 0.8.0"},
      {"contract wins over the rest",
       [](auto& m) {
         m.contract_version = "0.9.0";
         m.mcp_protocol_version = "x";
       },
       "incompatible daemon: contract version 0.9.0 does not match SDK 0.8.0"},
      {"tools-list before capability",
       [](auto& m) {
         m.tools_list_schema_version = "2";
         m.capability_version = "2";
       },
       "incompatible daemon: tools-list schema version 2 does not match SDK 1"},
      {"capability", [](auto& m) { m.capability_version = "2"; },
       "incompatible daemon: capability version 2 does not match SDK 1"},
      {"protocol", [](auto& m) { m.mcp_protocol_version = "2024-11-05"; },
       "incompatible daemon: MCP protocol version 2024-11-05 does not match SDK 2025-06-18"},
      {"no trimming", [](auto& m) { m.contract_version = " 0.8.0"; },
       "incompatible daemon: contract version  0.8.0 does not match SDK 0.8.0"},
      {"no version arithmetic", [](auto& m) { m.contract_version = "0.8"; },
       "incompatible daemon: contract version 0.8 does not match SDK 0.8.0"},
  };
  for (const auto& c : cases) {
    auto metadata = good_metadata();
    c.change(metadata);
    const auto checked = validate_daemon_metadata(metadata);
    if (c.error) {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), DriverError::protocol(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(checked) << c.name;
    }
  }
}

TEST(DriverMetadataForms, WrittenWithNullBundleAndReadBack) {
  DriverMetadata metadata = DriverMetadata::from_daemon(good_metadata());
  const std::string written = write_driver_metadata(metadata);
  EXPECT_EQ(
      written,
      R"({"driver_version":"9.9.9","contract_version":"0.8.0","tools_list_schema_version":"1",)"
      R"("capability_version":"1","mcp_protocol_version":"2025-06-18","pid":7,)"
      R"("embedded":false,"host_bundle_id":null})");
  EXPECT_EQ(read_driver_metadata(std::string_view(written)), metadata);

  auto with_extra = read_driver_metadata(std::string_view(
      R"({"x":1,"driver_version":"d","contract_version":"c","tools_list_schema_version":"t",)"
      R"("capability_version":"k","mcp_protocol_version":"m","pid":1,"embedded":true})"));
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_FALSE(with_extra->host_bundle_id);

  EXPECT_FALSE(read_driver_metadata(std::string_view(
      R"({"driver_version":"d","contract_version":"c","tools_list_schema_version":"t",)"
      R"("capability_version":"k","mcp_protocol_version":"m","embedded":true})")));
  EXPECT_FALSE(read_driver_metadata(std::string_view(
      R"({"pid":1,"pid":1,"driver_version":"d","contract_version":"c",)"
      R"("tools_list_schema_version":"t","capability_version":"k","mcp_protocol_version":"m",)"
      R"("embedded":true})")));
  EXPECT_EQ(read_driver_metadata(Value(true)).error(),
            "invalid type: expected struct DriverMetadata, got a boolean");
  EXPECT_TRUE(read_driver_metadata(*base::json::parse(R"(["d","c","t","k","m",1,true,"b"])")));
}

TEST(TrustedSessionOptionsForm, SixKeysSortedWithNullPaths) {
  const TrustedSessionOptions options{.public_session = "S",
                                      .mode = SessionPermissionMode::kBounded,
                                      .ttl_seconds = 3600,
                                      .idle_ttl_seconds = 300,
                                      .capability_manifest_path = std::nullopt,
                                      .bounded_manifest_path = "P"};
  EXPECT_EQ(base::json::write(options.to_json()),
            R"({"bounded_manifest_path":"P","capability_manifest_path":null,)"
            R"("idle_ttl_seconds":300,"mode":"bounded","public_session":"S","ttl_seconds":3600})");
  const TrustedSessionOptions zero{.public_session = "",
                                   .mode = SessionPermissionMode::kUnrestricted};
  EXPECT_EQ(base::json::write(zero.to_json()),
            R"({"bounded_manifest_path":null,"capability_manifest_path":null,)"
            R"("idle_ttl_seconds":0,"mode":"unrestricted","public_session":"","ttl_seconds":0})");
}

TEST(ChannelRequestWrite, KeysInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(write_channel_request({.request_id = 5, .generation = "g", .operation = "metadata"}),
            R"({"protocol_version":1,"request_id":5,"generation":"g","operation":"metadata"})");
  EXPECT_EQ(write_channel_request({.request_id = std::numeric_limits<std::uint64_t>::max(),
                                   .generation = "g",
                                   .operation = "call",
                                   .name = "click",
                                   .arguments = Value{{"x", 1}},
                                   .session_handle = "h"}),
            R"({"protocol_version":1,"request_id":18446744073709551615,"generation":"g",)"
            R"("operation":"call","name":"click","arguments":{"x":1},"session_handle":"h"})");
}

TEST(ChannelResponseRead, FormsAndRefusals) {
  auto object =
      read_channel_response(R"({"protocol_version":1,"request_id":2,"generation":"g","ok":true,)"
                            R"("completion":"completed","result":{"a":1},"extra":0})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->result, (Value{{"a", 1}}));
  auto array = read_channel_response(R"([1,2,"g",false,"not_started",null,"e","busy"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->completion, ActionCompletion::kNotStarted);
  EXPECT_EQ(array->error_code, "busy");
  EXPECT_FALSE(read_channel_response(R"([1,2,"g",false,"not_started",null,"e"])"));
  EXPECT_FALSE(
      read_channel_response(R"({"protocol_version":1,"request_id":2,"generation":"g","ok":true})"));
  EXPECT_FALSE(read_channel_response(
      R"({"protocol_version":1,"request_id":2,"generation":"g","ok":true,"completion":"done"})"));
  EXPECT_EQ(read_channel_response("7").error(),
            "invalid type: expected struct ChannelResponse, got an integer");
}

}  // namespace
}  // namespace qor::sdk
