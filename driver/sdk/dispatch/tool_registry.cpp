// The registry's tool map, the dispatch entry with its per-task values, and the admission stages
// (1 to 16) of one call.
#include "driver/sdk/dispatch/tool_registry.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "driver/contract/tool_index.h"
#include "driver/core/action_target.h"
#include "driver/core/capture_scope.h"
#include "driver/core/policy/call_authorization.h"
#include "driver/core/session/session.h"
#include "driver/core/tool_args.h"
#include "driver/sdk/dispatch/arguments.h"
#include "driver/sdk/runtime/refusals.h"
#include "driver/sdk/runtime/tool_tables.h"

namespace qor::runtime {
namespace {

using dispatch_args::text;

// Compared once, in stage 4 of admit. From there on the call goes by "type_text", so lookup,
// authorization and AdmittedCall::tool_name don't see this spelling.
constexpr std::string_view kDeprecatedTypeText = "type_text_chars";
// The dash is spelled as its three UTF-8 bytes. The space after \x94 also ends that escape, since
// a hex escape takes in whatever hex digits follow it. The newline is part of the text because
// admit writes the view as it stands.
constexpr std::string_view kDeprecationLine =
    "[qor-driver-rs] deprecated tool name 'type_text_chars' \xE2\x80\x94 use 'type_text' "
    "instead.\n";

// Holds no state: both answers are forwarded to the lookups the dispatch itself uses, so history
// and dispatch can't disagree about a tool.
class RegistryHistoryTools final : public core::history::HistoryTools {
 public:
  bool is_action_result_tool(std::string_view tool) const override {
    return contract::is_action_result_tool(tool);
  }
  // The `runtime::` in the body is needed. Unqualified, the name would find this member first and
  // the call would recurse without end.
  std::vector<std::string> default_capabilities_for(std::string_view tool) const override {
    return runtime::default_capabilities_for(tool);
  }
};

}  // namespace

std::shared_ptr<const core::history::HistoryTools> history_tools() {
  return std::make_shared<const RegistryHistoryTools>();
}

// A linear scan over the list that stage 16 of admit fills; before that stage the list is empty
// and the answer is false. Entries are dereferenced unchecked, so the list must hold no null.
bool AdmittedCall::has_adapter(std::string_view id) const {
  return std::any_of(adapters.begin(), adapters.end(),
                     [id](const auto* adapter) { return adapter->id == id; });
}

// Uses `new` because std::make_shared can't reach the private constructor. The shared_ptr made
// here is also what arms shared_from_this, which would throw on a registry not owned by one.
std::shared_ptr<ToolRegistry> ToolRegistry::create(ToolRegistryServices services,
                                                   std::vector<std::unique_ptr<Tool>> tools) {
  return std::shared_ptr<ToolRegistry>(new ToolRegistry(std::move(services), std::move(tools)));
}

ToolRegistry::ToolRegistry(ToolRegistryServices services, std::vector<std::unique_ptr<Tool>> tools)
    : services_(std::move(services)) {
  // Null entries are skipped. For tools named A, B, A, names_ becomes A, B in order of first
  // appearance, while the map ends up with the second A and the first one is destroyed.
  for (auto& tool : tools) {
    if (!tool) continue;
    // Copied out of the definition, because the tool that owns the definition is moved into the
    // map below and the name itself is moved as the key.
    std::string name = tool->definition().name;
    if (!tools_.contains(name)) names_.push_back(name);
    tools_.insert_or_assign(std::move(name), std::move(tool));
  }
}

// The map's std::less<> comparator allows lookup by string_view without building a string. The
// match is exact and case-sensitive. The pointer is borrowed: the registry keeps ownership, so it
// must not outlive the registry.
Tool* ToolRegistry::find(std::string_view name) const {
  const auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.get();
}

void ToolRegistry::keep(core::session::SessionEndHookRegistration registration) {
  end_hooks_.push_back(std::move(registration));
}
void ToolRegistry::keep(core::session::SessionReviveHookRegistration registration) {
  revive_hooks_.push_back(std::move(registration));
}
void ToolRegistry::keep(core::session::CursorOutcomeReaderRegistration registration) {
  cursor_outcome_readers_.push_back(std::move(registration));
}
void ToolRegistry::keep(core::session::RecordingStateReaderRegistration registration) {
  recording_state_readers_.push_back(std::move(registration));
}

// `context` must not be null: its scope key is read before any check. Context and evidence are
// copied into the task values first and moved into the pipeline afterwards, so what stage 12
// records goes into the call's own evidence object and not into the one stored in the task.
core::async::Task<ToolResult> ToolRegistry::invoke_with_context_and_evidence(
    std::string tool_name, Json arguments, SharedContext context,
    TrustedInvocationEvidence evidence, std::stop_token stop,
    std::shared_ptr<const std::string> arguments_text) {
  // Runtime scope outermost, then the evidence, then the context, then the cancel innermost.
  core::async::TaskContext task = core::async::TaskContext{}
                                      .with(kDispatchRuntimeScope, context->runtime_scope_key())
                                      .with(kDispatchTrustedInvocationEvidence,
                                            std::optional<TrustedInvocationEvidence>(evidence))
                                      .with(kDispatchAuthorizationContext, SharedContext(context))
                                      .with(kDispatchStop, std::move(stop));
  // Without a text the key stays unset, and stage 9 then passes an empty view to the policy
  // decision.
  if (arguments_text) task = task.with(kDispatchArgumentText, std::move(arguments_text));
  co_return co_await invoke_authorized(task, std::move(tool_name), std::move(arguments),
                                       std::move(context), std::move(evidence));
}

core::async::Task<ToolResult> ToolRegistry::invoke_authorized(core::async::TaskContext task,
                                                              std::string tool_name, Json arguments,
                                                              SharedContext context,
                                                              TrustedInvocationEvidence evidence) {
  // An ordinary call, not awaited: admission runs through without a suspension point, which is why
  // a cancel has to reach stage 9 as a stop token.
  CallAdmission admission = admit(std::move(task), std::move(tool_name), std::move(arguments),
                                  std::move(context), std::move(evidence));
  if (auto* refusal = std::get_if<ToolResult>(&admission)) {
    co_return std::move(*refusal);
  }
  // The admitted call is moved on, so whatever it holds, such as the text input admission, has one
  // owner at a time and is released with it.
  co_return co_await run_admitted(std::move(std::get<AdmittedCall>(admission)));
}

// The order of the stages matters. Suspension and revocation are tested before the lookup, so a
// blocked caller gets the same refusal whether or not the tool exists. Refusals up to stage 9
// return directly; from stage 13 on they go through `restored`, because runtime arguments have
// been injected by then.
CallAdmission ToolRegistry::admit(core::async::TaskContext task, std::string tool_name,
                                  Json arguments, SharedContext context,
                                  TrustedInvocationEvidence evidence) const {
  // 1. A caller never supplies runtime arguments itself.
  core::tool_args::sanitize_reserved_args(arguments);

  // 2, 3. A suspended runtime or a revoked context admits nothing.
  if (core::session::is_runtime_scope_suspended(context->runtime_scope_key())) {
    return protected_refusal("authorization_suspended",
                             "authorization for this Qor runtime has been suspended by revoke-all");
  }
  if (context->is_revoked()) {
    return protected_refusal("authorization_revoked",
                             "this session authorization context has been revoked");
  }

  // 4. The one deprecated alias.
  if (tool_name == kDeprecatedTypeText) {
    // Written as soon as the alias is seen, so the notice appears even when a later stage refuses
    // the call.
    std::fwrite(kDeprecationLine.data(), 1, kDeprecationLine.size(), stderr);
    std::fflush(stderr);
    // Renamed before the lookup, so a tool registered under the old name would not be reached
    // through it.
    tool_name = "type_text";
  }

  // 5. Lookup by exact name.
  Tool* tool = find(tool_name);
  if (tool == nullptr) {
    return ToolResult::error("Unknown tool: " + tool_name);
  }

  // 6. Arguments are one JSON object.
  if (!arguments.is_object()) {
    return ToolResult::with_structured(
        ToolResult::error(tool_name + ": invalid arguments: expected a JSON object"),
        Json{{"code", "invalid_arguments"},
             {"tool", tool_name},
             {"detail", "arguments must be a JSON object"}});
  }

  AdmittedCall call;
  // From here task, context, evidence and arguments are moved from and must be read through
  // `call`. tool_name stays a local until the end, since the remaining stages still use it.
  call.task = std::move(task);
  call.context = std::move(context);
  call.evidence = std::move(evidence);
  call.tool = tool;
  call.working_arguments = std::move(arguments);
  const ToolDefinition& definition = tool->definition();

  // 7. The delivery mode; an unknown argument is only noted here and refused later.
  normalize_delivery_mode_args(definition, call.working_arguments);
  // Runs after the delivery mode is normalized, so the arguments are judged in their rewritten
  // form.
  call.unknown_argument = unknown_argument(definition, call.working_arguments);

  // 8. The action target.
  if (auto refusal =
          core::action_target::normalize_action_target(tool_name, call.working_arguments)) {
    return std::move(*refusal);
  }
  if (auto refusal =
          core::action_target::enforce_delivery_target(tool_name, call.working_arguments)) {
    return std::move(*refusal);
  }

  // 9. Per-call authorization.
  const std::stop_token* stop = call.task.get(kDispatchStop);
  // Both lookups give null when the task lacks the key, as it may when invoke_authorized is called
  // directly. The text needs two tests: the key may be absent, or present with an empty pointer. A
  // default stop_token never reports a stop.
  const auto* arguments_text = call.task.get(kDispatchArgumentText);
  if (auto admitted = core::authorization::authorize_tool_call_with_context(
          tool_name, call.working_arguments, *call.context,
          stop != nullptr ? *stop : std::stop_token{},
          arguments_text != nullptr && *arguments_text != nullptr
              ? std::string_view(**arguments_text)
              : std::string_view());
      !admitted) {
    return permission_denied_result(admitted.error().to_string());
  }

  // 10. The public arguments are what the caller asked, before runtime arguments exist.
  call.public_arguments = call.working_arguments;
  call.runtime_prefix =
      namespace_runtime_args(call.working_arguments, *call.context, call.evidence);
  // Holds `call` by reference, so it may only be used inside this function. It reads
  // runtime_prefix when called, which is why it comes after the prefix is set.
  const auto restored = [&call](ToolResult result) {
    restore_public_runtime_result(result, call.runtime_prefix);
    return result;
  };

  // 11. A session-selecting call always runs on a session.
  Json& working = call.working_arguments;
  // The identifier is the transport session where there is one, otherwise the runtime prefix
  // followed by "implicit-direct". Both keys get the same value, so stage 13 finds session and
  // transport equal for such a call.
  if (session_selecting_tool(tool_name) && !text(working, "_session_id")) {
    std::string identifier =
        text(working, "_transport_session_id").value_or(call.runtime_prefix + "implicit-direct");
    working["_session_id"] = identifier;
    working["_transport_session_id"] = std::move(identifier);
  }

  // 12. The caller's input origin.
  call.evidence.record_input_origin(working);

  // 13. An ended session stays ended unless its owner's next call recreates it.
  call.session_id = text(working, "_session_id");
  // start_session and end_session are exempt, so they can still reach their tools when the named
  // session has already ended. A call without a session id skips the stage as well.
  if (call.session_id && tool_name != "end_session" && tool_name != "start_session") {
    // Without a transport id the session counts as its own transport, which makes the caller its
    // own owner in the check below.
    const std::string transport = text(working, "_transport_session_id").value_or(*call.session_id);
    if (core::session::is_session_ended(*call.session_id) &&
        !core::session::recreates_on_next_call(*call.session_id, transport)) {
      return restored(protected_refusal(
          kSessionEnded, ended_session_refusal_message(text(working, "_public_session_label"))));
    }
  }

  // 14. The session's capture scope.
  if (auto violation = core::capture_scope::enforce_tool(tool_name, working)) {
    // The violation's details name the session as given under "session", or an empty string when
    // that is missing.
    return restored(
        ToolResult::with_structured(ToolResult::error(violation->message),
                                    violation->as_json(text(working, "session").value_or(""))));
  }

  // 15. One text input per target process.
  TextInputAnswer text_input = try_admit_text_input(tool_name, call.public_arguments);
  // This is the last stage that can refuse. The admission is therefore taken when nothing further
  // can turn the call away, and a refused call leaves none behind.
  if (auto* refusal = std::get_if<ToolResult>(&text_input)) {
    return restored(std::move(*refusal));
  }
  // An answer that is neither a refusal nor an admission leaves text_input empty, and the call
  // goes on holding nothing.
  if (auto* admission = std::get_if<TextInputAdmission>(&text_input)) {
    call.text_input.emplace(std::move(*admission));
  }

  // 16. The enforcement adapters that govern the call.
  call.adapters =
      core::authorization::enforcement_adapters_for_call(tool_name, call.public_arguments);
  // Moved last, after the adapter lookup has read it.
  call.tool_name = std::move(tool_name);
  return call;
}

}  // namespace qor::runtime
