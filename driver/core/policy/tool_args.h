// Reserved runtime arguments of tool calls. The driver core will own this helper once it is
// built; until then the policy engine keeps the one function it needs here.
#pragma once

#include "base/json.h"

namespace qor::core::tool_args {

// Removes every top-level member whose name begins with "_" (the runtime's reserved arguments,
// such as "_session_id") when `arguments` is an object; any other value is left unchanged.
void sanitize_reserved_args(base::json::Value& arguments);

}  // namespace qor::core::tool_args
