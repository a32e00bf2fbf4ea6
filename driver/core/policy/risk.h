// The authorization vocabulary every tool call carries: the risk class of the call and the
// permission mode of the context it runs under.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::core::authorization {

enum class RiskClass : std::uint8_t { kR0, kR1, kR2, kR3, kR4, kUnclassified };

// "r0" ... "r4", "unclassified": the JSON text and the plain name alike.
std::string_view risk_class_name(RiskClass risk);
base::json::Value to_json(RiskClass risk);

enum class PermissionMode : std::uint8_t { kStandard, kBounded, kUnrestricted };

// "standard", "bounded" or "unrestricted"; "autonomous" is never written.
std::string_view permission_mode_name(PermissionMode mode);
base::json::Value to_json(PermissionMode mode);
// Reads "standard", "bounded" (or its alias "autonomous") and "unrestricted", case-sensitive.
std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text);
// The JSON form: the name as a string, or the one-member object {"name": null}.
std::expected<PermissionMode, std::string> permission_mode_from_json(
    const base::json::Value& value);

// The class a tool name carries by itself (exact text, no trimming).
RiskClass advertised_risk_for(std::string_view name);
// The class of one call, refined by its arguments for the tools whose arguments decide.
RiskClass classify_tool_call(std::string_view name, const base::json::Value& arguments);

}  // namespace qor::core::authorization

template <>
struct std::hash<qor::core::authorization::PermissionMode> {
  std::size_t operator()(qor::core::authorization::PermissionMode mode) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(mode));
  }
};
