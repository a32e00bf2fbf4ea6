// Fakes for the dispatch tests: a scriptable tool (echoing, slow, throwing, attesting), a consent
// provider that approves, declines or waits, and a fixture that runs tasks on an io_context.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/core/async/oneshot.h"
#include "driver/core/policy/manifest.h"
#include "driver/sdk/dispatch/tool_registry.h"
#include "testing/test_certs.h"

namespace qor::runtime::testing_support {

using core::async::Oneshot;
using core::async::Task;
using core::async::TaskContext;
using core::async::TaskResult;
using core::consent::ConsentRequest;
using core::consent::ProviderDecision;
using core::consent::ProviderOutcome;

// What the fake saw of one operation.
struct Seen {
  std::string operation;  // "invoke", "attest", "revalidate", "check"
  std::string name;       // the adapter or resource kind
  Json arguments;
  Json resource;  // for "revalidate"
  TaskContext task;
};

class FakeTool final : public Tool {
 public:
  enum class Run { kEcho, kWait, kThrow };

  explicit FakeTool(std::string name, Json properties = Json(), Run run = Run::kEcho) : run_(run) {
    definition_.name = std::move(name);
    if (!properties.is_null()) {
      definition_.input_schema = {{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"additionalProperties", false}};
    }
  }

  const ToolDefinition& definition() const override { return definition_; }
  ToolDefinition& mutable_definition() { return definition_; }
  bool supports_background(const Json&) const override { return background; }

  Task<bool> check_enforcement_adapter(TaskContext task, std::string adapter,
                                       Json arguments) override {
    seen->push_back({"check", adapter, arguments, Json(), task});
    co_return vouches.contains(adapter);
  }

  Task<std::expected<std::optional<Json>, std::string>> attest_protected_resource(
      TaskContext task, std::string kind, Json arguments) override {
    seen->push_back({"attest", kind, arguments, Json(), task});
    if (attest_gate) co_await attest_gate->wait();
    co_return attest ? attest(kind, arguments)
                     : std::expected<std::optional<Json>, std::string>(std::nullopt);
  }

  Task<std::expected<void, std::string>> revalidate_protected_resource(TaskContext task,
                                                                       std::string adapter,
                                                                       Json arguments,
                                                                       Json resource) override {
    seen->push_back({"revalidate", adapter, arguments, resource, task});
    if (revalidate_error.empty()) co_return std::expected<void, std::string>();
    co_return std::unexpected(revalidate_error);
  }

  Task<ToolResult> invoke(TaskContext task, Json arguments) override {
    seen->push_back({"invoke", definition_.name, arguments, Json(), task});
    if (run_ == Run::kThrow) throw std::runtime_error("tool failed");
    if (run_ == Run::kWait) co_await gate.wait();
    if (answer) co_return answer(arguments);
    ToolResult result;
    result.content.emplace_back(TextContent{"ran " + definition_.name, std::nullopt});
    if (echo_structured) result.structured_content = arguments;
    co_return result;
  }

  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  Oneshot<bool> gate;                             // a waiting run returns once it is set
  std::optional<Oneshot<bool>> attest_gate;       // an attestation waits for it when set
  std::function<ToolResult(const Json&)> answer;  // the run's result instead of the echo
  std::function<std::expected<std::optional<Json>, std::string>(const std::string&, const Json&)>
      attest;
  std::string revalidate_error;  // empty: the resource is still the same
  // Whether the echo carries the arguments as structured content; off for a catalogue tool whose
  // output the dispatch checks against its contract.
  bool echo_structured = true;
  std::set<std::string> vouches;  // adapters the tool's own check answers true for
  bool background = false;        // the answer of supports_background

 private:
  ToolDefinition definition_;
  Run run_;
};

class FakeProvider final : public core::consent::ProtectedConsentProvider {
 public:
  std::string identity() const override { return "test-prompt"; }

  Task<std::expected<ProviderDecision, std::string>> confirm(ConsentRequest request) override {
    requests.push_back(request);
    if (wait) {
      Oneshot<bool> never;
      co_await never.wait();
    }
    co_return ProviderDecision{request.digest, outcome};
  }

