// Lenient looks at a tool call's JSON arguments and results, for the authorization rules and the
// driver core's checks: a member that is missing, of another JSON type, or looked up in a value
// that is not an object counts as absent, never as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::core::call_args {

using Value = base::json::Value;

// The member `name` of `args`; nullptr when `args` is not an object or has no such member.
const Value* member(const Value& args, std::string_view name);

// The value a JSON pointer ("/strategy/kind") names; nullptr when it names nothing.
const Value* at_pointer(const Value& args, std::string_view pointer);

// The value's text when it is a JSON string.
const std::string* text(const Value* value);
// True when the value is the string `text` (a null `value` is not).
bool is_string(const Value* value, std::string_view text);
// True when the value is a string with at least one character.
bool is_nonempty_string(const Value* value);
// True when the value is the JSON boolean true (the string "true" is not).
bool is_true(const Value* value);

// The value as a signed 64-bit integer when it is a JSON integer that fits (fractions and texts
// do not count).
std::optional<std::int64_t> as_i64(const Value* value);
// The value as an unsigned 64-bit integer when it is a non-negative JSON integer.
std::optional<std::uint64_t> as_u64(const Value* value);

}  // namespace qor::core::call_args
