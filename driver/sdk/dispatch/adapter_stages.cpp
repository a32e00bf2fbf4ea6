// The consent stages of one admitted call (17 to 29): proof of a process this runtime launched,
// the bars on unbounded page scripts and permission prompts, the deferred unknown-argument
// refusal, and the request-bound consent of observation, clipboard, file transfer, desktop
// input, browser actions, process termination and driver configuration.
#include <string>
#include <utility>

#include "driver/core/call_args.h"
#include "driver/sdk/dispatch/arguments.h"
#include "driver/sdk/dispatch/tool_registry.h"
#include "driver/sdk/runtime/refusals.h"
#include "driver/sdk/runtime/tool_tables.h"

namespace qor::runtime {
namespace {

namespace args = core::call_args;
using core::Duration;
using core::async::Task;
using core::authorization::PermissionMode;
using core::authorization::RiskClass;
using dispatch_args::i64;
using dispatch_args::text;
using dispatch_args::u64;

constexpr std::string_view kPrivateObservation = "private_observation";
constexpr std::string_view kComputerHistory = "computer_history";
// Shared by the standard-mode check and the consent path of authorize_private_observation, so a
// browser target without an attestation is refused with the same text in both.
constexpr std::string_view kNoLiveOrigin =
    "browser observation did not attest a live top-level origin";

// Gives failures of the host's own lookups the same error type as a failed consent, so callers
// turn both into a refusal through protected_consent_refusal.
ConsentError host_failure(std::string detail) {
  return ConsentError{ConsentError::Code::kProviderFailed, std::move(detail)};
}

std::optional<ToolResult> host_failure_refusal(std::string detail) {
  return protected_consent_refusal(host_failure(std::move(detail)));
}

// A manifest turns off the shortcuts in the stages below. With one present, unrestricted mode, a
// process proved to be the runtime's own, or a tool's own vouching no longer skips the consent
// request.
bool has_manifest(const AdmittedCall& call) { return call.context->manifest != nullptr; }

PermissionMode mode_of(const AdmittedCall& call) { return call.context->mode; }

// The integer as JSON, or null.
template <class T>
Json or_null(const std::optional<T>& value) {
  // Tests presence, not truth: a window or process number of 0 stays 0, and only a missing one
  // becomes null.
  return value ? Json(*value) : Json();
}

// Whether the stage-17 attestation names a fingerprint that reads.
std::optional<core::ProcessFingerprint> attested_fingerprint(
    const std::expected<std::optional<Json>, std::string>& attested) {
  // A failed attestation and an empty one both count as no proof. The caller then treats the
  // process as foreign instead of ending the call with an error here.
  if (!attested || !*attested) return std::nullopt;
  const Json* fingerprint = args::member(**attested, "fingerprint");
  return core::ProcessFingerprint::from_json(fingerprint != nullptr ? *fingerprint : Json());
}

// The exact changes a set_config call asks for, in name order, or the scope refusal's text.
std::expected<Json, std::string> configuration_changes(const Json& schema, const Json& arguments) {
  // Without the schema's properties there is nothing to check field names against, so the change
  // is refused rather than shown unchecked.
  const Json* properties = args::member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) {
    return std::unexpected("set_config has no reviewable input schema");
  }
  if (!arguments.is_object()) return std::unexpected("set_config arguments must be an object");
  // Reserved names carry call context, not configuration. They skip the schema check and are left
  // out of the changes, so a call holding only "session" ends in the empty-changes refusal below.
  const auto reserved = [](const std::string& name) {
    return name == "session" || name.starts_with('_');
  };
  // Checks the names before any change is collected, so one unknown field refuses the whole call
  // instead of being dropped from what the user is asked to approve.
  for (const auto& [name, value] : arguments.items()) {
    if (!reserved(name) && !properties->contains(name)) {
      return std::unexpected("set_config field '" + name +
                             "' is not present in the concrete tool schema");
    }
  }
  Json changes = Json::object();
  const Json* value = args::member(arguments, "value");
  // Two forms are accepted, and both become a name-to-value object. If the schema lists key, value
  // and theme, {"key":"theme","value":1} yields {"theme":1}, the same as passing {"theme":1}
  // directly.
  if (const auto key = text(arguments, "key")) {
    // The key may not name the fields that carry the request itself. Without this, key "value"
    // would pass the schema check whenever the schema lists value as a property.
    if (*key == "session" || *key == "_session_id" || *key == "key" || *key == "value" ||
        !properties->contains(*key)) {
      return std::unexpected("set_config key '" + *key +
                             "' is not present in the concrete tool schema");
    }
    if (value == nullptr) return std::unexpected("set_config key requires an exact value");
    changes[*key] = *value;
  } else if (value != nullptr) {
    // A value without a readable key names no field, so it is refused rather than ignored.
    return std::unexpected("set_config value requires an exact key");
  }
  for (const auto& [name, member] : arguments.items()) {
    // Key and value were already folded into one change above. Copying them as well would show the
    // two carrier fields as configuration changes.
    if (name == "key" || name == "value" || reserved(name)) continue;
    changes[name] = member;
  }
  if (changes.empty()) {
    return std::unexpected("set_config did not contain a reviewed configuration field");
  }
  return changes;
}

}  // namespace

