// The delivery refusal: a desktop click cannot be delivered in the background.
#include <string>

#include "driver/core/action_target.h"
#include "driver/core/call_args.h"

namespace qor::core::action_target {
namespace {

using Json = base::json::Value;

constexpr std::string_view kDesktopBackground =
    "desktop clicks require delivery_mode:\"foreground\"; background delivery is unavailable for "
    "desktop targets";

bool member_is(const Json& arguments, std::string_view key, std::string_view text) {
  return call_args::is_string(call_args::member(arguments, key), text);
}

}  // namespace

ToolResult background_unavailable_result(std::string_view message, std::string_view code,
                                         std::string_view reason, Json detail) {
  Json structured = detail.is_object() ? std::move(detail) : Json::object();
  structured["code"] = std::string(code);
  structured["suggestion"] = "Retry this action with delivery_mode:\"foreground\".";
  structured["escalation"] = Json{{"recommended", "foreground"}, {"reason", std::string(reason)}};
  return ToolResult::with_structured(ToolResult::error(message), std::move(structured));
}

std::optional<ToolResult> enforce_delivery_target(std::string_view tool, const Json& arguments) {
  if (tool != "click") return std::nullopt;
  if (!member_is(arguments, "scope", "desktop") ||
      !member_is(arguments, "delivery_mode", "background")) {
    return std::nullopt;
  }
  return background_unavailable_result(kDesktopBackground, "background_unavailable",
                                       kDesktopBackground, Json{{"effect", "refused"}});
}

}  // namespace qor::core::action_target
