// Runtime arguments, their namespacing and restoration, and the admission stages' argument rules.
#include "driver/sdk/runtime/runtime_args.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "driver/contract/catalogue.h"
#include "driver/core/action_target.h"
#include "driver/core/agent_cursor.h"
#include "driver/core/call_args.h"
#include "driver/sdk/runtime/refusals.h"

namespace qor::runtime {
namespace {

namespace args = core::call_args;

// The members that name a session or cursor, in the order they are namespaced.
constexpr std::array<std::string_view, 4> kSessionBearingKeys = {
    "session", "_session_id", "_transport_session_id", "cursor_id"};

// The tools whose calls may need the desktop action coordinator.
constexpr std::array<std::string_view, 16> kCoordinatedInputTools = {"drag",
                                                                     "click",
                                                                     "scroll",
                                                                     "hotkey",
                                                                     "type_text",
                                                                     "press_key",
                                                                     "set_value",
                                                                     "mouse_drag",
                                                                     "right_click",
                                                                     "move_cursor",
                                                                     "double_click",
                                                                     "bring_to_front",
                                                                     "mouse_button_up",
                                                                     "set_window_frame",
                                                                     "mouse_button_down",
                                                                     "parallel_mouse_drag"};

constexpr std::string_view kSessionDescription =
    "For multi-call work, prefer a short public session label and repeat it on every call that "
    "accepts it. Omit it to use the authenticated transport's implicit lifecycle session.";

const std::string* text_member(const Json& arguments, std::string_view name) {
  const Json* value = args::member(arguments, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* nonempty_text_member(const Json& arguments, std::string_view name) {
  const std::string* text = text_member(arguments, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

bool is_positive_integer(const Json* value) {
  const auto number = args::as_u64(value);
  return number && *number > 0;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Every occurrence of `prefix`, left to right without overlap, removed in one pass.
std::string without_prefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(prefix); found != std::string_view::npos;
       found = text.find(prefix, at)) {
    out.append(text.substr(at, found - at));
    at = found + prefix.size();
  }
  out.append(text.substr(at));
  return out;
}

// The catalogue's "target" argument of a tool, when it declares one. The catalogue never changes
// and building it is costly, so its targets are read once, for every later call.
const Json* catalogue_target(std::string_view tool) {
  static const auto targets = [] {
    std::map<std::string, Json, std::less<>> found;
    for (const auto& contract : contract::manifest().tools) {
      if (const Json* target = args::at_pointer(contract.input_schema, "/properties/target")) {
        found.emplace(contract.name, *target);
      }
    }
    return found;
  }();
  const auto found = targets.find(tool);
  return found == targets.end() ? nullptr : &found->second;
}

struct ActiveTextInputs {
  std::mutex mutex;
  std::unordered_set<std::int64_t> pids;
};

ActiveTextInputs& active_text_inputs() {
  static ActiveTextInputs set;
  return set;
}

}  // namespace

std::string runtime_prefix(std::string_view runtime_scope_key) {
  std::string prefix(core::session_authorization::kRuntimeKeyPrefix);
  prefix += runtime_scope_key;
  prefix += ':';
  return prefix;
}

std::string namespace_runtime_args(Json& arguments, const EffectiveAuthorizationContext& context,
                                   const TrustedInvocationEvidence& evidence) {
  std::string prefix = runtime_prefix(context.runtime_scope_key());
  if (!arguments.is_object()) return prefix;

  if (evidence.session_id) arguments["_session_id"] = *evidence.session_id;
  if (evidence.transport_session_id) {
    arguments["_transport_session_id"] = *evidence.transport_session_id;
  }
  if (evidence.browser_download_approved) {
    arguments["_qor_browser_download_mcp_host_approved"] = true;
  }
  if (evidence.native_window_pixels) arguments["_native_window_pixels"] = true;
  if (const std::string* session = nonempty_text_member(arguments, "session");
      session != nullptr && *session != "default" &&
      !session->starts_with(core::session_authorization::kRuntimeKeyPrefix)) {
    arguments["_public_session_label"] = *session;
  }
  if (!arguments.contains("_transport_session_id") && context.transport_session) {
    arguments["_transport_session_id"] = *context.transport_session;
  }
  if (context.idle_lifetime && context.delegated) {
    arguments["_session_idle_ttl_ms"] = context.idle_lifetime->as_millis();
  }
  if (!arguments.contains("_session_id")) {
    if (const std::string* session = nonempty_text_member(arguments, "session")) {
      arguments["_session_id"] = *session;
    }
  }
  for (const std::string_view key : kSessionBearingKeys) {
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string()) continue;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty() || text == "default" || text.starts_with(prefix)) continue;
    *found = prefix + text;
  }
  return prefix;
}

bool restore_public_runtime_value(Json& value, std::string_view prefix) {
  // Only what holds the prefix is rewritten: a result without it keeps its allocations.
  const auto holds_prefix = [prefix](std::string_view text) {
    return text.find(prefix) != std::string_view::npos;
  };
  if (value.is_string()) {
    if (holds_prefix(value.get_ref<const std::string&>())) {
      value = without_prefix(value.get_ref<const std::string&>(), prefix);
    }
    return false;
  }
  bool collision = false;
  // An array, or an object none of whose names holds the prefix, keeps its shape: only its values
  // are restored, and no name can collide.
  if (value.is_array() ||
      (value.is_object() && std::ranges::none_of(value.items(), [&](const auto& member) {
         return holds_prefix(member.key());
       }))) {
    for (Json& item : value) collision = restore_public_runtime_value(item, prefix) || collision;
    return collision;
  }
  if (value.is_object()) {
    // The members are kept in ascending name order, so a restored name that is already present
    // was written by an earlier member: the later one replaces it.
    Json members = std::exchange(value, Json::object());
    for (auto& [key, member] : members.items()) {
      collision = restore_public_runtime_value(member, prefix) || collision;
      std::string restored_key = without_prefix(key, prefix);
      if (value.contains(restored_key)) collision = true;
      value[std::move(restored_key)] = std::move(member);
    }
  }
  return collision;
}

void restore_public_runtime_result(ToolResult& result, std::string_view prefix) {
  for (Content& item : result.content) {
    auto* text = std::get_if<TextContent>(&item);
    if (text != nullptr && text->text.find(prefix) != std::string::npos) {
      text->text = without_prefix(text->text, prefix);
    }
  }
  if (result.structured_content &&
      restore_public_runtime_value(*result.structured_content, prefix)) {
    result = ToolResult::with_structured(
        ToolResult::error("internal runtime namespace restoration produced a duplicate output key"),
        Json{{"code", "runtime_output_key_collision"}});
  }
}

bool session_selecting_tool(std::string_view tool) {
  return tool != "health_report" && tool != "check_permissions";
}

Json advertised_runtime_input_schema(std::string_view tool, const Json& input_schema) {
  Json schema = input_schema;
  const Json* additional = args::member(schema, "additionalProperties");
  const bool closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  const Json* properties = args::member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return schema;
  Json& advertised = schema["properties"];
  if (closed && !advertised.contains("session")) {
    advertised["session"] = {{"type", "string"}, {"description", kSessionDescription}};
  }
  if (core::action_target::supports_typed_target(tool)) {
    if (const Json* target = catalogue_target(tool)) advertised["target"] = *target;
  }
  return schema;
}

std::optional<std::string> unknown_argument(const ToolDefinition& definition,
                                            const Json& arguments) {
  const Json schema = advertised_runtime_input_schema(definition.name, definition.input_schema);
  const Json* additional = args::member(schema, "additionalProperties");
  const bool closed = additional != nullptr && additional->is_boolean() && !additional->get<bool>();
  if (!closed || !arguments.is_object()) return std::nullopt;
  const Json* properties = args::member(schema, "properties");
  for (const auto& [name, value] : arguments.items()) {
    if (properties == nullptr || !properties->is_object() || !properties->contains(name)) {
      return name;
    }
  }
  return std::nullopt;
}

void normalize_delivery_mode_args(const ToolDefinition& definition, Json& arguments) {
  const Json* declared = args::at_pointer(definition.input_schema, "/properties/delivery_mode");
  if (declared == nullptr || !declared->is_object() || !arguments.is_object()) return;
  const Json* requested = args::member(arguments, "delivery_mode");
  if (requested == nullptr) requested = args::member(arguments, "dispatch");
  if (requested == nullptr) return;
  const bool foreground =
      requested->is_string() &&
      equals_ignoring_ascii_case(requested->get_ref<const std::string&>(), "foreground");
  arguments.erase("dispatch");
  arguments["delivery_mode"] = foreground ? "foreground" : "background";
}

bool requires_desktop_coordination(std::string_view tool, const Json& arguments,
                                   bool supports_background) {
  bool coordinated = false;
  for (const auto name : kCoordinatedInputTools) coordinated = coordinated || name == tool;
  if (!coordinated) return false;
  if (!is_positive_integer(args::member(arguments, "pid")) ||
      !is_positive_integer(args::member(arguments, "window_id"))) {
    return true;
  }
  if (args::is_string(args::member(arguments, "scope"), "desktop") ||
      args::is_string(args::at_pointer(arguments, "/target/kind"), "desktop") ||
      args::is_string(args::member(arguments, "delivery_mode"), "foreground") ||
      args::is_string(args::member(arguments, "dispatch"), "foreground")) {
    return true;
  }
  return !supports_background;
}

core::async::AsyncMutex& desktop_action_coordinator() {
  static core::async::AsyncMutex coordinator;
  return coordinator;
}

TextInputAdmission& TextInputAdmission::operator=(TextInputAdmission&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, std::nullopt);
  }
  return *this;
}