  std::vector<ConsentRequest> requests;
  ProviderOutcome outcome = ProviderOutcome::kApproved;
  bool wait = false;  // never answers
};

// 32 hex digits every test context's runtime scope key reads.
inline constexpr std::string_view kScopeKey = "000102030405060708090a0b0c0d0e0f";

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    provider_ = std::make_shared<FakeProvider>();
    auto broker = std::make_shared<core::consent::ApprovalBroker>("daemon-test", 1, provider_);
    services_.approval_broker = broker;
    services_.grants = std::make_shared<core::consent::ProtectedResourceGrants>(broker);
    services_.ownership = std::make_shared<core::consent::ProtectedResourceOwnershipStore>();
    services_.recording = std::make_shared<core::recording::RecordingSession>();
  }

  // A registry over `tools`; the fakes stay reachable through the returned pointers' copies.
  std::shared_ptr<ToolRegistry> registry(std::vector<FakeTool*> tools) {
    std::vector<std::unique_ptr<Tool>> owned;
    for (FakeTool* tool : tools) owned.emplace_back(tool);
    return ToolRegistry::create(services_, std::move(owned));
  }

  SharedContext context(
      core::authorization::PermissionMode mode = core::authorization::PermissionMode::kStandard) {
    auto context = std::make_shared<core::session_authorization::EffectiveAuthorizationContext>();
    for (std::size_t i = 0; i < context->runtime_scope_id.bytes.size(); ++i) {
      context->runtime_scope_id.bytes[i] = static_cast<std::uint8_t>(i);
    }
    context->mode = mode;
    return context;
  }

  static std::string prefix() { return runtime_prefix(kScopeKey); }

  // A context whose capability manifest is `yaml` (written to a file and loaded).
  SharedContext context_with_manifest(core::authorization::PermissionMode mode,
                                      const std::string& yaml) {
    auto ctx = std::const_pointer_cast<core::session_authorization::EffectiveAuthorizationContext>(
        context(mode));
    const auto path = manifest_dir_.path() / ("manifest" + std::to_string(++manifests_) + ".yaml");
    manifest_dir_.write(path.filename().string(), yaml);
    auto loaded = core::session_manifest::load_manifest(path.string());
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    ctx->manifest = loaded.value_or(nullptr);
    return ctx;
  }

  void drain() {
    io_.restart();
    io_.poll();
  }

  // Runs the task until it cannot go on; its result, once it has one.
  template <class T>
  std::shared_ptr<std::optional<TaskResult<T>>> start(Task<T> task,
                                                      core::async::TaskHandle* handle = nullptr) {
    auto result = std::make_shared<std::optional<TaskResult<T>>>();
    auto spawned = core::async::spawn(io_.get_executor(), std::move(task),
                                      [result](TaskResult<T> r) { *result = std::move(r); });
    if (handle != nullptr) *handle = spawned;
    drain();
    return result;
  }

  // The finished call's result.
  ToolResult call(ToolRegistry& registry, std::string tool, Json arguments,
                  SharedContext ctx = nullptr, TrustedInvocationEvidence evidence = {}) {
    if (!ctx) ctx = context();
    auto result = start(registry.invoke_with_context_and_evidence(
        std::move(tool), std::move(arguments), ctx, std::move(evidence)));
    EXPECT_TRUE(result->has_value() && (*result)->has_value());
    return (*result)->value();
  }

  static std::string text_of(const ToolResult& result) {
    return std::get<TextContent>(result.content.at(0)).text;
  }
  // The refusal code, or "" for a result that is not a refusal.
  static std::string code_of(const ToolResult& result) {
    if (!result.structured_content) return "";
    const Json& value = *result.structured_content;
    if (value.contains("refusal")) return value["refusal"]["code"].get<std::string>();
    if (value.contains("code")) return value["code"].get<std::string>();
    return "";
  }

  asio::io_context io_;
  fixtures::TempDir manifest_dir_;
  int manifests_ = 0;
  std::shared_ptr<FakeProvider> provider_;
  ToolRegistryServices services_;
};

}  // namespace qor::runtime::testing_support