// Runs the stages strictly in order and stops at the first refusal; an empty result means that
// every stage let the call through. Later stages rely on what earlier ones store in `call`: the
// ownership proof of stage 17 decides stages 21, 25 and 28, and the arguments that stage 23 may
// rewrite are the ones later stages attest and show.
Task<std::optional<ToolResult>> ToolRegistry::authorize_adapters(AdmittedCall& call) {
  const PermissionMode mode = mode_of(call);

  // 17. A process this runtime launched is proved by its fingerprint, for every call.
  std::optional<core::ProcessFingerprint> fingerprint;
  if (call.has_adapter(kProcessControlAdapter)) {
    const auto attested = co_await call.tool->attest_protected_resource(
        call.task, std::string(kProcessControlAdapter), call.public_arguments);
    fingerprint = attested_fingerprint(attested);
  }
  call.ownership_key = process_ownership_key(call.session_id, call.runtime_prefix);
  // The fingerprint is tested first, so it is dereferenced only when present. The tool's
  // attestation alone is not enough: the ownership service must also confirm it under this
  // session's key.
  call.reproved = fingerprint && services_.ownership->reprove_driver_owned_process(
                                     call.ownership_key, *fingerprint);
  // Only standard mode stops here. In the other modes an unproved process goes on to stage 28,
  // which asks for consent to end that exact process.
  if (mode == PermissionMode::kStandard && call.has_adapter(kProcessControlAdapter) &&
      !call.reproved) {
    co_return protected_refusal("foreign_process_termination_denied",
                                "standard mode may terminate only a process proven to have been "
                                "launched by this Qor runtime");
  }
  if (call.reproved) {
    // Goes into the working arguments only. The public arguments stay as they are, because later
    // stages attest them, build consent from them and derive the recording from them.
    call.working_arguments["_protected_process_fingerprint"] = fingerprint->to_json();
  }

  // 18. Unbounded page scripts only in unrestricted mode.
  if (call.has_adapter("browser_unbounded_script") && mode != PermissionMode::kUnrestricted) {
    co_return protected_refusal("unbounded_operation_requires_unrestricted",
                                "legacy page mutation is unbounded and requires unrestricted "
                                "mode with trusted launch-time risk acceptance");
  }

  // 19. Permission prompts belong to the host.
  if (call.has_adapter("os_permission_prompt")) {
    const bool allowed = co_await call.tool->check_enforcement_adapter(
        call.task, "os_permission_prompt", call.public_arguments);
    if (!allowed) {
      co_return protected_refusal(
          "os_permission_prompt_requires_trusted_host",
          "operating-system permission prompts must be initiated by a trusted host outside the "
          "agent tool path; call check_permissions with prompt=false to inspect state");
    }
  }

  // 20. The unknown argument noted at admission.
  if (call.unknown_argument) {
    co_return protected_refusal("invalid_arguments",
                                call.tool_name + ": unknown argument " + *call.unknown_argument);
  }

  // 21. Private observation and computer history.
  const bool history = call.has_adapter(kComputerHistory);
  const bool observation = call.has_adapter(kPrivateObservation);
  // Holds the one adapter to ask about; empty means no question. History wins when a call has both
  // adapters, so a single request is made under the history name.
  std::optional<std::string> observation_adapter;
  if (history) {
    observation_adapter = kComputerHistory;
  } else if (observation && call.reproved) {
    // Observing a process that this runtime launched needs no consent of its own, unless a
    // manifest is present.
    if (has_manifest(call)) observation_adapter = kPrivateObservation;
  } else if (observation) {
    const bool attested_by_tool = co_await call.tool->check_enforcement_adapter(
        call.task, std::string(kPrivateObservation), call.public_arguments);
    // The tool's own check can stand in for consent only without a manifest. With one, the request
    // is made even when the check succeeds.
    if (!attested_by_tool || has_manifest(call)) observation_adapter = kPrivateObservation;
  }
  if (observation_adapter) {
    auto refused = co_await authorize_private_observation(call, *observation_adapter);
    if (refused) co_return refused;
  }

  // 22. The clipboard.
  if (call.has_adapter("clipboard")) {
    auto refused = co_await authorize_clipboard(call);
    if (refused) co_return refused;
  }

  // 23. File transfer, which may rewrite the public arguments to canonical paths; the working
  // arguments are then rebuilt from them.
  if (call.has_adapter("file_transfer_and_output")) {
    auto transfer = co_await authorize_file_transfer(call.session_id, call.tool_name,
                                                     call.public_arguments, call.context);
    // On failure the error already is the finished refusal, so it is returned as it stands and the
    // arguments stay untouched.
    if (!transfer) co_return std::move(transfer.error());
    call.public_arguments = std::move(*transfer);
    // The public arguments must be replaced first, since this copies them. The namespacing on the
    // next line then touches only the copy, so runtime prefixes do not leak into the public form.
    call.working_arguments = call.public_arguments;
    namespace_runtime_args(call.working_arguments, *call.context, call.evidence);
  }

  // 24. What a recording turn stores.
  call.recording_arguments = recording_args_for(call.tool_name, call.public_arguments);

  // 25. Desktop input, unless the call targets a process this runtime launched.
  if (call.has_adapter("desktop_input") && !(call.reproved && !has_manifest(call))) {
    auto refused = co_await authorize_desktop_input(call);
    if (refused) co_return refused;
  }

  // 26, 27. Browser actions the tool cannot vouch for alone.
  struct BrowserStage {
    std::string_view adapter;
    std::string_view summary;
    Duration idle;
    Duration maximum;
    RiskClass risk;
  };
  // The table order is the asking order. Resolving a dialog is the riskier grant, so it lapses
  // sooner: 5 minutes idle and 30 minutes at most, against 30 minutes and 8 hours for tab input.
  const BrowserStage browser_stages[] = {
      {"browser_consequential_action", "Allow Qor to resolve this exact page-owned browser dialog",
       Duration::seconds(300), Duration::seconds(1800), RiskClass::kR3},
      {"browser_bound_input", "Allow Qor to control this exact authenticated browser tab",
       Duration::seconds(1800), Duration::seconds(28800), RiskClass::kR2},
  };
  for (const BrowserStage& stage : browser_stages) {
    if (!call.has_adapter(stage.adapter)) continue;
    const bool vouched = co_await call.tool->check_enforcement_adapter(
        call.task, std::string(stage.adapter), call.public_arguments);
    // Moves on to the next table entry rather than returning, because a call may carry both
    // adapters and each is judged on its own.
    if (vouched && !has_manifest(call)) continue;
    auto resource = co_await authorize_and_validate(call, std::string(stage.adapter),
                                                    std::string(stage.summary), stage.idle,
                                                    stage.maximum, stage.risk);
    if (!resource) co_return std::move(resource.error());
  }

  // 28. Process termination, unless the process is one this runtime launched.
  if (call.has_adapter(kProcessControlAdapter) && !(call.reproved && !has_manifest(call))) {
    auto resource = co_await authorize_and_validate(
        call, std::string(kProcessControlAdapter),
        "Allow Qor to force-terminate this exact process instance", Duration::seconds(120),
        Duration::seconds(600), RiskClass::kR3);
    if (!resource) co_return std::move(resource.error());
    if (mode != PermissionMode::kUnrestricted) {
      // The fingerprint comes from the resource that was just approved and validated, so the tool
      // is handed the process instance the consent named and not merely a pid. If the resource has
      // no such member, null is stored.
      const Json* attested = args::member(*resource, "fingerprint");
      call.working_arguments["_protected_process_fingerprint"] =
          attested != nullptr ? *attested : Json();
    }
  }

  // 29. Driver configuration.
  if (call.has_adapter("driver_configuration")) {
    auto refused = co_await authorize_driver_configuration(call);
    if (refused) co_return refused;
  }
  co_return std::nullopt;
}