void TextInputAdmission::release() {
  if (!pid_) return;
  auto& active = active_text_inputs();
  const std::lock_guard lock(active.mutex);
  active.pids.erase(*pid_);
  pid_.reset();
}

TextInputAnswer try_admit_text_input(std::string_view tool, const Json& public_arguments) {
  if (tool != "type_text") return std::monostate{};
  const auto pid = args::as_i64(args::member(public_arguments, "pid"));
  if (!pid || *pid <= 0) return std::monostate{};
  auto& active = active_text_inputs();
  const std::lock_guard lock(active.mutex);
  if (!active.pids.insert(*pid).second) {
    return protected_refusal(kInputBusy,
                             "text input is already active for pid " + std::to_string(*pid));
  }
  return TextInputAdmission(*pid);
}

void TrustedInvocationEvidence::record_input_origin(const Json& arguments) const {
  if (!input_origin) return;
  for (const std::string_view key : {"session", "_session_id", "cursor_id"}) {
    if (const std::string* identifier = nonempty_text_member(arguments, key)) {
      core::agent_cursor::set_input_origin(
          *identifier, *input_origin ? core::agent_cursor::InputOrigin::kAgent
                                     : core::agent_cursor::InputOrigin::kPerson);
      return;
    }
  }
}

std::string process_ownership_key(const std::optional<std::string>& session_id,
                                  std::string_view runtime_prefix) {
  if (session_id) return *session_id;
  std::string key(runtime_prefix);
  key += '\0';
  key += "anonymous-launch";
  return key;
}

bool is_existing_profile_prepare(std::string_view tool, const Json& arguments) {
  return tool == "browser_prepare" &&
         args::is_string(args::at_pointer(arguments, "/strategy/kind"), "existing_profile");
}

}  // namespace qor::runtime
