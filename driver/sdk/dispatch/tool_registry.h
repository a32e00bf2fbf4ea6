// The driver's tools by exact name, and the authorized dispatch of one tool call from request to
// result: its per-task values, the admission stages that shape and check the call, and the
// operations that bind a call to one exact protected resource (files, attested resources,
// process instances) through request-bound consent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/core/async/task.h"
#include "driver/core/async/task_context.h"
#include "driver/core/capture_registry.h"
#include "driver/core/history/history_manager.h"
#include "driver/core/history/recording.h"
#include "driver/core/policy/adapters.h"
#include "driver/core/policy/consent.h"
#include "driver/core/policy/ownership.h"
#include "driver/core/policy/process_fingerprint.h"
#include "driver/core/policy/session_authorization.h"
#include "driver/core/session/session_hooks.h"
#include "driver/sdk/dispatch/tool.h"
#include "driver/sdk/runtime/paths.h"
#include "driver/sdk/runtime/runtime_args.h"

namespace qor::runtime {

using core::session_authorization::SharedContext;

// The adapter of calls that start, stop or signal processes.
inline constexpr std::string_view kProcessControlAdapter = "process_control";

// The per-task value holding the call's authorization context (set with the runtime scope and the
// evidence of runtime_args.h by the dispatch entry).
inline const core::async::TaskKey<SharedContext> kDispatchAuthorizationContext{
    "DISPATCH_AUTHORIZATION_CONTEXT"};
// The per-task value holding the call's cancel, which ends a policy decision under way (a task
// only stops at its suspension points, and a decision has none).
inline const core::async::TaskKey<std::stop_token> kDispatchStop{"DISPATCH_STOP"};
// The per-task value holding the JSON text the call's arguments were parsed from, when the entry
// kept it: a policy decision reads the digits of their numbers from it.
inline const core::async::TaskKey<std::shared_ptr<const std::string>> kDispatchArgumentText{
    "DISPATCH_ARGUMENT_TEXT"};

// What the admission stages (1 to 16) leave to the rest of the call.
struct AdmittedCall {
  core::async::TaskContext task;  // the per-task values of the call
  SharedContext context;
  TrustedInvocationEvidence evidence;
  std::string tool_name;                        // "type_text" when "type_text_chars" was asked
  Tool* tool = nullptr;                         // owned by the registry
  std::optional<std::string> unknown_argument;  // refused later, after the earlier consent stages
  Json working_arguments;
  Json public_arguments;  // before runtime arguments were injected
  std::string runtime_prefix;
  std::optional<std::string> session_id;
  std::optional<TextInputAdmission> text_input;  // held until the tool has returned
  std::vector<const core::authorization::EnforcementAdapterDescriptor*> adapters;

  // Made by the consent stages: the owner of the processes the call launches, whether the call
  // targets a process this runtime launched and proved again, and what a recording turn stores.
  std::string ownership_key;
  bool reproved = false;
  Json recording_arguments;

  bool has_adapter(std::string_view id) const;
};

// The admitted call, or the result that ends it.
using CallAdmission = std::variant<AdmittedCall, ToolResult>;

// What history reads of the tools, answered as the dispatch answers it: the contract's
// action-result tools and each tool's capability ids. A host builds its HistoryManager with it.
std::shared_ptr<const core::history::HistoryTools> history_tools();

// What the pipeline needs besides the tools. Everything but the history and the capture service
// must be present.
struct ToolRegistryServices {
  std::shared_ptr<core::recording::RecordingSession> recording;
  std::shared_ptr<core::consent::ApprovalBroker> approval_broker;
  std::shared_ptr<core::consent::ProtectedResourceGrants> grants;
  std::shared_ptr<core::consent::ProtectedResourceOwnershipStore> ownership;
  std::shared_ptr<core::history::HistoryManager> history;  // empty: no history
  // Predicts the refusal a click's recording turn is told about; empty: no prediction.
  std::shared_ptr<core::CaptureService> capture;
};

class ToolRegistry : public std::enable_shared_from_this<ToolRegistry> {
 public:
  // The registry holds each tool under its definition's exact name; a later tool of the same name
  // replaces an earlier one.
  static std::shared_ptr<ToolRegistry> create(ToolRegistryServices services,
                                              std::vector<std::unique_ptr<Tool>> tools);
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // The dispatch entry: runs the pipeline with the call's runtime scope key, a copy of the
  // evidence, the context, the call's cancel and the arguments' text (when given) as per-task
  // values, and answers its result unchanged. A tool that throws ends the calling task (the
  // caller reports it as a failed task).
  core::async::Task<ToolResult> invoke_with_context_and_evidence(
      std::string tool_name, Json arguments, SharedContext context,
      TrustedInvocationEvidence evidence, std::stop_token stop = {},
      std::shared_ptr<const std::string> arguments_text = {});

  // The pipeline of one call under the given per-task values.
  core::async::Task<ToolResult> invoke_authorized(core::async::TaskContext task,
                                                  std::string tool_name, Json arguments,
                                                  SharedContext context,
                                                  TrustedInvocationEvidence evidence);

