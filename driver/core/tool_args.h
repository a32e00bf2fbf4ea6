// Small helpers for a tool call's JSON arguments: removing the reserved runtime arguments a caller
// may not set, and reading optional integer members.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"

namespace qor::core::tool_args {

// Removes every top-level member whose name begins with "_" (the runtime's reserved arguments,
// such as "_session_id") when `arguments` is an object; nested objects and any other value are
// left unchanged. Only the dispatch sets reserved arguments, never the caller of a tool.
void sanitize_reserved_args(base::json::Value& arguments);
// Whether sanitize_reserved_args would remove anything from `arguments`.
bool has_reserved_args(const base::json::Value& arguments);

// The member `key` of `value` when it is a JSON integer that fits (no floats, no text); nothing
// otherwise, also when `value` is not an object.
std::optional<std::int64_t> opt_i64(const base::json::Value& value, std::string_view key);
std::optional<std::uint64_t> opt_u64(const base::json::Value& value, std::string_view key);

}  // namespace qor::core::tool_args