// The common last step for resources the registry builds or has collected itself. Empty means
// consent was given; otherwise the result is the refusal to return to the caller.
Task<std::optional<ToolResult>> ToolRegistry::request_consent(
    const AdmittedCall& call, std::string adapter_id, Json resource, std::string summary,
    Duration idle_lifetime, Duration maximum_lifetime, RiskClass risk) {
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  core::consent::ProtectedResourceRequest request{idle_lifetime,
                                                  maximum_lifetime,
                                                  std::move(resource),
                                                  std::move(adapter_id),
                                                  std::move(summary),
                                                  call.session_id,
                                                  risk};
  // The request is moved in, so its resource and summary must not be read after this call.
  const auto consent = co_await services_.grants->authorize(std::move(request), call.context);
  if (!consent) co_return protected_consent_refusal(consent.error());
  co_return std::nullopt;
}

// For adapters whose resource the tool attests. Consent is obtained first, then the resource is
// validated again, because the tab or process may have changed while the question was open. On
// success the caller gets the resource that was approved.
Task<Refusable<Json>> ToolRegistry::authorize_and_validate(
    const AdmittedCall& call, std::string adapter_id, std::string summary, Duration idle_lifetime,
    Duration maximum_lifetime, RiskClass risk) {
  auto resource = co_await authorize_attested_resource(
      call.task, idle_lifetime, maximum_lifetime, call.tool, adapter_id, call.public_arguments,
      call.context, summary + " using " + call.tool_name, call.session_id, risk);
  if (!resource) co_return resource;
  // The adapter name can be moved only here; the call above still needed its own copy.
  const auto fresh = co_await validate_attested_resource(
      call.task, call.tool, std::move(adapter_id), call.public_arguments, call.context, *resource,
      call.session_id);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return resource;
}

