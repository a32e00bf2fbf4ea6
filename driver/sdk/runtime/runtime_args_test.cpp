// Runtime arguments: namespacing and restoring session identifiers, and the admission stages'
// argument rules.
#include "driver/sdk/runtime/runtime_args.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <thread>

#include "driver/contract/tool_index.h"
#include "driver/core/agent_cursor.h"
#include "driver/sdk/runtime/refusals.h"

namespace qor::runtime {
namespace {

using core::Duration;

constexpr std::string_view kScope = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherScope = "fedcba9876543210fedcba9876543210";

// A context whose runtime scope key reads `kScope`.
EffectiveAuthorizationContext scope_context() {
  EffectiveAuthorizationContext context;
  context.runtime_scope_id.bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  return context;
}

std::string prefix() { return runtime_prefix(kScope); }

std::string item_text(const ToolResult& result, std::size_t item = 0) {
  return std::get<TextContent>(result.content.at(item)).text;
}

TEST(RuntimePrefix, Is47CharactersAroundTheScopeKey) {
  EXPECT_EQ(scope_context().runtime_scope_key(), kScope);
  EXPECT_EQ(prefix(), "__qor_runtime_0123456789abcdef0123456789abcdef:");
  EXPECT_EQ(prefix().size(), 47u);
}

TEST(NamespaceRuntimeArgs, TheWorkSessionGoesOutPrefixedAndComesBackAsWork) {
  Json arguments = {{"session", "work"}, {"x", 10}};
  const std::string p = namespace_runtime_args(arguments, scope_context(), {});
  EXPECT_EQ(p, prefix());
  EXPECT_EQ(arguments, (Json{{"session", p + "work"},
                             {"_session_id", p + "work"},
                             {"_public_session_label", "work"},
                             {"x", 10}}));

  // Whatever the tool echoes of the prefixed identifier is restored before the caller sees it.
  ToolResult result;
  result.content.emplace_back(TextContent{"ended " + p + "work and " + p + "work", std::nullopt});
  result.structured_content = Json{{"session", p + "work"},
                                   {"sessions", Json::array({p + "work", "other"})},
                                   {p + "work", {{"label", "work"}}}};
  restore_public_runtime_result(result, p);
  EXPECT_EQ(item_text(result), "ended work and work");
  EXPECT_EQ(*result.structured_content, (Json{{"session", "work"},
                                              {"sessions", Json::array({"work", "other"})},
                                              {"work", {{"label", "work"}}}}));
}

TEST(NamespaceRuntimeArgs, TheDefaultSessionStaysDefaultAndHasNoLabel) {
  Json arguments = {{"session", "default"}, {"cursor_id", "default"}};
  namespace_runtime_args(arguments, scope_context(), {});
  EXPECT_EQ(arguments,
            (Json{{"session", "default"}, {"_session_id", "default"}, {"cursor_id", "default"}}));
}

TEST(NamespaceRuntimeArgs, OnlyTheCallsOwnPrefixIsNotAddedAgain) {
  const std::string own = prefix() + "work";
  const std::string foreign = runtime_prefix(kOtherScope) + "work";
  Json arguments = {{"session", own}, {"cursor_id", foreign}};
  namespace_runtime_args(arguments, scope_context(), {});
  EXPECT_EQ(arguments["session"], own);
  EXPECT_EQ(arguments["_session_id"], own);
  EXPECT_EQ(arguments["cursor_id"], prefix() + foreign);
  EXPECT_FALSE(arguments.contains("_public_session_label"));

  Json labelled = {{"session", foreign}};
  namespace_runtime_args(labelled, scope_context(), {});
  EXPECT_FALSE(labelled.contains("_public_session_label"));  // any scope's prefix counts here
}

TEST(NamespaceRuntimeArgs, EvidenceAndContextFillTheRuntimeArguments) {
  TrustedInvocationEvidence evidence;
  evidence.session_id = "host-session";
  evidence.transport_session_id = "host-transport";
  evidence.browser_download_approved = true;
  evidence.native_window_pixels = true;
  EffectiveAuthorizationContext context = scope_context();
  context.transport_session = "context-transport";
  context.idle_lifetime = Duration::seconds(1).saturating_add(Duration::nanos(999'999'999));
  context.delegated = true;

  Json arguments = {{"session", "work"}};
  namespace_runtime_args(arguments, context, evidence);
  const std::string p = prefix();
  EXPECT_EQ(arguments, (Json{{"session", p + "work"},
                             {"_session_id", p + "host-session"},
                             {"_transport_session_id", p + "host-transport"},
                             {"_qor_browser_download_mcp_host_approved", true},
                             {"_native_window_pixels", true},
                             {"_public_session_label", "work"},
                             {"_session_idle_ttl_ms", 1999}}));

  // Without evidence the context's transport session fills in; without the delegated flag no
  // idle lifetime is passed on.
  Json plain = Json::object();
  context.delegated = false;
  namespace_runtime_args(plain, context, {});
  EXPECT_EQ(plain, (Json{{"_transport_session_id", p + "context-transport"}}));
}

TEST(NamespaceRuntimeArgs, TheIdleLifetimeSaturates) {
  EffectiveAuthorizationContext context = scope_context();
  context.delegated = true;
  constexpr std::uint64_t kLargestSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  context.idle_lifetime = Duration::seconds(kLargestSeconds);
  Json arguments = Json::object();
  namespace_runtime_args(arguments, context, {});
  EXPECT_EQ(arguments["_session_idle_ttl_ms"].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max() / 1000 * 1000);

  context.idle_lifetime = Duration::seconds(kLargestSeconds).saturating_add(Duration::millis(999));
  namespace_runtime_args(arguments, context, {});
  EXPECT_EQ(arguments["_session_idle_ttl_ms"].get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(NamespaceRuntimeArgs, LeavesOtherValuesAlone) {
  Json array = Json::array({"work"});
  EXPECT_EQ(namespace_runtime_args(array, scope_context(), {}), prefix());
  EXPECT_EQ(array, Json::array({"work"}));

  // A present transport member of any type keeps the context's transport out.
  EffectiveAuthorizationContext context = scope_context();
  context.transport_session = "t";
  Json arguments = {{"session", ""}, {"cursor_id", 7}, {"_transport_session_id", nullptr}};
  namespace_runtime_args(arguments, context, {});
  EXPECT_EQ(arguments,
            (Json{{"session", ""}, {"cursor_id", 7}, {"_transport_session_id", nullptr}}));
}

TEST(RestoreRuntimeValue, AKeyCollisionKeepsTheLaterMemberAndIsReported) {
  const std::string p = prefix();
  Json value = {{p + "a", 1}, {"a", 2}};
  EXPECT_TRUE(restore_public_runtime_value(value, p));
  EXPECT_EQ(value, (Json{{"a", 2}}));

  Json nested = Json::array({Json{{"b", 1}}, Json{{"c", Json{{p + "d", 1}, {"d", 2}}}}});
  EXPECT_TRUE(restore_public_runtime_value(nested, p));

  Json clean = {{"x" + p + "y", p}};
  EXPECT_FALSE(restore_public_runtime_value(clean, p));
  EXPECT_EQ(clean, (Json{{"xy", ""}}));
}

TEST(RestoreRuntimeResult, ACollisionReplacesTheWholeResult) {
  const std::string p = prefix();
  ToolResult result;
  result.content.emplace_back(TextContent{"ok", std::nullopt});
  result.is_error = false;
  result.structured_content = Json{{"outer", {{p + "a", 1}, {"a", 2}}}};
  restore_public_runtime_result(result, p);
  EXPECT_EQ(result.is_error, true);
  EXPECT_EQ(item_text(result),
            "internal runtime namespace restoration produced a duplicate output key");
  EXPECT_EQ(*result.structured_content, (Json{{"code", "runtime_output_key_collision"}}));
}

TEST(RestoreRuntimeResult, ImageItemsAreNotTouched) {
  const std::string p = prefix();
  ToolResult result;
  result.content.emplace_back(ImageContent{"AAAA" + p, "image/png", std::nullopt});
  result.content.emplace_back(TextContent{p + "work", std::nullopt});
  restore_public_runtime_result(result, p);
  EXPECT_EQ(std::get<ImageContent>(result.content[0]).data, "AAAA" + p);
  EXPECT_EQ(item_text(result, 1), "work");
  EXPECT_FALSE(result.structured_content);
}

TEST(SessionSelectingTool, AllButTwoToolsSelectASession) {
  EXPECT_FALSE(session_selecting_tool("health_report"));
  EXPECT_FALSE(session_selecting_tool("check_permissions"));
  EXPECT_TRUE(session_selecting_tool("list_apps"));
  EXPECT_TRUE(session_selecting_tool("no_such_tool"));
}

TEST(AdvertisedSchema, AClosedSchemaGainsTheSessionArgument) {
  const Json closed = {{"type", "object"},
                       {"additionalProperties", false},
                       {"properties", {{"x", {{"type", "integer"}}}}}};
  const Json advertised = advertised_runtime_input_schema("list_apps", closed);
  EXPECT_EQ(advertised.at("properties").at("session"),
            (Json{{"type", "string"},
                  {"description",
                   "For multi-call work, prefer a short public session label and repeat it on "
                   "every call that accepts it. Omit it to use the authenticated transport's "
                   "implicit lifecycle session."}}));
  EXPECT_EQ(advertised.at("properties").at("x"), closed.at("properties").at("x"));

  Json own_session = closed;
  own_session["properties"]["session"] = {{"type", "integer"}};
  EXPECT_EQ(advertised_runtime_input_schema("list_apps", own_session), own_session);

  Json open = closed;
  open["additionalProperties"] = true;
  EXPECT_EQ(advertised_runtime_input_schema("list_apps", open), open);

  const Json no_properties = {{"additionalProperties", false}};
  EXPECT_EQ(advertised_runtime_input_schema("list_apps", no_properties), no_properties);
}

TEST(AdvertisedSchema, TypedTargetToolsGetTheCataloguesTarget) {
  const Json catalogue_target =
      contract::tool_contract("click")->input_schema["properties"]["target"];
  ASSERT_TRUE(catalogue_target.is_object());
  const Json own = {
      {"additionalProperties", false},
      {"properties", {{"x", {{"type", "number"}}}, {"target", {{"type", "string"}}}}}};
  EXPECT_EQ(advertised_runtime_input_schema("click", own)["properties"]["target"],
            catalogue_target);
  // A tool without typed targets keeps whatever "target" it declares.
  EXPECT_EQ(advertised_runtime_input_schema("list_windows", own)["properties"]["target"],
            own["properties"]["target"]);
  EXPECT_EQ(advertised_runtime_input_schema("zoom", own)["properties"]["target"],
            own["properties"]["target"]);

  // The catalogue's own click accepts a typed target and a session, nothing unknown.
  const ToolDefinition click{"click", "", contract::tool_contract("click")->input_schema, false};
  EXPECT_EQ(unknown_argument(click, Json{{"target", {{"kind", "desktop"}}}, {"session", "s"}}),
            std::nullopt);
  EXPECT_EQ(unknown_argument(click, Json{{"dispatch", "foreground"}}), "dispatch");
}

TEST(UnknownArgument, TheFirstNameTheAdvertisedSchemaRefuses) {
  const ToolDefinition listed{
      "tool", "", {{"additionalProperties", false}, {"properties", {{"x", {}}}}}, false};
  EXPECT_EQ(unknown_argument(listed, Json{{"x", 1}, {"session", "s"}}), std::nullopt);
  EXPECT_EQ(unknown_argument(listed, Json{{"x", 1}, {"zz", 2}, {"b", 3}}), "b");
  EXPECT_EQ(unknown_argument(listed, Json::array({"b"})), std::nullopt);

  const ToolDefinition bare{"tool", "", {{"additionalProperties", false}}, false};
  EXPECT_EQ(unknown_argument(bare, Json{{"b", 1}, {"a", 2}}), "a");
  EXPECT_EQ(unknown_argument(bare, Json::object()), std::nullopt);

  const ToolDefinition open{"tool", "", {{"properties", {{"x", {}}}}}, false};
  EXPECT_EQ(unknown_argument(open, Json{{"anything", 1}}), std::nullopt);
  const ToolDefinition not_false{"tool", "", {{"additionalProperties", 0}}, false};
  EXPECT_EQ(unknown_argument(not_false, Json{{"anything", 1}}), std::nullopt);
}

TEST(DeliveryMode, TheDispatchAliasAndAnyCaseOfForeground) {
  const ToolDefinition with_mode{
      "click", "", {{"properties", {{"delivery_mode", {{"type", "string"}}}}}}, false};
  const ToolDefinition without_mode{"click", "", {{"properties", {{"x", {}}}}}, false};
  struct Case {
    Json given;
    Json normalized;
  };
  const Case cases[] = {
      {{{"dispatch", "FOREGROUND"}}, {{"delivery_mode", "foreground"}}},
      {{{"dispatch", "Foreground"}, {"x", 1}}, {{"delivery_mode", "foreground"}, {"x", 1}}},
      {{{"delivery_mode", 3}}, {{"delivery_mode", "background"}}},
      {{{"delivery_mode", "foreground "}}, {{"delivery_mode", "background"}}},
      {{{"delivery_mode", nullptr}, {"dispatch", "foreground"}}, {{"delivery_mode", "background"}}},
      {{{"delivery_mode", "background"}, {"dispatch", "foreground"}},
       {{"delivery_mode", "background"}}},
      {{{"x", 1}}, {{"x", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::json::write(c.given));
    Json arguments = c.given;
    normalize_delivery_mode_args(with_mode, arguments);
    EXPECT_EQ(arguments, c.normalized);
    Json untouched = c.given;
    normalize_delivery_mode_args(without_mode, untouched);
    EXPECT_EQ(untouched, c.given);
  }
}

TEST(DesktopCoordination, OnlyABackgroundCallOnOneWindowGoesWithout) {
  const Json window = {{"pid", 501}, {"window_id", 7}};
  struct Case {
    const char* tool;
    Json arguments;
    bool supports_background;
    bool coordinated;
  };
  const Case cases[] = {
      {"click", window, true, false},
      {"click", window, false, true},
      {"click", {{"pid", 501}, {"window_id", 0}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7.0}}, true, true},
      {"click", {{"pid", -1}, {"window_id", 7}}, true, true},
      {"click", {{"window_id", 7}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7}, {"scope", "desktop"}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7}, {"target", {{"kind", "desktop"}}}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7}, {"delivery_mode", "foreground"}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7}, {"dispatch", "foreground"}}, true, true},
      {"click", {{"pid", 501}, {"window_id", 7}, {"dispatch", "FOREGROUND"}}, true, false},
      {"parallel_mouse_drag", window, false, true},
      {"list_apps", Json::object(), false, false},
      {"type_text_chars", Json::object(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + base::json::write(c.arguments));
    EXPECT_EQ(requires_desktop_coordination(c.tool, c.arguments, c.supports_background),
              c.coordinated);
  }
}

TEST(DesktopCoordination, OneCoordinatorForEveryCallerInTheProcess) {
  std::optional<core::async::LockGuard> held = desktop_action_coordinator().try_lock();
  ASSERT_TRUE(held);
  // Another runtime's call, on another thread, finds the coordinator taken.
  bool taken_elsewhere = false;
  std::thread([&] { taken_elsewhere = !desktop_action_coordinator().try_lock(); }).join();
  EXPECT_TRUE(taken_elsewhere);
  held.reset();
  EXPECT_TRUE(desktop_action_coordinator().try_lock());
}

TEST(TextInput, OneTypeTextPerProcessAtATime) {
  const Json call = {{"pid", 501}, {"text", "hello"}};
  auto first = try_admit_text_input("type_text", call);
  ASSERT_TRUE(std::holds_alternative<TextInputAdmission>(first));
  EXPECT_EQ(std::get<TextInputAdmission>(first).pid(), 501);

  const auto second = try_admit_text_input("type_text", call);
  ASSERT_TRUE(std::holds_alternative<ToolResult>(second));
  const ToolResult& busy = std::get<ToolResult>(second);
  EXPECT_EQ(busy.structured_content->at("refusal").at("code"), "input_busy");
  EXPECT_EQ(item_text(busy), "text input is already active for pid 501");

  // Another process is admitted meanwhile; once the first is released, 501 is admitted again.
  auto other = try_admit_text_input("type_text", Json{{"pid", 502}});
  EXPECT_TRUE(std::holds_alternative<TextInputAdmission>(other));
  first = std::monostate{};
  auto again = try_admit_text_input("type_text", call);
  ASSERT_TRUE(std::holds_alternative<TextInputAdmission>(again));

  // A moved admission releases once, from where it ends up.
  TextInputAdmission moved = std::move(std::get<TextInputAdmission>(again));
  again = std::monostate{};
  EXPECT_TRUE(std::holds_alternative<ToolResult>(try_admit_text_input("type_text", call)));
  moved = std::move(std::get<TextInputAdmission>(other));  // releases 501, now holds 502
  EXPECT_TRUE(std::holds_alternative<TextInputAdmission>(try_admit_text_input("type_text", call)));
  EXPECT_TRUE(
      std::holds_alternative<ToolResult>(try_admit_text_input("type_text", Json{{"pid", 502}})));
}

TEST(TextInput, CallsWithoutAPositivePidOrOfOtherToolsNeedNoAdmission) {
  const Json cases[] = {Json::object(),
                        Json{{"pid", 0}},
                        Json{{"pid", -5}},
                        Json{{"pid", 501.0}},
                        Json{{"pid", "501"}},
                        Json::array({501}),
                        Json{{"pid", std::numeric_limits<std::uint64_t>::max()}}};
  for (const Json& arguments : cases) {
    SCOPED_TRACE(base::json::write(arguments));
    EXPECT_TRUE(
        std::holds_alternative<std::monostate>(try_admit_text_input("type_text", arguments)));
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      try_admit_text_input("press_key", Json{{"pid", 501}})));
}

TEST(InputOrigin, IsRecordedForTheFirstNamedSessionOrCursor) {
  const std::string p = prefix();
  TrustedInvocationEvidence evidence;
  evidence.input_origin = true;
  Json arguments = {{"session", ""}, {"cursor_id", "pointer"}, {"_session_id", p + "origin-a"}};
  evidence.record_input_origin(arguments);
  EXPECT_TRUE(core::agent_cursor::is_agent_input(p + "origin-a"));
  EXPECT_FALSE(core::agent_cursor::is_agent_input("pointer"));

  evidence.input_origin = false;
  evidence.record_input_origin(arguments);
  EXPECT_FALSE(core::agent_cursor::is_agent_input(p + "origin-a"));

  // Without an input origin in the evidence nothing is recorded.
  evidence.input_origin.reset();
  evidence.record_input_origin(Json{{"cursor_id", "origin-b"}});
  EXPECT_FALSE(core::agent_cursor::is_agent_input("origin-b"));
}

TEST(ProcessOwnershipKey, ASessionOrTheAnonymousLaunchOfTheRuntime) {
  EXPECT_EQ(process_ownership_key(prefix() + "work", prefix()), prefix() + "work");
  const std::string anonymous = process_ownership_key(std::nullopt, prefix());
  EXPECT_EQ(anonymous.size(), 64u);
  EXPECT_EQ(anonymous, prefix() + std::string(1, '\0') + "anonymous-launch");
}

TEST(ExistingProfilePrepare, OnlyBrowserPrepareWithThatStrategy) {
  const Json existing = {{"strategy", {{"kind", "existing_profile"}}}};
  EXPECT_TRUE(is_existing_profile_prepare("browser_prepare", existing));
  EXPECT_FALSE(is_existing_profile_prepare("browser_navigate", existing));
  EXPECT_FALSE(is_existing_profile_prepare("browser_prepare",
                                           Json{{"strategy", {{"kind", "fresh_profile"}}}}));
  EXPECT_FALSE(
      is_existing_profile_prepare("browser_prepare", Json{{"strategy", "existing_profile"}}));
}

}  // namespace
}  // namespace qor::runtime