  // Stages 1 to 16: nothing suspends and nothing is held when they refuse.
  CallAdmission admit(core::async::TaskContext task, std::string tool_name, Json arguments,
                      SharedContext context, TrustedInvocationEvidence evidence) const;

  // Stages 17 to 52 of an admitted call: consent, commit, session dispatch, the run with its
  // cursor, history and recording bookkeeping, and the checked result. Whatever the call holds
  // is released when it ends, is cancelled or fails.
  core::async::Task<ToolResult> run_admitted(AdmittedCall call);

  // The tool under `name`, or null.
  Tool* find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }

  // Registrations that unregister when the registry goes.
  void keep(core::session::SessionEndHookRegistration registration);
  void keep(core::session::SessionReviveHookRegistration registration);
  void keep(core::session::CursorOutcomeReaderRegistration registration);
  void keep(core::session::RecordingStateReaderRegistration registration);

  const ToolRegistryServices& services() const { return services_; }

  // File transfer: the exact file, directory or install the call touches, with the public
  // arguments rewritten to its canonical paths (answered), after a request-bound grant.
  core::async::Task<Refusable<Json>> authorize_file_transfer(std::optional<std::string> session_id,
                                                             std::string tool_name,
                                                             Json public_arguments,
                                                             SharedContext context);

  // The resource the tool attests for `adapter_id`, once a grant covers it (null when the
  // unrestricted shortcut applies). For "process_control" it carries "driver_owned".
  core::async::Task<Refusable<Json>> authorize_attested_resource(
      core::async::TaskContext task, core::Duration idle_lifetime, core::Duration maximum_lifetime,
      Tool* tool, std::string adapter_id, Json public_arguments, SharedContext context,
      std::string human_summary, std::optional<std::string> session_id,
      core::authorization::RiskClass risk_class);

  // The tool's re-check of an attested resource right before it runs; a stale resource revokes
  // its grant and refuses the call.
  core::async::Task<Refusable<void>> validate_attested_resource(
      core::async::TaskContext task, Tool* tool, std::string adapter_id, Json public_arguments,
      SharedContext context, Json attested_resource, std::optional<std::string> session_id);

  // The fingerprint of the process `pid`, as the registry's "kill_app" attests it.
  core::async::Task<std::optional<core::ProcessFingerprint>> attest_process_fingerprint(
      core::async::TaskContext task, std::int64_t pid);

  // `resource` with the process's "fingerprint" and, from "list_apps", its "bundle_id" and
  // "launch_path".
  core::async::Task<Json> enrich_application_resource(core::async::TaskContext task,
                                                      std::int64_t pid, Json resource);

  // The pids "list_apps" reports; none when it cannot tell.
  core::async::Task<std::optional<std::set<std::int64_t>>> snapshot_running_pids(
      core::async::TaskContext task);

 private:
  ToolRegistry(ToolRegistryServices services, std::vector<std::unique_ptr<Tool>> tools);

  // Stages 17 to 29; none when the call may go on. The call must outlive the task.
  core::async::Task<std::optional<ToolResult>> authorize_adapters(AdmittedCall& call);
  // Stages 30 to 52.
  core::async::Task<ToolResult> execute(AdmittedCall call);

  // The consent of one adapter stage; none when the call may go on.
  core::async::Task<std::optional<ToolResult>> authorize_private_observation(
      const AdmittedCall& call, std::string adapter_id);
  core::async::Task<std::optional<ToolResult>> authorize_clipboard(const AdmittedCall& call);
  core::async::Task<std::optional<ToolResult>> authorize_desktop_input(const AdmittedCall& call);
  core::async::Task<std::optional<ToolResult>> authorize_driver_configuration(
      const AdmittedCall& call);
  // The attested-resource consent and re-check of stages 26 to 28: the resource (null under the
  // unrestricted shortcut), or the refusal.
  core::async::Task<Refusable<Json>> authorize_and_validate(const AdmittedCall& call,
                                                            std::string adapter_id,
                                                            std::string summary,
                                                            core::Duration idle_lifetime,
                                                            core::Duration maximum_lifetime,
                                                            core::authorization::RiskClass risk);
  // The request of an adapter stage under the call's context and session; none when admitted.
  core::async::Task<std::optional<ToolResult>> request_consent(const AdmittedCall& call,
                                                               std::string adapter_id,
                                                               Json resource, std::string summary,
                                                               core::Duration idle_lifetime,
                                                               core::Duration maximum_lifetime,
                                                               core::authorization::RiskClass risk);
  // {"width", "height", "scale_factor"} of the display as the registry's "get_screen_size"
  // reads it, or the host failure that ends the consent stage.
  core::async::Task<std::expected<Json, core::consent::ConsentError>> display_identity(
      core::async::TaskContext task);

  ToolRegistryServices services_;
  std::vector<std::string> names_;
  std::map<std::string, std::unique_ptr<Tool>, std::less<>> tools_;
  std::vector<core::session::SessionEndHookRegistration> end_hooks_;
  std::vector<core::session::SessionReviveHookRegistration> revive_hooks_;
  std::vector<core::session::CursorOutcomeReaderRegistration> cursor_outcome_readers_;
  std::vector<core::session::RecordingStateReaderRegistration> recording_state_readers_;
};

}  // namespace qor::runtime
