// The per-call target check and its rewrite into the flat arguments.
#include "driver/core/action_target.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "driver/core/call_args.h"

namespace qor::core::action_target {
namespace {

using Json = base::json::Value;

// A JSON integer that is not negative, within [min, max].
std::optional<std::uint64_t> integer_in(const Json& target, std::string_view key, std::uint64_t min,
                                        std::uint64_t max) {
  const auto number = call_args::as_u64(call_args::member(target, key));
  if (!number || *number < min || *number > max) return std::nullopt;
  return number;
}

std::optional<ToolResult> window_target(const Json& target, Json& arguments) {
  const auto pid = integer_in(target, "pid", 1, std::numeric_limits<std::uint32_t>::max());
  if (!pid) return invalid_target("window target requires a positive 32-bit pid");
  const auto window_id =
      integer_in(target, "window_id", 1, std::numeric_limits<std::uint64_t>::max());
  if (!window_id) return invalid_target("window target requires a positive window_id");
  if (target.size() != 3)
    return invalid_target("window target accepts only kind, pid, and window_id");
  arguments["scope"] = "window";
  arguments["pid"] = *pid;
  arguments["window_id"] = *window_id;
  return std::nullopt;
}

std::optional<ToolResult> desktop_target(const Json& target, Json& arguments) {
  const std::string* display = call_args::text(call_args::member(target, "display_id"));
  if (display == nullptr || display->empty()) {
    return invalid_target("desktop target requires display_id");
  }
  if (target.size() != 2) return invalid_target("desktop target accepts only kind and display_id");
  if (*display != "primary") {
    return invalid_target("this release supports only display_id='primary'");
  }
  arguments["scope"] = "desktop";
  return std::nullopt;
}

}  // namespace

bool supports_typed_target(std::string_view tool) {
  constexpr std::array<std::string_view, 7> kTools = {
      "drag", "click", "scroll", "hotkey", "type_text", "press_key", "move_cursor"};
  for (std::string_view name : kTools) {
    if (name == tool) return true;
  }
  return false;
}

ToolResult invalid_target(std::string_view message) {
  return ToolResult::with_structured(ToolResult::error(message),
                                     Json{{"code", "invalid_action_target"}});
}

std::optional<ToolResult> normalize_action_target(std::string_view tool, Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find("target");
  if (found == arguments.end()) {
    if (call_args::is_string(call_args::member(arguments, "scope"), "desktop") &&
        (arguments.contains("pid") || arguments.contains("window_id"))) {
      return invalid_target("desktop scope cannot be combined with pid or window_id");
    }
    return std::nullopt;
  }
  const Json target = std::move(*found);
  arguments.erase(found);

  if (!supports_typed_target(tool)) {
    return invalid_target(std::string(tool) + " does not accept a per-call target");
  }
  if (arguments.contains("scope") || arguments.contains("pid") || arguments.contains("window_id")) {
    return invalid_target("target cannot be combined with legacy scope, pid, or window_id fields");
  }
  if (!target.is_object()) return invalid_target("target must be an object");
  const std::string* kind = call_args::text(call_args::member(target, "kind"));
  if (kind == nullptr) return invalid_target("target.kind is required");
  if (*kind == "window") return window_target(target, arguments);
  if (*kind == "desktop") return desktop_target(target, arguments);
  return invalid_target("target.kind must be window or desktop");
}

}  // namespace qor::core::action_target
