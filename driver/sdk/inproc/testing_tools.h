// A runtime over fake tools for the tests and the benchmark of the C interface: an echo, a slow
// tool that waits until cancelled or for the milliseconds it is given, and a throwing tool,
// under the catalogue names the dispatch admits. Every one but the throwing tool can be told to
// fail with a structured content of any shape.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/async/oneshot.h"
#include "driver/core/async/sleeper.h"
#include "driver/sdk/inproc/driver_runtime.h"

namespace qor::runtime::testing_tools {

// Names the fakes answer to.
inline constexpr std::string_view kEcho = "get_cursor_position";
inline constexpr std::string_view kSlow = "health_report";
inline constexpr std::string_view kThrowing = "probe";

// What "start_session" and "end_session" answer: the smallest outputs their contract accepts,
// naming the session they were called for.
inline Json session_output(std::string_view tool, const Json& arguments) {
  const Json session = arguments.contains("session") && arguments["session"].is_string()
                           ? arguments["session"]
                           : Json("default");
  if (tool == "end_session") return {{"session", session}, {"active", false}};
  return {{"session", session},
          {"capture_scope", "auto"},
          {"effective_scope", "window"},
          {"desktop_capture_authorized", false},
          {"desktop_unlocked", false},
          {"active", true},
          {"revived", false}};
}

// What a test may learn of the slow tool's run: that it has begun to wait, and that its frame,
// with the arguments it holds, is let go (the task unwinding or ending).
struct SlowToolHooks {
  std::function<void()> waiting;
  std::function<void()> let_go;
};

class FakeTool final : public Tool {
 public:
  enum class Run { kEcho, kSlow, kThrow, kSession };

  FakeTool(std::string name, Run run, SlowToolHooks hooks = {})
      : run_(run), hooks_(std::move(hooks)) {
    definition_.name = std::move(name);
  }

  const ToolDefinition& definition() const override { return definition_; }
  bool supports_background(const Json&) const override { return true; }
  core::async::Task<bool> check_enforcement_adapter(core::async::TaskContext, std::string,
                                                    Json) override {
    co_return false;
  }
  core::async::Task<std::expected<std::optional<Json>, std::string>> attest_protected_resource(
      core::async::TaskContext, std::string, Json) override {
    co_return std::nullopt;
  }
  core::async::Task<std::expected<void, std::string>> revalidate_protected_resource(
      core::async::TaskContext, std::string, Json, Json) override {
    co_return std::expected<void, std::string>();
  }

  // The echo answers "ran <name>" with the arguments it ran with as structured value. The slow
  // tool first waits "ms" milliseconds, or until cancelled when none are given.
  core::async::Task<ToolResult> invoke(core::async::TaskContext, Json arguments) override {
    if (run_ == Run::kThrow) throw std::runtime_error("the fake tool failed");
    // A call naming "answer_error_with" fails with that value as its structured content,
    // whatever its shape.
    if (const auto shape = arguments.find("answer_error_with"); shape != arguments.end()) {
      co_return ToolResult::with_structured(ToolResult::error("x"), *shape);
    }
    if (run_ == Run::kSlow) {
      struct LetGo {
        const SlowToolHooks& hooks;
        ~LetGo() {
          if (hooks.let_go) hooks.let_go();
        }
      } let_go{hooks_};
      if (hooks_.waiting) hooks_.waiting();
      if (arguments.contains("ms") && arguments["ms"].is_number_unsigned()) {
        co_await core::async::real_async_sleeper().sleep_for(arguments["ms"].get<std::uint64_t>());
      } else {
        core::async::Oneshot<bool> never;
        co_await never.wait();
      }
    }
    ToolResult result;
    result.content.emplace_back(TextContent{"ran " + definition_.name, std::nullopt});
    result.structured_content =
        run_ == Run::kSession ? session_output(definition_.name, arguments) : std::move(arguments);
    co_return result;
  }

 private:
  ToolDefinition definition_;
  Run run_;
  SlowToolHooks hooks_;
};

// A runtime over the fakes (with "start_session" and "end_session" answering as above) whose
// registry delegates standard and bounded sessions with any lifetime.
inline std::shared_ptr<DriverRuntime> make_testing_runtime(
    std::shared_ptr<RuntimeActivitySink> sink = nullptr, LifecycleMaintenanceWork maintenance = {},
    SlowToolHooks slow_hooks = {}) {
  std::vector<std::unique_ptr<Tool>> tools;
  tools.push_back(std::make_unique<FakeTool>(std::string(kEcho), FakeTool::Run::kEcho));
  tools.push_back(std::make_unique<FakeTool>("start_session", FakeTool::Run::kSession));
  tools.push_back(std::make_unique<FakeTool>("end_session", FakeTool::Run::kSession));
  tools.push_back(
      std::make_unique<FakeTool>(std::string(kSlow), FakeTool::Run::kSlow, std::move(slow_hooks)));
  tools.push_back(std::make_unique<FakeTool>(std::string(kThrowing), FakeTool::Run::kThrow));

  ToolRegistryServices services;
  auto broker = std::make_shared<core::consent::ApprovalBroker>("testing-runtime", 1, nullptr);
  services.approval_broker = broker;
  services.grants = std::make_shared<core::consent::ProtectedResourceGrants>(broker);
  services.ownership = std::make_shared<core::consent::ProtectedResourceOwnershipStore>();
  services.recording = std::make_shared<core::recording::RecordingSession>();

  core::session_authorization::RegistryConfig config;
  config.delegation_enabled = true;
  config.allowed_modes = {core::authorization::PermissionMode::kStandard,
                          core::authorization::PermissionMode::kBounded};
  config.session_lifetime_ceiling = core::Duration::max();
  config.idle_lifetime_ceiling = core::Duration::max();
  auto authorizations = std::make_shared<SessionAuthorizationRegistry>(std::move(config));

  auto base = std::make_shared<core::session_authorization::EffectiveAuthorizationContext>();
  base->runtime_scope_id = authorizations->generation();

  DriverRuntimeParts parts;
  parts.registry = ToolRegistry::create(std::move(services), std::move(tools));
  parts.authorizations = std::move(authorizations);
  parts.base_context = std::move(base);
  parts.activity_sink = std::move(sink);
  parts.maintenance = std::move(maintenance);
  return DriverRuntime::create(std::move(parts));
}

}  // namespace qor::runtime::testing_tools
