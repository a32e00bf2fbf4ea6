// Binding a call to one exact protected resource: file transfers by their canonical paths,
// resources only the tool can name by its attestation and re-check, and process instances through
// the registry's own "kill_app" and "list_apps".
#include "driver/sdk/dispatch/file_transfer.h"

#include <array>
#include <utility>

#include "driver/core/call_args.h"
#include "driver/sdk/dispatch/tool_registry.h"
#include "driver/sdk/runtime/refusals.h"

namespace qor::runtime {
namespace {

namespace args = core::call_args;
using core::Duration;
using core::authorization::PermissionMode;
using core::authorization::RiskClass;

constexpr std::string_view kNoReviewedScope =
    "the file-transfer operation has no reviewed exact scope";
constexpr std::string_view kCannotAttest =
    "the concrete tool cannot attest an exact protected resource scope";
constexpr std::string_view kFileTransferAdapter = "file_transfer_and_output";
// Copied from the "list_apps" entry of a process, in this order.
constexpr std::array<std::string_view, 2> kApplicationMembers = {"bundle_id", "launch_path"};

// Unrestricted mode without a manifest binds nothing to consent.
bool unrestricted_shortcut(const core::session_authorization::EffectiveAuthorizationContext& ctx) {
  return ctx.mode == PermissionMode::kUnrestricted && !ctx.manifest;
}

std::optional<std::int64_t> i64_member(const Json& object, std::string_view key) {
  return args::as_i64(args::member(object, key));
}

// The member when it is a JSON string, else null.
Json text_or_null(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : Json();
}

bool is_true(const Json& object, std::string_view key) {
  return args::is_true(args::member(object, key));
}

Json transfer_resource(std::string_view kind, std::string_view direction) {
  return Json{{"kind", kind}, {"direction", direction}};
}

// Reads and canonicalises the row's path argument and writes the canonical text back.
Refusable<std::string> canonical_argument(
    Json& arguments, std::string_view name,
    Refusable<std::string> (*canonicalise)(std::string_view)) {
  auto path = required_path_arg(arguments, name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto canonical = canonicalise(*path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  arguments[std::string(name)] = *canonical;
  return canonical;
}

}  // namespace

Refusable<std::optional<FileTransferScope>> file_transfer_scope(
    std::string_view tool, Json& arguments, const std::optional<std::string>& recording_directory) {
  using Transfer = FileTransferScope;
  if (!arguments.is_object()) return std::unexpected(protected_scope_refusal(kNoReviewedScope));
  if (tool == "stop_recording") {
    if (!recording_directory) return std::nullopt;
    auto canonical = canonical_proposed_path(*recording_directory);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("recording_finalize", "driver_to_local");
    resource["canonical_output_directory"] = *canonical;
    return Transfer{std::move(resource),
                    "Allow Qor to finalize the active recording in its exact local directory"};
  }
  if (tool == "install_ffmpeg" && is_true(arguments, "confirm")) {
    Json resource = transfer_resource("dependency_install", "network_to_system");
    resource["dependency"] = "ffmpeg";
    return Transfer{std::move(resource),
                    "Allow Qor to install ffmpeg using the detected system package manager"};
  }
  if (tool == "install_extension" && is_true(arguments, "confirm")) {
    Json resource = transfer_resource("extension_install", "local_catalog_to_driver");
    resource["extension"] = "perception";
    return Transfer{std::move(resource),
                    "Allow Qor to install the reviewed perception extension into the Driver home"};
  }
  if (tool == "clipboard_write") {
    const auto image = arguments.find("image_path");
    const bool is_image = image != arguments.end() && image->is_string();
    const std::string_view name = is_image ? "image_path" : "file_path";
    const std::string_view content_kind = is_image ? "image" : "file_url";
    auto canonical = canonical_argument(arguments, name, canonical_existing_file);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("clipboard_local_file", "local_to_clipboard");
    resource["content_kind"] = content_kind;
    resource["canonical_source_path"] = *canonical;
    return Transfer{std::move(resource), "Allow Qor to read this exact local " +
                                             std::string(content_kind) + " into the clipboard"};
  }
  if (tool == "start_recording") {
    auto canonical = canonical_argument(arguments, "output_dir", canonical_proposed_path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("recording_output", "driver_to_local");
    resource["canonical_output_directory"] = *canonical;
    resource["record_video"] = is_true(arguments, "record_video");
    return Transfer{std::move(resource),
                    "Allow Qor to write trajectory evidence to the exact local directory"};
  }
  if (tool == "browser_download") {
    auto canonical =
        canonical_argument(arguments, "destination_root", canonical_existing_directory);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("browser_download", "browser_to_local");
    for (const char* key : {"target_id", "tab_id", "ref"}) {
      resource[key] = text_or_null(arguments, key);
    }
    resource["canonical_destination_root"] = *canonical;
    return Transfer{
        std::move(resource),
        "Allow Qor to download one file from this browser tab to the exact destination directory"};
  }
  if (tool == "get_window_state" || tool == "get_desktop_state") {
    auto canonical = canonical_argument(arguments, "screenshot_out_file", canonical_proposed_path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("screenshot_output", "driver_to_local");
    resource["tool"] = tool;
    const auto pid = i64_member(arguments, "pid");
    resource["pid"] = pid ? Json(*pid) : Json();
    const auto window_id = args::as_u64(args::member(arguments, "window_id"));
    resource["window_id"] = window_id ? Json(*window_id) : Json();
    resource["canonical_output_path"] = *canonical;
    return Transfer{std::move(resource),
                    "Allow Qor to write this screenshot to the exact local path"};
  }
  if (tool == "replay_trajectory") {
    auto canonical = canonical_argument(arguments, "dir", canonical_existing_directory);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    Json resource = transfer_resource("trajectory_replay", "local_to_driver");
    resource["canonical_source_directory"] = *canonical;
    return Transfer{std::move(resource),
                    "Allow Qor to read and replay actions from the exact trajectory directory"};
  }
  if (tool == "browser_set_input_files") {
    auto files = canonical_upload_files(arguments);
    if (!files) return std::unexpected(std::move(files.error()));
    const Json paths(*files);
    arguments["files"] = paths;
    Json resource = transfer_resource("browser_upload", "local_to_browser");
    for (const char* key : {"target_id", "tab_id", "ref"}) {
      resource[key] = text_or_null(arguments, key);
    }
    resource["canonical_paths"] = paths;
    return Transfer{std::move(resource), "Allow Qor to upload " + std::to_string(files->size()) +
                                             " exact local file(s) to this browser tab"};
  }
  return std::unexpected(protected_scope_refusal(kNoReviewedScope));
}

core::async::Task<Refusable<Json>> ToolRegistry::authorize_file_transfer(
    std::optional<std::string> session_id, std::string tool_name, Json public_arguments,
    SharedContext context) {
  if (unrestricted_shortcut(*context)) co_return public_arguments;
  auto transfer = file_transfer_scope(tool_name, public_arguments,
                                      services_.recording->current_state().directory);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  if (!*transfer) co_return public_arguments;

  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  core::consent::ProtectedResourceRequest request{Duration::seconds(1800),
                                                  Duration::seconds(28800),
                                                  std::move((*transfer)->resource),
                                                  std::string(kFileTransferAdapter),
                                                  (*transfer)->summary + " using " + tool_name,
                                                  std::move(session_id),
                                                  RiskClass::kR3};
  const auto consent = co_await services_.grants->authorize(std::move(request), context);
  if (!consent) co_return std::unexpected(protected_consent_refusal(consent.error()));
  co_return public_arguments;
}

core::async::Task<Refusable<Json>> ToolRegistry::authorize_attested_resource(
    core::async::TaskContext task, Duration idle_lifetime, Duration maximum_lifetime, Tool* tool,
    std::string adapter_id, Json public_arguments, SharedContext context, std::string human_summary,
    std::optional<std::string> session_id, RiskClass risk_class) {
  if (unrestricted_shortcut(*context)) co_return Json();

  auto attested = co_await tool->attest_protected_resource(task, adapter_id, public_arguments);
  if (!attested) co_return std::unexpected(protected_scope_refusal(attested.error()));
  if (!*attested) co_return std::unexpected(protected_scope_refusal(kCannotAttest));
  Json resource = std::move(**attested);

  if (adapter_id == kProcessControlAdapter) {
    // Only an object can say whether the driver launched the process.
    if (resource.is_null()) resource = Json::object();
    if (!resource.is_object()) co_return std::unexpected(protected_scope_refusal(kCannotAttest));
    bool driver_owned = false;
    if (session_id) {
      if (const auto pid = args::as_i64(args::at_pointer(resource, "/fingerprint/pid"))) {
        driver_owned = services_.ownership->is_driver_owned_pid(*session_id, *pid);
      }
    }
    resource["driver_owned"] = driver_owned;
  }

  core::consent::ProtectedResourceRequest request{idle_lifetime,
                                                  maximum_lifetime,
                                                  resource,
                                                  std::move(adapter_id),
                                                  std::move(human_summary),
                                                  std::move(session_id),
                                                  risk_class};
  const auto consent = co_await services_.grants->authorize(std::move(request), context);
  if (!consent) co_return std::unexpected(protected_consent_refusal(consent.error()));
  co_return resource;
}

core::async::Task<Refusable<void>> ToolRegistry::validate_attested_resource(
    core::async::TaskContext task, Tool* tool, std::string adapter_id, Json public_arguments,
    SharedContext context, Json attested_resource, std::optional<std::string> session_id) {
  if (unrestricted_shortcut(*context)) co_return Refusable<void>();

  // "driver_owned" is the runtime's own mark; the tool never saw it.
  Json copy = attested_resource;
  if (adapter_id == kProcessControlAdapter && copy.is_object()) copy.erase("driver_owned");

  auto fresh = co_await tool->revalidate_protected_resource(task, adapter_id,
                                                            std::move(public_arguments), copy);
  if (fresh) co_return Refusable<void>();

  if (auto grant =
          services_.grants->revoke_resource(*context, session_id, adapter_id, attested_resource)) {
    grant->revoke();
  }
  co_return std::unexpected(protected_refusal(kScopeStale, fresh.error()));
}

core::async::Task<std::optional<core::ProcessFingerprint>> ToolRegistry::attest_process_fingerprint(
    core::async::TaskContext task, std::int64_t pid) {
  Tool* kill_app = find("kill_app");
  if (kill_app == nullptr) co_return std::nullopt;
  Json arguments = Json::object();
  arguments["pid"] = pid;
  auto attested = co_await kill_app->attest_protected_resource(
      std::move(task), std::string(kProcessControlAdapter), std::move(arguments));
  if (!attested || !*attested || !(*attested)->is_object()) co_return std::nullopt;
  const auto it = (*attested)->find("fingerprint");
  if (it == (*attested)->end()) co_return std::nullopt;
  co_return core::ProcessFingerprint::from_json(*it);
}

core::async::Task<Json> ToolRegistry::enrich_application_resource(core::async::TaskContext task,
                                                                  std::int64_t pid, Json resource) {
  if (const auto fingerprint = co_await attest_process_fingerprint(task, pid)) {
    resource["fingerprint"] = fingerprint->to_json();
  }
  Tool* list_apps = find("list_apps");
  if (list_apps == nullptr) co_return resource;
  const ToolResult listed = co_await list_apps->invoke(std::move(task), Json::object());
  if (!listed.structured_content || !listed.structured_content->is_object()) co_return resource;
  const auto apps = listed.structured_content->find("apps");
  if (apps == listed.structured_content->end() || !apps->is_array()) co_return resource;
  for (const Json& app : *apps) {
    if (!app.is_object() || i64_member(app, "pid") != pid) continue;
    for (const std::string_view key : kApplicationMembers) {
      const auto member = app.find(key);
      if (member != app.end() && !member->is_null()) resource[std::string(key)] = *member;
    }
    break;
  }
  co_return resource;
}

core::async::Task<std::optional<std::set<std::int64_t>>> ToolRegistry::snapshot_running_pids(
    core::async::TaskContext task) {
  Tool* list_apps = find("list_apps");
  if (list_apps == nullptr) co_return std::nullopt;
  const ToolResult listed = co_await list_apps->invoke(std::move(task), Json::object());
  if (listed.is_error.value_or(false) || !listed.structured_content ||
      !listed.structured_content->is_object()) {
    co_return std::nullopt;
  }
  const auto apps = listed.structured_content->find("apps");
  if (apps == listed.structured_content->end() || !apps->is_array()) co_return std::nullopt;
  std::set<std::int64_t> pids;
  for (const Json& app : *apps) {
    if (!app.is_object()) continue;
    if (const auto pid = i64_member(app, "pid"); pid && *pid >= 1) pids.insert(*pid);
  }
  co_return pids;
}

}  // namespace qor::runtime