Task<std::expected<Json, ConsentError>> ToolRegistry::display_identity(
    core::async::TaskContext task) {
  Tool* screen = find("get_screen_size");
  if (screen == nullptr) co_return std::unexpected(host_failure("display identity is unavailable"));
  // The tool is invoked directly with an empty argument object, so this inner read does not pass
  // through authorize_adapters and cannot raise a consent question of its own.
  const ToolResult size = co_await screen->invoke(std::move(task), Json::object());
  // An unset error flag counts as success, since tool results may leave it out.
  if (size.is_error.value_or(false)) {
    co_return std::unexpected(host_failure("display identity could not be read"));
  }
  if (!size.structured_content) {
    co_return std::unexpected(host_failure("display identity was not returned"));
  }
  const Json& answer = *size.structured_content;
  const Json* scale = args::member(answer, "scale_factor");
  // A missing or unreadable dimension becomes null and does not fail the lookup. The scale is read
  // as a double, so integer and fractional answers have the same type in the resource.
  co_return Json{{"width", or_null(u64(answer, "width"))},
                 {"height", or_null(u64(answer, "height"))},
                 {"scale_factor",
                  scale != nullptr && scale->is_number() ? Json(scale->get<double>()) : Json()}};
}

Task<std::optional<ToolResult>> ToolRegistry::authorize_private_observation(
    const AdmittedCall& call, std::string adapter_id) {
  const PermissionMode mode = mode_of(call);
  // Applies to history as well as plain observation. Past this line the call is in another mode or
  // has a manifest.
  if (mode == PermissionMode::kUnrestricted && !has_manifest(call)) co_return std::nullopt;
  const Json& arguments = call.public_arguments;
  const auto target = text(arguments, "target_id");
  const auto tab = text(arguments, "tab_id");

  // Standard mode asks nothing of plain observation; a browser target must still be live.
  if (adapter_id == kPrivateObservation && mode == PermissionMode::kStandard &&
      !has_manifest(call)) {
    // Without a browser target there is nothing whose liveness could be checked, so the call
    // passes without asking the tool.
    if (!target) co_return std::nullopt;
    const auto attested = co_await call.tool->attest_protected_resource(
        call.task, std::string(kPrivateObservation), arguments);
    if (!attested) co_return host_failure_refusal(attested.error());
    if (!*attested) co_return host_failure_refusal(std::string(kNoLiveOrigin));
    co_return std::nullopt;
  }

  Json resource;
  std::string summary;
  // The tool's name, not the adapter, decides whether a fixed history resource is used. Other
  // tools fall through to attestation and then to the resource named by the arguments.
  if (auto history = history_observation_resource(call.tool_name)) {
    resource = std::move(history->resource);
    summary = std::string(history->summary);
  } else {
    // The branches below run from the most exact resource to the widest, and the whole desktop is
    // the last resort. Reordering them could make a call that names one window ask for the entire
    // display.
    auto attested = co_await call.tool->attest_protected_resource(
        call.task, std::string(kPrivateObservation), arguments);
    if (!attested) co_return host_failure_refusal(attested.error());
    if (*attested) {
      resource = std::move(**attested);
      summary = "Allow Qor to observe browser target " + target.value_or("unknown");
      if (tab) summary += ", tab " + *tab;
    } else if (target) {
      // A named target must not fall back to a wider resource. With target_id and window_id both
      // given but nothing attested, the call is refused instead of asking about the window.
      co_return host_failure_refusal(std::string(kNoLiveOrigin));
    } else if (call.tool_name == "escalate_session") {
      resource = Json{{"kind", "session_capture_scope"}, {"capture_scope", "desktop"}};
      summary = "Allow Qor to expand this session's observation scope";
    } else if (const auto window_id = u64(arguments, "window_id")) {
      const auto pid = i64(arguments, "pid");
      resource = Json{{"kind", "window"}, {"pid", or_null(pid)}, {"window_id", *window_id}};
      summary = "Allow Qor to observe window " + std::to_string(*window_id);
      if (pid) summary += " of process " + std::to_string(*pid);
    } else if (const auto pid = i64(arguments, "pid")) {
      resource = Json{{"kind", "application"}, {"pid", *pid}};
      summary = "Allow Qor to observe process " + std::to_string(*pid);
    } else if (call.tool_name == "start_recording" &&
               !args::is_true(args::member(arguments, "record_video"))) {
      resource = Json{{"kind", "session_trajectory_recording"}, {"record_video", false}};
      summary = "Allow Qor to record separately authorized actions in this session";
    } else {
      auto display = co_await display_identity(call.task);
      if (!display) co_return protected_consent_refusal(display.error());
      resource = std::move(*display);
      resource["kind"] = "display";
      summary = "Allow Qor to observe the current desktop";
    }
  }

  if (has_manifest(call)) {
    // Reads the pid from the resource and not from the arguments, so an attested resource that
    // carries a pid is enriched too. One without a pid, such as a display, is left as it is.
    if (const auto pid = i64(resource, "pid")) {
      resource = co_await enrich_application_resource(call.task, *pid, std::move(resource));
    }
  }
  co_return co_await request_consent(call, std::move(adapter_id), std::move(resource),
                                     summary + " using " + call.tool_name, Duration::seconds(1800),
                                     Duration::seconds(28800), RiskClass::kR2);
}

