// The interface of one driver tool as the registry runs it: what it says about itself, the
// adapter checks and resource attestations the consent stages ask of it, and its own run.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/json.h"
#include "driver/core/async/task.h"
#include "driver/core/async/task_context.h"
#include "driver/sdk/runtime/core_types.h"
#include "driver/sdk/runtime/tool_definition.h"

namespace qor::runtime {

// Every operation that may suspend receives the call's per-task values (`task`: its runtime
// scope, evidence and authorization context, and around `invoke` its click scope) and takes its
// arguments by value, since it runs as a coroutine that outlives its caller's expressions.
class Tool {
 public:
  virtual ~Tool() = default;

  // Read several times per call: cheap, and the same on every read.
  virtual const ToolDefinition& definition() const = 0;

  // Whether this call (its working arguments) may run without the desktop action coordinator.
  virtual bool supports_background(const Json& arguments) const = 0;

  // The tool's own answer for an enforcement adapter ("os_permission_prompt",
  // "private_observation", "browser_consequential_action", "browser_bound_input") on the public
  // arguments; each consent stage says what true means.
  virtual core::async::Task<bool> check_enforcement_adapter(core::async::TaskContext task,
                                                            std::string adapter,
                                                            Json public_arguments) = 0;

  // The exact resource the call would touch, as only the tool can name it; none when it cannot
  // name one, or a failure text.
  virtual core::async::Task<std::expected<std::optional<Json>, std::string>>
  attest_protected_resource(core::async::TaskContext task, std::string resource_kind,
                            Json public_arguments) = 0;

  // Checked right before the run: the resource attested earlier is still the one the call
  // touches; a failure text otherwise.
  virtual core::async::Task<std::expected<void, std::string>> revalidate_protected_resource(
      core::async::TaskContext task, std::string adapter, Json public_arguments,
      Json attested_resource) = 0;

  // The call itself, on its own copy of the working arguments.
  virtual core::async::Task<ToolResult> invoke(core::async::TaskContext task, Json arguments) = 0;
};

}  // namespace qor::runtime
