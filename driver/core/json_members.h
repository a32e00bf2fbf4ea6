// Lenient looks at members of call arguments and results, for the driver core's checks: a
// member of another kind than asked for reads as absent, never as an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qor::core::json_members {

using Json = base::json::Value;

// The member at a path of object members; nothing where a step is missing or not an object.
const Json* at(const Json& value, std::initializer_list<std::string_view> path);
inline const Json* member(const Json& value, std::string_view key) { return at(value, {key}); }

// The member's text when it is a JSON string.
const std::string* text(const Json* value);
// Whether the member is a JSON string equal to `expected`.
bool is_text(const Json* value, std::string_view expected);
// A JSON integer that is not negative (no floats).
std::optional<std::uint64_t> counting(const Json* value);

}  // namespace qor::core::json_members