Task<std::optional<ToolResult>> ToolRegistry::authorize_clipboard(const AdmittedCall& call) {
  // Asks only in bounded mode or under a manifest. Standard mode passes here, unlike in
  // authorize_driver_configuration, where it still has to ask.
  if (mode_of(call) != PermissionMode::kBounded && !has_manifest(call)) co_return std::nullopt;
  const Json& arguments = call.public_arguments;
  std::string_view operation;
  std::string_view content_kind;
  std::string_view summary;
  if (call.tool_name == "clipboard_read") {
    operation = "read";
    content_kind =
        args::is_true(args::member(arguments, "include_text")) ? "text_and_types" : "types";
    summary = "Allow Qor to read the current system clipboard";
  } else {
    operation = "write";
    // The first match wins: text, then image_path, and file_url when neither is given. The
    // resource records only the kind of content, not the content itself.
    content_kind = text(arguments, "text")         ? "text"
                   : text(arguments, "image_path") ? "image"
                                                   : "file_url";
    summary = "Allow Qor to replace the current system clipboard";
  }
  Json resource{
      {"kind", "system_clipboard"}, {"operation", operation}, {"content_kind", content_kind}};
  co_return co_await request_consent(
      call, "clipboard", std::move(resource), std::string(summary) + " using " + call.tool_name,
      Duration::seconds(1800), Duration::seconds(28800), RiskClass::kR2);
}

Task<std::optional<ToolResult>> ToolRegistry::authorize_desktop_input(const AdmittedCall& call) {
  if (mode_of(call) != PermissionMode::kBounded && !has_manifest(call)) co_return std::nullopt;
  const Json& arguments = call.public_arguments;
  // Raising a window is foreground work by nature, so bring_to_front ignores any delivery_mode
  // argument. Other tools default to background, and the mode becomes part of the resource that
  // consent is bound to.
  const std::string delivery = call.tool_name == "bring_to_front"
                                   ? "foreground"
                                   : text(arguments, "delivery_mode").value_or("background");

  Json resource;
  std::string summary;
  // Picks the narrowest target the arguments name: window, then process, then the whole desktop.
  // For pid 42 alone in the default mode the summary reads "Allow Qor to control process 42 in
  // background mode".
  if (const auto window_id = u64(arguments, "window_id")) {
    const auto pid = i64(arguments, "pid");
    resource = Json{{"kind", "window_input"},
                    {"pid", or_null(pid)},
                    {"window_id", *window_id},
                    {"delivery_mode_ceiling", delivery}};
    summary = "Allow Qor to control window " + std::to_string(*window_id);
    if (pid) summary += " of process " + std::to_string(*pid);
    summary += " in " + delivery + " mode";
  } else if (const auto pid = i64(arguments, "pid")) {
    resource =
        Json{{"kind", "application_input"}, {"pid", *pid}, {"delivery_mode_ceiling", delivery}};
    summary = "Allow Qor to control process " + std::to_string(*pid) + " in " + delivery + " mode";
  } else {
    // No target was named, so consent is bound to the current display's size and scale. If those
    // cannot be read, the call is refused rather than asked about an unidentified desktop.
    auto display = co_await display_identity(call.task);
    if (!display) co_return protected_consent_refusal(display.error());
    resource = std::move(*display);
    resource["kind"] = "display_input";
    resource["delivery_mode_ceiling"] = delivery;
    summary = "Allow Qor to control the current desktop in " + delivery + " mode";
  }

  if (has_manifest(call)) {
    if (const auto pid = i64(resource, "pid")) {
      resource = co_await enrich_application_resource(call.task, *pid, std::move(resource));
    }
  }
  co_return co_await request_consent(call, "desktop_input", std::move(resource),
                                     summary + " using " + call.tool_name, Duration::seconds(1800),
                                     Duration::seconds(28800), RiskClass::kR1);
}

Task<std::optional<ToolResult>> ToolRegistry::authorize_driver_configuration(
    const AdmittedCall& call) {
  const Json& arguments = call.public_arguments;
  // The retired key is answered in every mode, before any shortcut.
  if (args::member(arguments, "capture_scope") != nullptr ||
      text(arguments, "key") == "capture_scope") {
    co_return ToolResult::with_structured(
        ToolResult::error("config key 'capture_scope' is retired; select a window or desktop "
                          "target on each action"),
        Json{{"code", "config_key_retired"},
             {"key", "capture_scope"},
             {"replacement", "action.target"}});
  }
  if (mode_of(call) == PermissionMode::kUnrestricted && !has_manifest(call)) {
    co_return std::nullopt;
  }
  // The check runs against the tool's own schema, and a failure becomes a scope refusal before the
  // user is asked anything.
  auto changes = configuration_changes(call.tool->definition().input_schema, arguments);
  if (!changes) co_return protected_scope_refusal(changes.error());

  std::string names;
  // The names must be collected before `changes` is moved into the resource below. The summary
  // lists only names, such as "a, b", while the exact values travel in exact_changes.
  for (const auto& [name, value] : changes->items()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  Json resource{{"kind", "driver_configuration"}, {"exact_changes", std::move(*changes)}};
  co_return co_await request_consent(
      call, "driver_configuration", std::move(resource),
      "Allow Qor to change exact driver configuration field(s): " + names, Duration::seconds(300),
      Duration::seconds(1800), RiskClass::kR2);
}

}  // namespace qor::runtime
